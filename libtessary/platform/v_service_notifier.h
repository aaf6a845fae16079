#pragma once

#include <QByteArray>
#include <QObject>

class QTimer;

// Tells systemd that a program of a unit with Type=notify serves, and pings
// its watchdog (WatchdogSec=) from the event loop, at half the interval
// systemd asks for: a loop that stops answering gets the program restarted.
// It speaks the notification socket's datagram protocol itself; outside such
// a unit (no NOTIFY_SOCKET) it does nothing.
class VServiceNotifier : public QObject
{
    Q_OBJECT
public:
    explicit VServiceNotifier(QObject* parent = nullptr);

    // The program serves: sent once, and the watchdog pings start.
    void ready();

private:
    void send(const QByteArray& state) const;

    QByteArray socketPath;
    QTimer* watchdog = nullptr;
};

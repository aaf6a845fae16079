#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus system bus of the test's own: a dbus-daemon with its own
// configuration, listening in a temporary directory, announced to this process
// and its children through DBUS_SYSTEM_BUS_ADDRESS.
//
// Qt connects to the system bus once per process, at the first use of
// QDBusConnection::systemBus() or of Qt Bluetooth, and keeps that connection:
// start the bus before either and keep it for the whole test program.
class PrivateSystemBus
{
public:
    // Returns once the bus accepts connections, or has failed.
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // Empty while the bus runs; otherwise why it does not.
    QString error() const { return failure; }
    QString address() const { return busAddress; }

private:
    QTemporaryDir directory;
    QProcess daemon;
    QString busAddress;
    QString failure;
};

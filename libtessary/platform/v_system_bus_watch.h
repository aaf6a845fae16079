#pragma once

#include <QObject>

// Tells when the connection to the system bus is lost: its daemon ended, or
// dropped this program. Qt's default connection, which Qt Bluetooth and
// incoming calls use, never comes back afterwards.
class VSystemBusWatch : public QObject
{
    Q_OBJECT
public:
    explicit VSystemBusWatch(QObject* parent = nullptr);

signals:
    void lost();

private slots:
    void onDisconnected();
};

#pragma once

#include <QBluetoothAddress>
#include <QLowEnergyController>
#include <QObject>
#include <chrono>

class QBluetoothDeviceDiscoveryAgent;
class QBluetoothDeviceInfo;

// Listens on one adapter for the advertising of one peer. BlueZ connects only
// to a device it has heard lately: an address it never heard is refused at
// once, and one it heard long ago is tried until the connection times out.
class VLeDeviceScan : public QObject
{
    Q_OBJECT
public:
    // A null `adapter` is BlueZ's default adapter.
    VLeDeviceScan(const QBluetoothAddress& remote, const QBluetoothAddress& adapter,
                  std::chrono::milliseconds limit, QObject* parent);

    void start();
    void stop();

signals:
    // Exactly one of them per start.
    void found();
    void failed(QLowEnergyController::Error error);

private:
    void onDevice(const QBluetoothDeviceInfo& info);
    void finish(bool success, QLowEnergyController::Error error);

    QBluetoothAddress remote;
    std::chrono::milliseconds limit;
    QBluetoothDeviceDiscoveryAgent* agent;
    bool running = false;
};

#pragma once

#include "radio/v_central_controller.h"

#include <QLowEnergyService>
#include <chrono>
#include <optional>

class VLeDeviceScan;

// GATT client on Qt Bluetooth: BlueZ's D-Bus interface on Linux. It connects
// only once the adapter has heard the peer (see VLeDeviceScan).
class VQtCentralController : public VCentralController
{
    Q_OBJECT
public:
    // How long the adapter listens for the peer before the connection is
    // given up.
    static constexpr std::chrono::milliseconds SCAN_TIME_LIMIT{20000};

    // `adapter` as VLocalAdapter reads it; empty for BlueZ's default adapter.
    VQtCentralController(const QBluetoothAddress& remote, const QString& adapter, QObject* parent);
    ~VQtCentralController() override;

    void connectToDevice() override;
    void disconnectFromDevice() override;
    void discoverServices() override;
    QList<QBluetoothUuid> services() const override;
    QBluetoothAddress remoteAddress() const override;
    QLowEnergyController::ControllerState state() const override;

private:
    int openService(const QBluetoothUuid& service) override;
    void discoverDetails(int service) override;
    bool hasCharacteristic(int service, const QBluetoothUuid& characteristic) const override;
    void writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;

    void onHeard();
    void onScanFailed(QLowEnergyController::Error error);

    QBluetoothAddress remote;
    QString adapterName;
    std::optional<QBluetoothAddress> adapter;
    VLeDeviceScan* scan = nullptr;
    // Made once the peer was heard.
    QLowEnergyController* controller = nullptr;
    bool scanning = false;
    // Qt's service objects, children of this object, by the index their
    // service objects know them by.
    QVector<QLowEnergyService*> opened;
};

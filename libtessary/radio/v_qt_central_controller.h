#pragma once

#include "radio/v_central_controller.h"

#include <QLowEnergyService>

// GATT client on Qt Bluetooth: BlueZ's D-Bus interface on Linux.
class VQtCentralController : public VCentralController
{
    Q_OBJECT
public:
    VQtCentralController(const QBluetoothAddress& remote, QObject* parent);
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

    QLowEnergyController* controller;
    // Qt's service objects, children of this object, by the index their
    // service objects know them by.
    QVector<QLowEnergyService*> opened;
};

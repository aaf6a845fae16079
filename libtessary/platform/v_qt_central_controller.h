/*
 * Declares the client that forwards each call to a Qt controller bound to one remote device.
 */
#pragma once

#include "platform/v_central_controller.h"

// GATT client on Qt Bluetooth: BlueZ's D-Bus interface on Linux.
class VQtCentralController : public VCentralController
{
    Q_OBJECT
public:
    VQtCentralController(const QBluetoothAddress& remote, QObject* parent);

    void connectToDevice() override;
    void disconnectFromDevice() override;
    void discoverServices() override;
    QList<QBluetoothUuid> services() const override;
    // Null when Qt has no such service; otherwise the result belongs to `parent`.
    VCentralService* createServiceObject(const QBluetoothUuid& service, QObject* parent) override;
    QBluetoothAddress remoteAddress() const override;
    QLowEnergyController::ControllerState state() const override;

private:
    // A QObject child of this object, which deletes it.
    QLowEnergyController* controller;
};

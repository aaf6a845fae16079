/*
 * Declares the server side that forwards to a Qt peripheral controller and wraps each service Qt
 * adds.
 */
#pragma once

#include "platform/v_peripheral_controller.h"

// The production radio: a thin mapping onto Qt Bluetooth's peripheral role on
// BlueZ.
class VQtPeripheralController : public VPeripheralController
{
    Q_OBJECT
public:
    explicit VQtPeripheralController(QObject* parent = nullptr);
    // Stops the signal relay, then deletes Qt's advertiser ahead of the controller; the order
    // matters.
    ~VQtPeripheralController() override;

    // Null when Qt refuses the service.
    VPeripheralService* addService(const QLowEnergyServiceData& service,
                                   QObject* parent = nullptr) override;
    void startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                          const QLowEnergyAdvertisingData& advertisingData,
                          const QLowEnergyAdvertisingData& scanResponseData) override;
    void stopAdvertising() override;
    QLowEnergyController::ControllerState state() const override;
    QBluetoothAddress localAddress() const override;

private:
    // Created without a parent, so the destructor has to delete it.
    QLowEnergyController* controller;
};

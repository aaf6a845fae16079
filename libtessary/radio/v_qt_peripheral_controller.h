#pragma once

#include "radio/v_peripheral_controller.h"

#include <QLowEnergyService>

// The production radio: a thin mapping onto Qt Bluetooth's peripheral role on
// BlueZ.
class VQtPeripheralController : public VPeripheralController
{
    Q_OBJECT
public:
    explicit VQtPeripheralController(QObject* parent = nullptr);
    ~VQtPeripheralController() override;

    void startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                          const QLowEnergyAdvertisingData& advertisingData,
                          const QLowEnergyAdvertisingData& scanResponseData) override;
    void stopAdvertising() override;
    QLowEnergyController::ControllerState state() const override;
    QBluetoothAddress localAddress() const override;

private:
    int addServiceData(const QLowEnergyServiceData& service) override;
    void writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;
    void writeDescriptor(int service, const QBluetoothUuid& characteristic,
                         const QBluetoothUuid& descriptor, const QByteArray& value) override;
    QByteArray characteristicValue(int service,
                                   const QBluetoothUuid& characteristic) const override;
    QByteArray descriptorValue(int service, const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const override;

    void onDescriptorWritten(int service, const QLowEnergyDescriptor& descriptor,
                             const QByteArray& value);

    // A child, deleted by hand before the rest (see the destructor).
    QLowEnergyController* controller;
    bool disconnectReported = false;
    // Qt's services, children of this object, by the index their service
    // objects know them by.
    QVector<QLowEnergyService*> services;
};

/*
 * Declares the peripheral service that stands on a QLowEnergyService: callers use the
 * VPeripheralService calls, naming characteristics and descriptors by UUID, while the Qt object
 * behind them is supplied separately through attach.
 */
#pragma once

#include "platform/v_peripheral_service.h"

#include <QLowEnergyService>

class VQtPeripheralService : public VPeripheralService
{
    Q_OBJECT
public:
    using VPeripheralService::VPeripheralService;

    // Takes over a service Qt made as this object's child.
    void attach(QLowEnergyService* service);

    QBluetoothUuid serviceUuid() const override;
    void writeCharacteristic(const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;
    void writeDescriptor(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                         const QByteArray& value) override;
    QByteArray characteristicValue(const QBluetoothUuid& characteristic) const override;
    QByteArray descriptorValue(const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const override;

private:
    void onDescriptorWritten(const QLowEnergyDescriptor& descriptor, const QByteArray& value);

    // The inherited constructors cannot set this, so it starts out null in each new object.
    QLowEnergyService* service = nullptr;
};

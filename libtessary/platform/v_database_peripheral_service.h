#pragma once

#include "platform/v_peripheral_service.h"

#include <QPointer>

class VDatabasePeripheralController;

// A service of a VDatabasePeripheralController: one service of its attribute
// table, by index.
class VDatabasePeripheralService : public VPeripheralService
{
    Q_OBJECT
public:
    VDatabasePeripheralService(VDatabasePeripheralController* controller, int index,
                               QObject* parent);

    QBluetoothUuid serviceUuid() const override;
    void writeCharacteristic(const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;
    void writeDescriptor(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                         const QByteArray& value) override;
    QByteArray characteristicValue(const QBluetoothUuid& characteristic) const override;
    QByteArray descriptorValue(const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const override;

private:
    // The service may be parented elsewhere and outlive its controller.
    QPointer<VDatabasePeripheralController> controller;
    int index;
};

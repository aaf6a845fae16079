/*
 * Declares the service object of the in-memory peripheral, which holds no values itself. It keeps
 * only a controller and an index, and its reads and writes go to that controller's database.
 */
#pragma once

#include "platform/v_peripheral_service.h"

#include <QPointer>

class VMemoryPeripheralController;

class VMemoryPeripheralService : public VPeripheralService
{
    Q_OBJECT
public:
    VMemoryPeripheralService(VMemoryPeripheralController* controller, int index, QObject* parent);

    QBluetoothUuid serviceUuid() const override;
    void writeCharacteristic(const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;
    void writeDescriptor(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                         const QByteArray& value) override;
    QByteArray characteristicValue(const QBluetoothUuid& characteristic) const override;
    QByteArray descriptorValue(const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const override;

private:
    /* Becomes null by itself when the controller is destroyed, which can happen first if the
       service has another parent. */
    QPointer<VMemoryPeripheralController> controller;
    /* Names the service in the controller's database; set once, in the constructor. */
    int index;
};

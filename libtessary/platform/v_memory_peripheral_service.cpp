/*
 * Passes the node's reads and writes to the in-memory controller's database under this service's
 * index. Each write is first logged with the controller and then stored; a characteristic write
 * may go on to the central, a descriptor write ends in the database. Once the controller is gone,
 * writes do nothing and reads return empty values.
 */
#include "platform/v_memory_peripheral_service.h"

#include "platform/v_memory_peripheral_controller.h"

VMemoryPeripheralService::VMemoryPeripheralService(VMemoryPeripheralController* controller,
                                                   int index, QObject* parent)
    : VPeripheralService(parent), controller(controller), index(index)
{
}

QBluetoothUuid VMemoryPeripheralService::serviceUuid() const
{
    return controller ? controller->database().services().at(index).uuid : QBluetoothUuid();
}

void VMemoryPeripheralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                                   const QByteArray& value)
{
    if (!controller)
        return;
    // Logged before the database is asked, so the log holds the write even when the database
    // returns false for it. The empty UUID marks it as a characteristic write.
    controller->recordNodeWrite({characteristic, QBluetoothUuid(), value});
    // The database's answer decides whether the central hears of the value; the controller then
    // checks that one is connected.
    if (controller->database().setCharacteristicValue(index, characteristic, value))
        controller->notifyCentral(characteristic, value);
}

void VMemoryPeripheralService::writeDescriptor(const QBluetoothUuid& characteristic,
                                               const QBluetoothUuid& descriptor,
                                               const QByteArray& value)
{
    if (!controller)
        return;
    controller->recordNodeWrite({characteristic, descriptor, value});
    controller->database().setDescriptorValue(index, characteristic, descriptor, value);
}

QByteArray VMemoryPeripheralService::characteristicValue(const QBluetoothUuid& characteristic) const
{
    return controller ? controller->database().characteristicValue(index, characteristic)
                      : QByteArray();
}

QByteArray VMemoryPeripheralService::descriptorValue(const QBluetoothUuid& characteristic,
                                                     const QBluetoothUuid& descriptor) const
{
    return controller ? controller->database().descriptorValue(index, characteristic, descriptor)
                      : QByteArray();
}

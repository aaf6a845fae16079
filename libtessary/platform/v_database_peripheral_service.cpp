/*
 * Gives the node's code one service of the controller's attribute table. Reads go straight to the
 * controller's database, while writes go through the controller itself, which can then do more
 * than store the value. Once the controller is gone, writes are dropped silently and reads give
 * empty values.
 */
#include "platform/v_database_peripheral_service.h"

#include "platform/v_database_peripheral_controller.h"

VDatabasePeripheralService::VDatabasePeripheralService(VDatabasePeripheralController* controller,
                                                       int index, QObject* parent)
    : VPeripheralService(parent), controller(controller), index(index)
{
}

QBluetoothUuid VDatabasePeripheralService::serviceUuid() const
{
    // The index must be one that addService returned: at() does not accept a position outside the
    // table, unlike the value lookups below, which answer an unknown index with an empty array.
    return controller ? controller->database().services().at(index).uuid : QBluetoothUuid();
}

void VDatabasePeripheralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                                     const QByteArray& value)
{
    if (controller)
        controller->nodeWroteCharacteristic(index, characteristic, value);
}

void VDatabasePeripheralService::writeDescriptor(const QBluetoothUuid& characteristic,
                                                 const QBluetoothUuid& descriptor,
                                                 const QByteArray& value)
{
    if (controller)
        controller->nodeWroteDescriptor(index, characteristic, descriptor, value);
}

QByteArray
VDatabasePeripheralService::characteristicValue(const QBluetoothUuid& characteristic) const
{
    // An empty array can also mean an unknown characteristic or a value that is really empty.
    return controller ? controller->database().characteristicValue(index, characteristic)
                      : QByteArray();
}

QByteArray VDatabasePeripheralService::descriptorValue(const QBluetoothUuid& characteristic,
                                                       const QBluetoothUuid& descriptor) const
{
    return controller ? controller->database().descriptorValue(index, characteristic, descriptor)
                      : QByteArray();
}

/*
 * Passes each call on to the controller together with the service's index, so the object itself
 * holds no values. Once the controller is gone, writes do nothing and reads return an empty array.
 */
#include "radio/v_peripheral_service.h"

#include "radio/v_peripheral_controller.h"

// Private, so that only the controller can make one, with an index its backend has just given out.
VPeripheralService::VPeripheralService(VPeripheralController* controller, int index,
                                       const QBluetoothUuid& uuid, QObject* parent)
    : QObject(parent), controller(controller), index(index), uuid(uuid)
{
}

void VPeripheralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                             const QByteArray& value)
{
    if (controller)
        controller->writeCharacteristic(index, characteristic, value);
}

void VPeripheralService::writeDescriptor(const QBluetoothUuid& characteristic,
                                         const QBluetoothUuid& descriptor, const QByteArray& value)
{
    if (controller)
        controller->writeDescriptor(index, characteristic, descriptor, value);
}

QByteArray VPeripheralService::characteristicValue(const QBluetoothUuid& characteristic) const
{
    // An empty result may therefore also be a value that is really empty; the caller cannot tell
    // the two apart.
    return controller ? controller->characteristicValue(index, characteristic) : QByteArray();
}

QByteArray VPeripheralService::descriptorValue(const QBluetoothUuid& characteristic,
                                               const QBluetoothUuid& descriptor) const
{
    return controller ? controller->descriptorValue(index, characteristic, descriptor)
                      : QByteArray();
}

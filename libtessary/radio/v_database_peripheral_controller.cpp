/*
 * Connects the two users of one attribute table: the central, whose accepted writes reach the node
 * as signals of the service object, and the node, whose writes are stored and, while connected,
 * passed on through notifyCentral. setState tells listeners of each change of the state that
 * decides this.
 */
#include "radio/v_database_peripheral_controller.h"

#include "radio/v_peripheral_service.h"

int VDatabasePeripheralController::addServiceData(const QLowEnergyServiceData& service)
{
    return gatt.addService(service);
}

QString VDatabasePeripheralController::writeByCentral(int service,
                                                      const QBluetoothUuid& characteristic,
                                                      const QByteArray& value)
{
    // An empty reason means the table accepted the write. A refused write emits nothing, and its
    // reason goes back to the caller.
    const QString reason = gatt.write(service, characteristic, value);
    if (reason.isEmpty()) {
        // The write stands even when no service object exists to announce it.
        if (VPeripheralService* object = serviceAt(service))
            emit object->characteristicChanged(characteristic, value);
    }
    return reason;
}

QString VDatabasePeripheralController::writeDescriptorByCentral(
    int service, const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
    const QByteArray& value)
{
    const QString reason = gatt.writeDescriptor(service, characteristic, descriptor, value);
    if (reason.isEmpty()) {
        if (VPeripheralService* object = serviceAt(service))
            emit object->descriptorWritten(characteristic, descriptor, value);
    }
    return reason;
}

void VDatabasePeripheralController::writeCharacteristic(int service,
                                                        const QBluetoothUuid& characteristic,
                                                        const QByteArray& value)
{
    // Recorded before the table is asked, so a write that the table refuses is in the list too.
    // The null descriptor UUID marks a write to the characteristic itself.
    if (recording)
        writes.append({characteristic, QBluetoothUuid(), value});
    // The table comes first in the condition, so the value is stored in every state; the state
    // only decides whether the central is told.
    if (gatt.setCharacteristicValue(service, characteristic, value) &&
        currentState == QLowEnergyController::ConnectedState)
        notifyCentral(service, characteristic, value);
}

void VDatabasePeripheralController::writeDescriptor(int service,
                                                    const QBluetoothUuid& characteristic,
                                                    const QBluetoothUuid& descriptor,
                                                    const QByteArray& value)
{
    if (recording)
        writes.append({characteristic, descriptor, value});
    // Neither the central nor a signal hears of this write, unlike one that comes through
    // writeDescriptorByCentral.
    gatt.setDescriptorValue(service, characteristic, descriptor, value);
}

QByteArray
VDatabasePeripheralController::characteristicValue(int service,
                                                   const QBluetoothUuid& characteristic) const
{
    return gatt.characteristicValue(service, characteristic);
}

QByteArray VDatabasePeripheralController::descriptorValue(int service,
                                                          const QBluetoothUuid& characteristic,
                                                          const QBluetoothUuid& descriptor) const
{
    return gatt.descriptorValue(service, characteristic, descriptor);
}

void VDatabasePeripheralController::setState(QLowEnergyController::ControllerState state)
{
    if (state == currentState)
        return;
    // Assigned before the signal, so a slot that writes a value or changes the state again already
    // works from the new one.
    currentState = state;
    emit stateChanged(state);
}

#include "platform/v_database_peripheral_controller.h"

#include "platform/v_database_peripheral_service.h"

VPeripheralService* VDatabasePeripheralController::addService(const QLowEnergyServiceData& service,
                                                              QObject* parent)
{
    const int index = gatt.addService(service);
    auto* object = new VDatabasePeripheralService(this, index, parent ? parent : this);
    serviceObjects.append(object);
    return object;
}

VDatabasePeripheralService* VDatabasePeripheralController::serviceAt(int index) const
{
    return index >= 0 && index < serviceObjects.size() ? serviceObjects[index].data() : nullptr;
}

QString VDatabasePeripheralController::writeByCentral(int service,
                                                      const QBluetoothUuid& characteristic,
                                                      const QByteArray& value)
{
    const QString reason = gatt.write(service, characteristic, value);
    if (reason.isEmpty()) {
        if (VDatabasePeripheralService* object = serviceAt(service))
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
        if (VDatabasePeripheralService* object = serviceAt(service))
            emit object->descriptorWritten(characteristic, descriptor, value);
    }
    return reason;
}

void VDatabasePeripheralController::nodeWroteCharacteristic(int service,
                                                            const QBluetoothUuid& characteristic,
                                                            const QByteArray& value)
{
    if (gatt.setCharacteristicValue(service, characteristic, value) &&
        currentState == QLowEnergyController::ConnectedState)
        notifyCentral(service, characteristic, value);
}

void VDatabasePeripheralController::nodeWroteDescriptor(int service,
                                                        const QBluetoothUuid& characteristic,
                                                        const QBluetoothUuid& descriptor,
                                                        const QByteArray& value)
{
    gatt.setDescriptorValue(service, characteristic, descriptor, value);
}

void VDatabasePeripheralController::setState(QLowEnergyController::ControllerState state)
{
    if (state == currentState)
        return;
    // Set before the signal, so that state() already gives the new state inside a slot.
    // Subscriptions are not touched here; resetSubscriptions is a separate call.
    currentState = state;
    emit stateChanged(state);
}

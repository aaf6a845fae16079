/*
 * Plays a GATT peripheral inside the process: services are kept in a database, and a central
 * attaches by a direct call. The state goes from unconnected to advertising in startAdvertising,
 * to connected in acceptCentral, and back in stopAdvertising or dropCentral, with setState making
 * each change. What the node writes comes back through notifyCentral, which hands it on only while
 * a central is connected.
 */
#include "platform/v_memory_peripheral_controller.h"

#include "platform/v_memory_central.h"
#include "platform/v_memory_peripheral_service.h"

VMemoryPeripheralController::VMemoryPeripheralController(QObject* parent)
    : VPeripheralController(parent)
{
}

VMemoryPeripheralController::~VMemoryPeripheralController()
{
    // The pointer is a QPointer, so it is already null here when the central was destroyed first.
    if (central)
        central->peripheralGone();
}

VPeripheralService* VMemoryPeripheralController::addService(const QLowEnergyServiceData& service,
                                                            QObject* parent)
{
    const int index = gatt.addService(service);
    auto* object = new VMemoryPeripheralService(this, index, parent ? parent : this);
    // serviceAt looks objects up by position, so this append relies on the database numbering
    // services from 0 in the order they are added.
    serviceObjects.append(object);
    return object;
}

void VMemoryPeripheralController::startAdvertising(
    const QLowEnergyAdvertisingParameters&, const QLowEnergyAdvertisingData& advertisingData,
    const QLowEnergyAdvertisingData& scanResponseData)
{
    advertised = advertisingData;
    scanResponse = scanResponseData;
    // Counts every call, including one made while connected, which stores the new data but leaves
    // the state alone.
    ++advertisingStartCount;
    if (currentState == QLowEnergyController::UnconnectedState)
        setState(QLowEnergyController::AdvertisingState);
}

void VMemoryPeripheralController::stopAdvertising()
{
    // Stopping while connected must not end the connection, so only the advertising state falls
    // back.
    if (currentState == QLowEnergyController::AdvertisingState)
        setState(QLowEnergyController::UnconnectedState);
}

void VMemoryPeripheralController::raiseError(QLowEnergyController::Error newError)
{
    emit error(newError);
}

VMemoryPeripheralService* VMemoryPeripheralController::serviceAt(int index) const
{
    // Null means either an index out of range or a service object that has since been deleted.
    return index >= 0 && index < serviceObjects.size() ? serviceObjects[index].data() : nullptr;
}

bool VMemoryPeripheralController::acceptCentral(VMemoryCentral* newCentral)
{
    if (currentState != QLowEnergyController::AdvertisingState)
        return false;
    central = newCentral;
    // Subscriptions of an earlier central must not carry over, and they are cleared before the
    // state change is announced because a slot may write at once.
    gatt.resetSubscriptions();
    setState(QLowEnergyController::ConnectedState);
    return true;
}

void VMemoryPeripheralController::dropCentral()
{
    if (currentState != QLowEnergyController::ConnectedState)
        return;
    // Cleared before the signals, so a value written by a slot in reaction to them reaches no
    // central.
    central = nullptr;
    setState(QLowEnergyController::UnconnectedState);
    emit disconnected();
}

void VMemoryPeripheralController::notifyCentral(const QBluetoothUuid& characteristic,
                                                const QByteArray& value)
{
    if (central && currentState == QLowEnergyController::ConnectedState)
        central->receiveNotification(characteristic, value);
}

void VMemoryPeripheralController::setState(QLowEnergyController::ControllerState state)
{
    if (state == currentState)
        return;
    // Stored before the signal, so a slot that calls state() sees the new value.
    currentState = state;
    emit stateChanged(state);
}

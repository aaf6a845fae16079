/*
 * Implements the advertising and connection states without a Bluetooth adapter. A central gets in
 * only while the state is Advertising, which makes it Connected; dropping it leads to Unconnected,
 * and the node must start advertising again before the next connection. Values flow to the central
 * through notifyCentral().
 */
#include "v_memory_peripheral_controller.h"

#include "v_memory_central.h"

VMemoryPeripheralController::VMemoryPeripheralController(QObject* parent)
    : VDatabasePeripheralController(parent)
{
    recordNodeWrites();
}

VMemoryPeripheralController::~VMemoryPeripheralController()
{
    // Only the central's pointer is cleared here; disconnected() is not emitted.
    if (central)
        central->peripheralGone();
}

void VMemoryPeripheralController::startAdvertising(
    const QLowEnergyAdvertisingParameters&, const QLowEnergyAdvertisingData& advertisingData,
    const QLowEnergyAdvertisingData& scanResponseData)
{
    // Data and count are taken in every state, but a call during a connection leaves the state
    // Connected.
    advertised = advertisingData;
    scanResponse = scanResponseData;
    ++advertisingStartCount;
    if (state() == QLowEnergyController::UnconnectedState)
        setState(QLowEnergyController::AdvertisingState);
}

void VMemoryPeripheralController::stopAdvertising()
{
    // Does nothing while connected, so stopping the advertising never cuts a connection.
    if (state() == QLowEnergyController::AdvertisingState)
        setState(QLowEnergyController::UnconnectedState);
}

void VMemoryPeripheralController::raiseError(QLowEnergyController::Error newError)
{
    emit error(newError);
}

bool VMemoryPeripheralController::acceptCentral(VMemoryCentral* newCentral)
{
    if (state() != QLowEnergyController::AdvertisingState)
        return false;
    // The new central is in place and the old subscriptions are gone before the state changes, so
    // anything that reacts to Connected works with the new connection.
    central = newCentral;
    database().resetSubscriptions();
    setState(QLowEnergyController::ConnectedState);
    return true;
}

void VMemoryPeripheralController::dropCentral()
{
    // Makes a second drop harmless: disconnected() is emitted once for each connection.
    if (state() != QLowEnergyController::ConnectedState)
        return;
    central = nullptr;
    // The state changes before the signal, so a handler that calls startAdvertising() finds
    // Unconnected and really starts.
    setState(QLowEnergyController::UnconnectedState);
    emit disconnected();
}

void VMemoryPeripheralController::notifyCentral(int, const QBluetoothUuid& characteristic,
                                                const QByteArray& value)
{
    if (central)
        central->receiveNotification(characteristic, value);
}

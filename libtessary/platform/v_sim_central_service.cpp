/*
 * Keeps the state of one service of a node for its client and passes writes on to the controller.
 * Details discovery moves it from required through discovering to discovered, and only then are
 * characteristics found. invalidate makes it invalid from any of these states, and nothing here
 * leads out of that one: discovery and writes then end in OperationError.
 */
#include "platform/v_sim_central_service.h"

#include "platform/v_sim_central_controller.h"

#include <algorithm>

VSimCentralService::VSimCentralService(VSimCentralController* controller,
                                       const VGattDatabase::Service& service, QObject* parent)
    : VCentralService(parent), controller(controller), service(service)
{
}

void VSimCentralService::discoverDetails()
{
    if (currentState == QLowEnergyService::InvalidService) {
        emit error(QLowEnergyService::OperationError);
        return;
    }
    if (currentState != QLowEnergyService::DiscoveryRequired)
        return;
    setState(QLowEnergyService::DiscoveringServices);
    QMetaObject::invokeMethod(
        this,
        [this] {
            // invalidate may have been called since this was queued, and its state must stand.
            if (currentState == QLowEnergyService::DiscoveringServices)
                setState(QLowEnergyService::ServiceDiscovered);
        },
        Qt::QueuedConnection);
}

bool VSimCentralService::hasCharacteristic(const QBluetoothUuid& characteristic) const
{
    return currentState == QLowEnergyService::ServiceDiscovered &&
           std::any_of(service.characteristics.cbegin(), service.characteristics.cend(),
                       [&characteristic](const VGattDatabase::Characteristic& c) {
                           return c.uuid == characteristic;
                       });
}

void VSimCentralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                             const QByteArray& value)
{
    // As Qt's services do: the properties are the node's to check, but a
    // characteristic the service does not have is refused here.
    if (!controller || !hasCharacteristic(characteristic)) {
        emit error(QLowEnergyService::OperationError);
        return;
    }
    // The answer may come after this object is gone, so the callback holds a guarded pointer; an
    // empty refusal means success.
    QPointer<VSimCentralService> self(this);
    controller->writeCharacteristic(
        service.uuid, characteristic, value, [self, characteristic, value](const QString& refusal) {
            if (!self)
                return;
            if (refusal.isEmpty())
                emit self->characteristicWritten(characteristic, value);
            else
                emit self->error(QLowEnergyService::CharacteristicWriteError);
        });
}

void VSimCentralService::invalidate()
{
    setState(QLowEnergyService::InvalidService);
}

void VSimCentralService::setState(QLowEnergyService::ServiceState state)
{
    // Without this check a repeated invalidate would emit stateChanged again.
    if (state == currentState)
        return;
    // Stored first, so that a slot asking hasCharacteristic gets the answer for the new state.
    currentState = state;
    emit stateChanged(state);
}

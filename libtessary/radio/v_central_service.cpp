/*
 * Forwards each operation to the controller under the index at which the service was opened. The
 * controller is held weakly, so after its destruction the operations report an error instead of
 * reaching it.
 */
#include "radio/v_central_service.h"

#include "radio/v_central_controller.h"

VCentralService::VCentralService(VCentralController* controller, int index,
                                 const QBluetoothUuid& uuid, QObject* parent)
    : QObject(parent), controller(controller), index(index), uuid(uuid)
{
}

// Without its controller a service can do nothing; Qt's own services answer
// so too.
void VCentralService::discoverDetails()
{
    if (controller)
        controller->discoverDetails(index);
    else
        emit error(QLowEnergyService::OperationError);
}

bool VCentralService::hasCharacteristic(const QBluetoothUuid& characteristic) const
{
    // Without a controller the answer is false, just as for an unknown characteristic, and no
    // error is emitted.
    return controller && controller->hasCharacteristic(index, characteristic);
}

void VCentralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                          const QByteArray& value)
{
    if (controller)
        controller->writeCharacteristic(index, characteristic, value);
    else
        emit error(QLowEnergyService::OperationError);
}

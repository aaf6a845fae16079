/*
 * Opens services through the backend and remembers each service object under the backend's index,
 * so that serviceAt can find it when the backend has a signal to emit.
 */
#include "radio/v_central_controller.h"

#include "radio/v_central_service.h"

VCentralService* VCentralController::createServiceObject(const QBluetoothUuid& service,
                                                         QObject* parent)
{
    const int index = openService(service);
    if (index < 0)
        return nullptr;
    auto* object = new VCentralService(this, index, service, parent);
    if (index >= serviceObjects.size())
        serviceObjects.resize(index + 1);
    // Only a weak pointer: the parent owns the object, and once it is deleted serviceAt returns
    // null. Opening the same index again replaces the entry.
    serviceObjects[index] = object;
    return object;
}

VCentralService* VCentralController::serviceAt(int index) const
{
    return index >= 0 && index < serviceObjects.size() ? serviceObjects[index].data() : nullptr;
}

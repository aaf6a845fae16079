/*
 * Pairs each service the backend accepts with one service object, filed under the backend's index.
 */
#include "radio/v_peripheral_controller.h"

#include "radio/v_peripheral_service.h"

VPeripheralService* VPeripheralController::addService(const QLowEnergyServiceData& service,
                                                      QObject* parent)
{
    const int index = addServiceData(service);
    if (index < 0)
        return nullptr;
    auto* object = new VPeripheralService(this, index, service.uuid(), parent ? parent : this);
    // Index 2 in an empty list makes three entries, the first two null. A deleted service object
    // also reads as null in serviceAt.
    if (index >= serviceObjects.size())
        serviceObjects.resize(index + 1);
    serviceObjects[index] = object;
    return object;
}

VPeripheralService* VPeripheralController::serviceAt(int index) const
{
    return index >= 0 && index < serviceObjects.size() ? serviceObjects[index].data() : nullptr;
}

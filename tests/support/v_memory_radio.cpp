/*
 * Installs itself as VRadio's controller factory and keeps what it builds in creation order
 * through QPointers, which turn null on deletion, so peripheral() searches backwards and passes
 * over controllers already gone.
 */
#include "v_memory_radio.h"

#include "radio/v_radio.h"
#include "v_memory_peripheral_controller.h"

VMemoryRadio::VMemoryRadio()
{
    VRadio::setPeripheralFactory([this](QObject* parent) {
        auto* controller = new VMemoryPeripheralController(parent);
        controller->setLocalAddress(adapter);
        created.append(controller);
        return controller;
    });
}

VMemoryRadio::~VMemoryRadio()
{
    VRadio::setPeripheralFactory({});
}

VMemoryPeripheralController* VMemoryRadio::peripheral() const
{
    for (auto it = created.crbegin(); it != created.crend(); ++it) {
        if (*it)
            return *it;
    }
    return nullptr;
}

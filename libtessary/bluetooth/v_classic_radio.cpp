/*
 * Decides which radio a caller gets: an installed factory comes first, then the simulation if the
 * environment asks for it, otherwise the HCI device.
 */
#include "bluetooth/v_classic_radio.h"

#include "bluetooth/v_hci_classic_radio.h"
#include "bluetooth/v_sim_classic_radio.h"

#include <QDebug>

namespace
{
VClassicRadio::Factory& installedFactory()
{
    // Built on first use, so setFactory also works while other static objects are still being
    // initialised.
    static VClassicRadio::Factory factory;
    return factory;
}

// An empty variable counts as unset, as for the GATT radio.
QString environment(const char* name, const char* fallback)
{
    return qEnvironmentVariableIsEmpty(name) ? QString::fromLatin1(fallback)
                                             : qEnvironmentVariable(name);
}
} // namespace

std::unique_ptr<VClassicRadio> VClassicRadio::create()
{
    // An empty std::function tests false, so after setFactory with an empty factory the
    // environment decides again.
    if (installedFactory())
        return installedFactory()();
    if (qEnvironmentVariable("TESSARY_BLE") == QLatin1String("sim"))
        return std::make_unique<VSimClassicRadio>(
            environment("TESSARY_SIM_DIR", "/tmp/tessary-radio"),
            QBluetoothAddress(environment("TESSARY_SIM_ADDRESS", "02:00:00:00:00:01")));
    return std::make_unique<VHciClassicRadio>();
}

void VClassicRadio::setFactory(Factory factory)
{
    installedFactory() = std::move(factory);
}

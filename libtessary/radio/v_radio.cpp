#include "radio/v_radio.h"

#include "radio/sim/v_sim_central_controller.h"
#include "radio/sim/v_sim_peripheral_controller.h"
#include "radio/v_qt_central_controller.h"
#include "radio/v_qt_peripheral_controller.h"

#include <QDebug>

namespace
{
// An empty variable counts as unset, as for TESSARY_BLE.
QString environment(const char* name, const char* fallback)
{
    return qEnvironmentVariableIsEmpty(name) ? QString::fromLatin1(fallback)
                                             : qEnvironmentVariable(name);
}

bool simulated()
{
    const QString radio = qEnvironmentVariable("TESSARY_BLE");
    if (radio == QLatin1String("sim"))
        return true;
    if (!radio.isEmpty() && radio != QLatin1String("bluez"))
        qWarning().noquote() << "Unknown radio TESSARY_BLE=" + radio + ", using Bluetooth";
    return false;
}

QString simulatedRadioDirectory()
{
    return environment("TESSARY_SIM_DIR", "/tmp/tessary-radio");
}

VRadio::PeripheralFactory& installedFactory()
{
    static VRadio::PeripheralFactory factory;
    return factory;
}
} // namespace

VPeripheralController* VRadio::createPeripheral(QObject* parent)
{
    if (installedFactory())
        return installedFactory()(parent);
    if (simulated())
        return new VSimPeripheralController(
            simulatedRadioDirectory(),
            QBluetoothAddress(environment("TESSARY_SIM_ADDRESS", "02:00:00:00:00:01")), parent);
    return new VQtPeripheralController(parent);
}

void VRadio::setPeripheralFactory(PeripheralFactory factory)
{
    installedFactory() = std::move(factory);
}

VCentralController* VRadio::createCentral(const QBluetoothAddress& remote, const QString& adapter,
                                          QObject* parent)
{
    if (simulated())
        return new VSimCentralController(simulatedRadioDirectory(), remote, parent);
    return new VQtCentralController(remote, adapter, parent);
}

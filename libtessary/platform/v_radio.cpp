/*
 * Chooses the radio behind the controller interfaces: a peripheral comes from an installed factory
 * if there is one, otherwise from Qt Bluetooth, while a central is made on Qt Bluetooth directly.
 */
#include "platform/v_radio.h"

#include "platform/v_qt_central_controller.h"
#include "platform/v_qt_peripheral_controller.h"

#include <QDebug>

namespace
{
// A function-local static is built on first use, whatever the initialisation order.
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
    const QString radio = qEnvironmentVariable("TESSARY_BLE");
    // An unknown value only warns; Bluetooth is still used.
    if (!radio.isEmpty() && radio != QLatin1String("bluez"))
        qWarning().noquote() << "Unknown radio TESSARY_BLE=" + radio + ", using Bluetooth";
    return new VQtPeripheralController(parent);
}

void VRadio::setPeripheralFactory(PeripheralFactory factory)
{
    installedFactory() = std::move(factory);
}

VCentralController* VRadio::createCentral(const QBluetoothAddress& remote, QObject* parent)
{
    return new VQtCentralController(remote, parent);
}

/*
 * Turns an adapter's name into its address. Text shaped like an address is returned without asking
 * whether such an adapter exists; a kernel name is looked up over D-Bus, which blocks until the
 * reply comes.
 */
#include "radio/v_local_adapter.h"

#include "platform/v_system_bus.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QRegularExpression>

std::optional<QBluetoothAddress> VLocalAdapter::resolve(const QString& name)
{
    static const QRegularExpression address(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    static const QRegularExpression kernelName(QStringLiteral("^hci[0-9]{1,3}$"));
    if (address.match(name).hasMatch())
        return QBluetoothAddress(name);
    if (!kernelName.match(name).hasMatch())
        return std::nullopt;
    // The name becomes part of an object path, hci1 giving /org/bluez/hci1, so the pattern above
    // must have accepted it first.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/") + name,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.bluez.Adapter1") << QStringLiteral("Address");
    const QDBusMessage reply = VSystemBus::connection().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Get wraps the property in a variant, hence the double unwrapping.
    const QBluetoothAddress found(
        reply.arguments().first().value<QDBusVariant>().variant().toString());
    if (found.isNull())
        return std::nullopt;
    return found;
}

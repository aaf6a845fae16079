/*
 * Makes blocking D-Bus calls that draw their waiting time from one shared deadline. Property reads
 * go through the same call method, so they use up the same time and obey the same expired flag. An
 * ordinary error reply does not set the flag, so the session stays usable after it.
 */
#include "wifi/v_network_manager_session.h"

#include <QDBusVariant>

namespace
{
const QString SERVICE = QStringLiteral("org.freedesktop.NetworkManager");
const QString PROPERTIES_INTERFACE = QStringLiteral("org.freedesktop.DBus.Properties");
} // namespace

VNetworkManagerSession::VNetworkManagerSession(const QDBusConnection& bus,
                                               std::chrono::milliseconds deadline)
    : bus(bus), deadline(deadline)
{
}

QDBusMessage VNetworkManagerSession::call(const QString& path, const QString& interface,
                                          const QString& method, const QVariantList& arguments)
{
    const qint64 remaining = deadline.remainingTime();
    if (expired || remaining <= 0) {
        expired = true;
        return QDBusMessage::createError(QDBusError::Timeout,
                                         QStringLiteral("NetworkManager does not answer"));
    }
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, path, interface, method);
    message.setArguments(arguments);
    // The limit is what earlier calls have left over: with 5000 ms in all and 3000 used, this call
    // waits 2000 at most.
    const QDBusMessage reply = bus.call(message, QDBus::Block, int(remaining));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError::ErrorType error = QDBusError(reply).type();
        if (error == QDBusError::NoReply || error == QDBusError::Timeout ||
            error == QDBusError::TimedOut)
            expired = true;
    }
    return reply;
}

bool VNetworkManagerSession::readProperty(const QString& path, const QString& interface,
                                          const QString& name, QVariant& value)
{
    const QDBusMessage reply =
        call(path, PROPERTIES_INTERFACE, QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QVariant argument = reply.arguments().first();
    // Get wraps its result in a D-Bus variant. The caller's value is written only after this
    // check, so it keeps its old content on failure.
    if (argument.userType() != qMetaTypeId<QDBusVariant>())
        return false;
    value = argument.value<QDBusVariant>().variant();
    return true;
}

/*
 * Wraps python-dbusmock's networkmanager template for tests that need devices, access points and
 * connections. Scenery is built mostly through the template's control methods, sent to the manager
 * object by the private-looking path of addObject(); saved connections instead go through
 * NetworkManager's own Settings interfaces. The functions that add something return its object
 * path, which later calls take as argument, or an empty string on failure. managerCalls(),
 * connections() and connectionSettings() read back what the code under test did. Process and bus
 * handling come from DbusMock, whose start() must have succeeded before.
 */
#include "network_manager_mock.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace
{
const QString MOCK_INTERFACE = QStringLiteral("org.freedesktop.DBus.Mock");
const QString SETTINGS_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Settings");

bool succeeded(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}
} // namespace

const QString NetworkManagerMock::MANAGER_PATH = QStringLiteral("/org/freedesktop/NetworkManager");
const QString NetworkManagerMock::SETTINGS_PATH =
    QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString NetworkManagerMock::ACCESS_POINT_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString NetworkManagerMock::CONNECTION_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");

// The last argument is where the base class sends Reset. It is a different object from
// MANAGER_PATH, to which the control methods below go.
NetworkManagerMock::NetworkManagerMock()
    : DbusMock(QStringLiteral("networkmanager"), QStringLiteral("org.freedesktop.NetworkManager"),
               QStringLiteral("/org/freedesktop"))
{
}

QString NetworkManagerMock::addObject(const QString& method, const QVariantList& arguments)
{
    // The method is a control method of the template, not of NetworkManager, hence the mock
    // interface.
    const QDBusMessage reply = call(MANAGER_PATH, MOCK_INTERFACE, method, arguments);
    return succeeded(reply) ? reply.arguments().value(0).toString() : QString();
}

QString NetworkManagerMock::addWiFiDevice(const QString& name, uint state)
{
    // The cast settles the type on the bus: an int travels as "i", while a uint would travel as
    // "u" and not fit the method's signature.
    return addObject(QStringLiteral("AddWiFiDevice"), {name, name, int(state)});
}

QString NetworkManagerMock::addEthernetDevice(const QString& name, uint state)
{
    return addObject(QStringLiteral("AddEthernetDevice"), {name, name, int(state)});
}

QString NetworkManagerMock::addAccessPoint(const QString& device, const QString& name,
                                           const QString& ssid, uchar strength, uint security)
{
    // Argument types matter here as well: the u suffixes and the uint make these numbers "u". The
    // strength goes through fromValue() because a plain conversion to QVariant would turn the
    // uchar into an int, and a byte "y" is wanted.
    const uint infrastructureMode = 2;
    return addObject(QStringLiteral("AddAccessPoint"),
                     {device, name, ssid, QStringLiteral("00:11:22:33:44:55"), infrastructureMode,
                      2412u, 54000u, QVariant::fromValue(strength), security});
}

QString NetworkManagerMock::addWiFiConnection(const QString& device, const QString& name,
                                              const QString& ssid)
{
    return addObject(QStringLiteral("AddWiFiConnection"), {device, name, ssid, QString()});
}

QString NetworkManagerMock::addConnection(const String_String_Variant_Map_Map& settings)
{
    // This is the call a real client would make, so it appears in calls() too; a test that checks
    // the log afterwards may want clearCalls() first. QtDBus can marshal the nested map only once
    // its type is registered.
    const QDBusMessage reply =
        call(SETTINGS_PATH, SETTINGS_INTERFACE, QStringLiteral("AddConnection"),
             {QVariant::fromValue(settings)});
    // The reply holds a D-Bus object path and not a string, so it is unpacked as QDBusObjectPath.
    return succeeded(reply) ? reply.arguments().value(0).value<QDBusObjectPath>().path()
                            : QString();
}

QString NetworkManagerMock::addActiveConnection(const QStringList& devices,
                                                const QString& connection,
                                                const QString& accessPoint, const QString& name)
{
    // NetworkManager's number for an active connection that is fully up, so the new one skips the
    // activating state.
    const uint activated = 2;
    return addObject(QStringLiteral("AddActiveConnection"),
                     {devices, connection, accessPoint, name, activated});
}

bool NetworkManagerMock::setProperty(const QString& path, const QString& interface,
                                     const QString& name, const QVariant& value)
{
    // The call goes to the manager, while path names the object that changes. QDBusVariant makes
    // the value travel as a variant "v" with its type inside; a bare uint would be sent as "u" and
    // not match the signature.
    return succeeded(call(MANAGER_PATH, MOCK_INTERFACE, QStringLiteral("SetProperty"),
                          {path, interface, name, QVariant::fromValue(QDBusVariant(value))}));
}

bool NetworkManagerMock::removeAccessPoint(const QString& device, const QString& accessPoint)
{
    return succeeded(call(MANAGER_PATH, MOCK_INTERFACE, QStringLiteral("RemoveAccessPoint"),
                          {device, accessPoint}));
}

bool NetworkManagerMock::deleteConnection(const QString& connection)
{
    // Sent to the connection object itself, as a client would do it, and so logged like a client's
    // call.
    return succeeded(call(connection, CONNECTION_INTERFACE, QStringLiteral("Delete")));
}

QList<NetworkManagerMock::ManagerCall> NetworkManagerMock::managerCalls(const QString& method) const
{
    QList<ManagerCall> calls;
    for (const QVariantList& arguments : methodCalls(MANAGER_PATH, method)) {
        // Arguments are sorted by type, not by position. ActivateConnection with its three object
        // paths gives three entries in paths and no settings; AddAndActivateConnection gives the
        // settings and two paths, device first. Arguments of other types are left out.
        ManagerCall call;
        for (const QVariant& argument : arguments) {
            if (argument.userType() == qMetaTypeId<QDBusObjectPath>())
                call.paths.append(argument.value<QDBusObjectPath>().path());
            else if (argument.userType() == qMetaTypeId<QDBusArgument>())
                call.settings = qdbus_cast<String_String_Variant_Map_Map>(argument);
        }
        calls.append(call);
    }
    return calls;
}

QStringList NetworkManagerMock::connections() const
{
    QStringList paths;
    // On an error reply value() is an empty list, so a failure looks like having no connections,
    // apart from the warning call() logs.
    const QDBusReply<QList<QDBusObjectPath>> reply =
        call(SETTINGS_PATH, SETTINGS_INTERFACE, QStringLiteral("ListConnections"));
    for (const QDBusObjectPath& path : reply.value())
        paths.append(path.path());
    return paths;
}

String_String_Variant_Map_Map
NetworkManagerMock::connectionSettings(const QString& connection) const
{
    // An unknown connection likewise gives an empty map. QDBusReply also checks the reply's
    // signature against the map type before it unpacks it.
    const QDBusReply<String_String_Variant_Map_Map> reply =
        call(connection, CONNECTION_INTERFACE, QStringLiteral("GetSettings"));
    return reply.value();
}

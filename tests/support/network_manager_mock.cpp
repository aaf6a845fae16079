/*
 * Drives a python-dbusmock NetworkManager over D-Bus and turns its replies and call log back into
 * Qt types. The state lives in the mock process, so the paths returned by the add methods are the
 * handles that later calls need, and start() has to come first. Devices and access points are made
 * through the mock's control interface on the manager object, while saved profiles go through the
 * Settings interfaces a client would use. An activation is played in two halves by Python methods
 * that activateLikeNetworkManager() installs: one answers the request, the other runs when
 * finishActivation() calls it.
 */
#include "network_manager_mock.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace
{
// dbusmock's control interface; the template's add and remove methods and this class's
// FinishActivation are called on it.
const QString MOCK_INTERFACE = QStringLiteral("org.freedesktop.DBus.Mock");
const QString SETTINGS_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Settings");

// An error reply and an invalid message both count as failure, since neither has the type
// ReplyMessage.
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
// Found on a saved profile's own object, whereas SETTINGS_INTERFACE belongs to the one object that
// lists and adds profiles.
const QString NetworkManagerMock::CONNECTION_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");

// The main path, whose Reset restores the first state, is /org/freedesktop here and not
// MANAGER_PATH, where the control methods below are called.
NetworkManagerMock::NetworkManagerMock()
    : DbusMock(QStringLiteral("networkmanager"), QStringLiteral("org.freedesktop.NetworkManager"),
               QStringLiteral("/org/freedesktop"))
{
}

// Reads the first return value as a string; value(0) makes a reply without arguments give an empty
// string instead of an index out of range.
QString NetworkManagerMock::addObject(const QString& method, const QVariantList& arguments)
{
    const QDBusMessage reply = call(MANAGER_PATH, MOCK_INTERFACE, method, arguments);
    return succeeded(reply) ? reply.arguments().value(0).toString() : QString();
}

// The name serves as both the object's name and the interface name. QtDBus picks the wire type
// from the C++ type, so the cast sends the state as "i"; an uncast uint would go out as "u".
QString NetworkManagerMock::addWiFiDevice(const QString& name, uint state)
{
    return addObject(QStringLiteral("AddWiFiDevice"), {name, name, int(state)});
}

QString NetworkManagerMock::addEthernetDevice(const QString& name, uint state)
{
    return addObject(QStringLiteral("AddEthernetDevice"), {name, name, int(state)});
}

// Access points made here share one hardware address and mode, so tests must tell them apart by
// name, SSID, strength or security.
QString NetworkManagerMock::addAccessPoint(const QString& device, const QString& name,
                                           const QString& ssid, uchar strength, uint security)
{
    const uint infrastructureMode = 2;
    // QVariant has no constructor for uchar: without fromValue() the strength would be promoted to
    // int and sent as "i" instead of the byte "y". The u suffixes likewise make the literals go
    // out as "u".
    return addObject(QStringLiteral("AddAccessPoint"),
                     {device, name, ssid, QStringLiteral("00:11:22:33:44:55"), infrastructureMode,
                      2412u, 54000u, QVariant::fromValue(strength), security});
}

QString NetworkManagerMock::addWiFiConnection(const QString& device, const QString& name,
                                              const QString& ssid)
{
    return addObject(QStringLiteral("AddWiFiConnection"), {device, name, ssid, QString()});
}

// The settings are sent as a{sa{sv}}, which QtDBus can marshal only once the map type is
// registered with it. The answer is an object path and not a string, so addObject()'s conversion
// does not fit here.
QString NetworkManagerMock::addConnection(const String_String_Variant_Map_Map& settings)
{
    const QDBusMessage reply =
        call(SETTINGS_PATH, SETTINGS_INTERFACE, QStringLiteral("AddConnection"),
             {QVariant::fromValue(settings)});
    return succeeded(reply) ? reply.arguments().value(0).value<QDBusObjectPath>().path()
                            : QString();
}

// The connection is activated from the start. One that is still under way comes from
// AddAndActivateConnection, as activateLikeNetworkManager() installs it.
QString NetworkManagerMock::addActiveConnection(const QStringList& devices,
                                                const QString& connection,
                                                const QString& accessPoint, const QString& name)
{
    const uint activated = 2;
    return addObject(QStringLiteral("AddActiveConnection"),
                     {devices, connection, accessPoint, name, activated});
}

// NetworkManager answers an activation request at once; the device then
// passes through preparation and configuration to NEED_AUTH while the
// supplicant meets the access point.
bool NetworkManagerMock::activateLikeNetworkManager()
{
    // args are the settings, the device path and the access point path. The new active connection
    // takes the lowest free number: with 0 and 1 in ActiveConnections it becomes 2, and a number
    // freed by a failed activation is used again. A device at 30 skips that step and signals 40,
    // 50 and 60; one at 100 signals all four. Properties are set before the signal, so a listener
    // that reads State on StateChanged sees the new value. The settings need a connection section
    // with id and type.
    const QString addAndActivate = QStringLiteral(R"(
DEVICE = 'org.freedesktop.NetworkManager.Device'
MANAGER = 'org.freedesktop.NetworkManager'
profile = self.SettingsAddConnection(args[0])
active_connections = self.Get(MANAGER, 'ActiveConnections')
number = 0
while dbus.ObjectPath('/org/freedesktop/NetworkManager/ActiveConnection/%d' % number) in active_connections:
    number += 1
active = dbus.ObjectPath('/org/freedesktop/NetworkManager/ActiveConnection/%d' % number)
self.AddObject(active, 'org.freedesktop.NetworkManager.Connection.Active', {
    'Devices': dbus.Array([args[1]], signature='o'),
    'Connection': dbus.ObjectPath(profile),
    'SpecificObject': args[2],
    'Uuid': args[0]['connection']['uuid'],
    'Id': args[0]['connection']['id'],
    'Type': args[0]['connection']['type'],
    'State': dbus.UInt32(1),
    'Default': False, 'Default6': False, 'Vpn': False,
    'Master': dbus.ObjectPath('/'),
}, [])
active_connections.append(active)
self.Set(MANAGER, 'ActiveConnections', active_connections)
device = get_object(args[1])
device.Set(DEVICE, 'ActiveConnection', active)
for state in (30, 40, 50, 60):
    old = device.Get(DEVICE, 'State')
    if old != state:
        device.Set(DEVICE, 'State', dbus.UInt32(state))
        device.Set(DEVICE, 'StateReason', (dbus.UInt32(state), dbus.UInt32(0)))
        device.EmitSignal(DEVICE, 'StateChanged', 'uuu', [dbus.UInt32(state), old, dbus.UInt32(0)])
ret = (dbus.ObjectPath(profile), active)
)");
    // On a failure NetworkManager reports the device's reason; the active
    // connection only says that its device was disconnected.
    const QString finish = QStringLiteral(R"(
DEVICE = 'org.freedesktop.NetworkManager.Device'
ACTIVE = 'org.freedesktop.NetworkManager.Connection.Active'
MANAGER = 'org.freedesktop.NetworkManager'
device = get_object(args[0])
active = get_object(args[1])
def move(device, state, reason):
    old = device.Get('org.freedesktop.NetworkManager.Device', 'State')
    device.Set('org.freedesktop.NetworkManager.Device', 'State', dbus.UInt32(state))
    device.Set('org.freedesktop.NetworkManager.Device', 'StateReason',
               (dbus.UInt32(state), dbus.UInt32(reason)))
    device.EmitSignal('org.freedesktop.NetworkManager.Device', 'StateChanged', 'uuu',
                      [dbus.UInt32(state), old, dbus.UInt32(reason)])
if args[2] == 100:
    move(device, 100, 0)
    active.Set(ACTIVE, 'State', dbus.UInt32(2))
    active.EmitSignal(ACTIVE, 'StateChanged', 'uu', [dbus.UInt32(2), dbus.UInt32(1)])
else:
    move(device, args[2], args[3])
    active.Set(ACTIVE, 'State', dbus.UInt32(4))
    active.EmitSignal(ACTIVE, 'StateChanged', 'uu', [dbus.UInt32(4), dbus.UInt32(3)])
    active_connections = self.Get(MANAGER, 'ActiveConnections')
    active_connections.remove(dbus.ObjectPath(args[1]))
    self.Set(MANAGER, 'ActiveConnections', active_connections)
    self.RemoveObject(args[1])
    device.Set(DEVICE, 'ActiveConnection', dbus.ObjectPath('/'))
    move(device, 30, 0)
)");
    // In the finishing script move() spells out the interface names because dbusmock runs the code
    // with separate globals and locals, where a nested function cannot see top-level names such as
    // DEVICE. A failure with 120 and reason 7 from state 60 gives two device signals, (120, 60, 7)
    // and then (30, 120, 0), with the active connection removed in between. FinishActivation sits
    // on the mock interface, apart from NetworkManager's own methods.
    return addMethod(MANAGER_PATH, QStringLiteral("org.freedesktop.NetworkManager"),
                     {QStringLiteral("AddAndActivateConnection"), QStringLiteral("a{sa{sv}}oo"),
                      QStringLiteral("oo"), addAndActivate}) &&
           addMethod(
               MANAGER_PATH, QStringLiteral("org.freedesktop.DBus.Mock"),
               {QStringLiteral("FinishActivation"), QStringLiteral("ssuu"), QString(), finish});
}

// Needs activateLikeNetworkManager() first and the active connection's path from that activation.
// A state other than 100 takes the failure branch; with 100 the reason is ignored and reported as
// 0.
bool NetworkManagerMock::finishActivation(const QString& device, const QString& activeConnection,
                                          uint state, uint reason)
{
    return succeeded(call(MANAGER_PATH, MOCK_INTERFACE, QStringLiteral("FinishActivation"),
                          {device, activeConnection, state, reason}));
}

// The call goes to the manager object, and `path` selects the object to change. QDBusVariant makes
// the value travel as "v"; the QVariant inside must still hold the property's exact type, such as
// uint for "u".
bool NetworkManagerMock::setProperty(const QString& path, const QString& interface,
                                     const QString& name, const QVariant& value)
{
    return succeeded(call(MANAGER_PATH, MOCK_INTERFACE, QStringLiteral("SetProperty"),
                          {path, interface, name, QVariant::fromValue(QDBusVariant(value))}));
}

// Both arguments are the paths that addWiFiDevice() and addAccessPoint() returned, not the names
// given to them.
bool NetworkManagerMock::removeAccessPoint(const QString& device, const QString& accessPoint)
{
    return succeeded(call(MANAGER_PATH, MOCK_INTERFACE, QStringLiteral("RemoveAccessPoint"),
                          {device, accessPoint}));
}

// Asks the profile's own object, as a client does, so `connection` must be the path of a saved
// profile.
bool NetworkManagerMock::deleteConnection(const QString& connection)
{
    return succeeded(call(connection, CONNECTION_INTERFACE, QStringLiteral("Delete")));
}

// Sorts the logged arguments by type, so AddAndActivateConnection(settings, device, access point)
// becomes the settings map and the paths {device, access point}. Arguments of other types, such as
// strings and numbers, are left out.
QList<NetworkManagerMock::ManagerCall> NetworkManagerMock::managerCalls(const QString& method) const
{
    QList<ManagerCall> calls;
    for (const QVariantList& arguments : methodCalls(MANAGER_PATH, method)) {
        ManagerCall call;
        for (const QVariant& argument : arguments) {
            // QtDBus unpacks an object path by itself but leaves a nested map as a QDBusArgument,
            // which has to be cast to its type here.
            if (argument.userType() == qMetaTypeId<QDBusObjectPath>())
                call.paths.append(argument.value<QDBusObjectPath>().path());
            else if (argument.userType() == qMetaTypeId<QDBusArgument>())
                call.settings = qdbus_cast<String_String_Variant_Map_Map>(argument);
        }
        calls.append(call);
    }
    return calls;
}

// An error reply yields an empty list, the same as a mock without profiles; the warning from
// call() tells the two apart.
QStringList NetworkManagerMock::connections() const
{
    QStringList paths;
    const QDBusReply<QList<QDBusObjectPath>> reply =
        call(SETTINGS_PATH, SETTINGS_INTERFACE, QStringLiteral("ListConnections"));
    for (const QDBusObjectPath& path : reply.value())
        paths.append(path.path());
    return paths;
}

// As in connections(), a failed call gives an empty result, here an empty map.
String_String_Variant_Map_Map
NetworkManagerMock::connectionSettings(const QString& connection) const
{
    const QDBusReply<String_String_Variant_Map_Map> reply =
        call(connection, CONNECTION_INTERFACE, QStringLiteral("GetSettings"));
    return reply.value();
}

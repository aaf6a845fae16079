/*
 * Lists, activates, adds and deletes Wi-Fi profiles by blocking D-Bus calls to NetworkManager, and
 * looks up the node's own network addresses. A public operation that needs the bus opens one
 * session and hands it to the private helpers, so that nested steps draw on the same deadline.
 * Replies are lists of object paths whose properties or settings are then read one by one; the
 * first failing call usually ends the operation. Access points and profiles are matched by name,
 * and the active profile by its UUID. Interface states and addresses come from the system instead,
 * through VNetworkInterfaces.
 */
#include "wifi/v_wifi_manager.h"

#include "platform/v_system_bus.h"
#include "wifi/string_string_variant_map_map.h"
#include "wifi/v_network_interfaces.h"
#include "wifi/v_network_manager_session.h"

#include <QDBusArgument>
#include <QDBusReply>
#include <QUuid>
#include <algorithm>

namespace
{
const QString MANAGER_PATH = QStringLiteral("/org/freedesktop/NetworkManager");
const QString SETTINGS_PATH = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString MANAGER_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager");
const QString SETTINGS_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString DEVICE_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString WIRELESS_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString ACCESS_POINT_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString CONNECTION_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString ACTIVE_CONNECTION_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");

// Both strings have two uses: they are names of settings groups, and they are also values, the
// first of the "type" key and the second of the "security" key.
const QString WIRELESS_TYPE = QStringLiteral("802-11-wireless");
const QString WIRELESS_SECURITY = QStringLiteral("802-11-wireless-security");

constexpr uint DEVICE_TYPE_WIFI = 2;
// Device states go up in steps of ten; a device at or below this one is in
// the unknown state and is not asked for access points.
constexpr uint HIGHEST_SKIPPED_DEVICE_STATE = 2;
constexpr uint DEVICE_STATE_ACTIVATED = 100;

// The session reports a bus error and a passed deadline alike as an error message, so this one
// test covers both.
bool succeeded(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

// An access point's property, or an invalid value when it cannot be read.
QVariant accessPointProperty(VNetworkManagerSession& calls, const QDBusObjectPath& path,
                             const QString& name)
{
    QVariant value;
    calls.readProperty(path.path(), ACCESS_POINT_INTERFACE, name, value);
    return value;
}

// An error reply, or one of another signature, gives an empty list here. Callers test the reply
// first, or a failure would look like having no devices or profiles.
QList<QDBusObjectPath> objectPaths(const QDBusMessage& reply)
{
    return QDBusReply<QList<QDBusObjectPath>>(reply).value();
}

VAccessPoint readAccessPoint(VNetworkManagerSession& calls, const QDBusObjectPath& path,
                             const QDBusObjectPath& device,
                             const QList<VWiFiConnection>& connections)
{
    VAccessPoint accessPoint;
    // The raw bytes are kept beside the text because addWirelessConnection must name the network
    // exactly as it is broadcast, and the conversion to text can lose bytes.
    accessPoint.ssidBytes = accessPointProperty(calls, path, QStringLiteral("Ssid")).toByteArray();
    const QByteArray& ssid = accessPoint.ssidBytes;
    // The text ends at the first zero byte: the six bytes of "Cafe" followed by two zeros stay six
    // in ssidBytes but give the four letters "Cafe" here. Bytes that are not valid UTF-8 become
    // replacement characters.
    accessPoint.ssid =
        QString::fromUtf8(ssid.constData(), int(qstrnlen(ssid.constData(), ssid.size())));
    accessPoint.strength = accessPointProperty(calls, path, QStringLiteral("Strength")).toInt();
    accessPoint.wpaFlags = accessPointProperty(calls, path, QStringLiteral("WpaFlags")).toUInt();
    accessPoint.rsnFlags = accessPointProperty(calls, path, QStringLiteral("RsnFlags")).toUInt();
    // A profile counts as belonging to the access point when its name equals the SSID text, which
    // is the name addWirelessConnection gives to the profiles it creates.
    for (const VWiFiConnection& connection : connections) {
        if (connection.name == accessPoint.ssid) {
            accessPoint.hasConnection = true;
            accessPoint.connectionActive = connection.active;
        }
    }
    accessPoint.accessPointPath = path;
    accessPoint.devicePath = device;
    return accessPoint;
}
} // namespace

VWiFiManager::VWiFiManager(QObject* parent)
    : VWiFiManager(parent, std::make_shared<VNetworkInterfaces>())
{
}

// No D-Bus call is made here: an interface object that introspects its
// remote object would wait on a NetworkManager that does not answer.
VWiFiManager::VWiFiManager(QObject* parent, std::shared_ptr<const VNetworkInterfaces> interfaces,
                           std::chrono::milliseconds operationDeadline)
    : QObject(parent), interfaces(std::move(interfaces)), operationDeadline(operationDeadline)
{
}

VWiFiManager::~VWiFiManager() = default;

// Called once per operation. With the default of 1000 ms, a first call that takes 700 ms leaves
// 300 ms for all the calls after it; a session per call would give each of them the full time
// again.
VNetworkManagerSession VWiFiManager::session() const
{
    return VNetworkManagerSession(VSystemBus::connection(), operationDeadline);
}

bool VWiFiManager::listWirelessNetworks(QList<VAccessPoint>& list) const
{
    list.clear();
    VNetworkManagerSession calls = session();
    // Without the profiles the access points are still listed, none as saved.
    QList<VWiFiConnection> connections;
    // The result is not tested, but a time-out in here is not lost: the session has then expired,
    // so GetDevices below fails at once and the listing returns false.
    listWirelessConnections(calls, connections);

    const QDBusMessage devices =
        calls.call(MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("GetDevices"));
    if (!succeeded(devices))
        return false;
    for (const QDBusObjectPath& device : objectPaths(devices)) {
        QVariant state;
        if (!calls.readProperty(device.path(), DEVICE_INTERFACE, QStringLiteral("State"), state))
            return false;
        // The state comes first, which saves the type read for a device that is skipped anyway.
        // State 0 is skipped, state 10 goes on to the type check.
        if (state.toUInt() <= HIGHEST_SKIPPED_DEVICE_STATE)
            continue;
        QVariant type;
        if (!calls.readProperty(device.path(), DEVICE_INTERFACE, QStringLiteral("DeviceType"),
                                type))
            return false;
        if (type.toUInt() != DEVICE_TYPE_WIFI)
            continue;
        const QDBusMessage accessPoints =
            calls.call(device.path(), WIRELESS_INTERFACE, QStringLiteral("GetAccessPoints"));
        if (!succeeded(accessPoints))
            return false;
        for (const QDBusObjectPath& accessPoint : objectPaths(accessPoints)) {
            const VAccessPoint read = readAccessPoint(calls, accessPoint, device, connections);
            // A property that cannot be read leaves a blank in the record; one
            // that went unanswered ends the listing.
            if (calls.timedOut())
                return false;
            // Reached only after the time-out test, so a record whose reading was cut short never
            // enters the list.
            list.append(read);
        }
    }
    // Also the result when there is no Wi-Fi device or no access point in sight: an empty list
    // with true is an answer, not an error.
    return true;
}

bool VWiFiManager::listWirelessConnections(QList<VWiFiConnection>& list) const
{
    VNetworkManagerSession calls = session();
    return listWirelessConnections(calls, list);
}

// Does the work for the public overload, for listWirelessNetworks and for findConnection, on the
// session of whichever called it.
bool VWiFiManager::listWirelessConnections(VNetworkManagerSession& calls,
                                           QList<VWiFiConnection>& list) const
{
    list.clear();
    // Read once, before the loop, and compared with each profile. A failure here does not end the
    // listing; profiles that have a UUID then simply count as not active.
    const QString activeUuid = activeConnection(calls);
    const QDBusMessage profiles =
        calls.call(SETTINGS_PATH, SETTINGS_INTERFACE, QStringLiteral("ListConnections"));
    if (!succeeded(profiles))
        return false;
    for (const QDBusObjectPath& profile : objectPaths(profiles)) {
        // Unpacking the nested map relies on the D-Bus registration of
        // String_String_Variant_Map_Map. An error or a reply of another shape makes the reply
        // invalid, and one such profile ends the listing with those before it kept.
        const QDBusReply<String_String_Variant_Map_Map> settings =
            calls.call(profile.path(), CONNECTION_INTERFACE, QStringLiteral("GetSettings"));
        if (!settings.isValid())
            return false;
        // Absent groups and keys read as empty values, so a profile without a type is passed over
        // like a wired one.
        const QVariantMap connection = settings.value().value(QStringLiteral("connection"));
        if (connection.value(QStringLiteral("type")).toString() != WIRELESS_TYPE)
            continue;
        // The timestamp is in seconds since 1970; a profile without one reads as 0 and gets the
        // epoch itself as its date.
        list.append(VWiFiConnection(
            connection.value(QStringLiteral("id")).toString(),
            QDateTime::fromSecsSinceEpoch(
                connection.value(QStringLiteral("timestamp")).toLongLong()),
            connection.value(QStringLiteral("uuid")).toString() == activeUuid, profile));
    }
    return true;
}

QString VWiFiManager::activeConnection() const
{
    VNetworkManagerSession calls = session();
    return activeConnection(calls);
}

QString VWiFiManager::activeConnection(VNetworkManagerSession& calls) const
{
    QVariant paths;
    if (!calls.readProperty(MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("ActiveConnections"),
                            paths))
        return QString();
    // The cast accepts the value both as a still packed D-Bus argument and as a ready list, and
    // gives an empty list for anything else.
    const auto active = qdbus_cast<QList<QDBusObjectPath>>(paths);
    if (active.isEmpty())
        return QString();
    QVariant uuid;
    // An active connection is an object of its own, apart from the profile it was made from; its
    // Uuid property is that profile's UUID, which is what the listing compares.
    if (!calls.readProperty(active.first().path(), ACTIVE_CONNECTION_INTERFACE,
                            QStringLiteral("Uuid"), uuid))
        return QString();
    return uuid.toString();
}

// Reads all profiles before it searches, so one unreadable profile makes the lookup fail even when
// the wanted name came earlier. `connection` is written only on success.
bool VWiFiManager::findConnection(VNetworkManagerSession& calls, const QString& name,
                                  VWiFiConnection& connection) const
{
    QList<VWiFiConnection> connections;
    if (!listWirelessConnections(calls, connections))
        return false;
    const auto found =
        std::find_if(connections.cbegin(), connections.cend(),
                     [&name](const VWiFiConnection& saved) { return saved.name == name; });
    if (found == connections.cend())
        return false;
    connection = *found;
    return true;
}

bool VWiFiManager::connectToNetwork(const QString& ssid, const QString& devicePath,
                                    const QString& accessPointPath)
{
    VNetworkManagerSession calls = session();
    VWiFiConnection connection;
    if (!findConnection(calls, ssid, connection))
        return false;
    // True means that NetworkManager accepted the request, not that the device is connected. The
    // paths are wrapped as QDBusObjectPath because a plain string would go out with a different
    // D-Bus type than the method takes.
    return succeeded(calls.call(
        MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("ActivateConnection"),
        {QVariant::fromValue(connection.path), QVariant::fromValue(QDBusObjectPath(devicePath)),
         QVariant::fromValue(QDBusObjectPath(accessPointPath))}));
}

bool VWiFiManager::addWirelessConnection(const VAccessPoint& accessPoint, const QString& password,
                                         QDBusObjectPath* profile)
{
    String_String_Variant_Map_Map settings;
    // Each call creates a new UUID, so adding the same network twice makes two profiles of one
    // name. It is written without braces, 36 characters instead of 38, the form NetworkManager
    // uses.
    settings[QStringLiteral("connection")] = QVariantMap{
        {QStringLiteral("type"), WIRELESS_TYPE},
        {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("id"), accessPoint.ssid},
    };
    // A QByteArray travels as an array of bytes, the D-Bus type of this key; a QString would
    // travel as text.
    QVariantMap wireless{{QStringLiteral("ssid"), accessPoint.ssidBytes}};
    // Whatever the flags say, a secured network is joined as WPA personal.
    if (accessPoint.passwordRequired()) {
        wireless[QStringLiteral("security")] = WIRELESS_SECURITY;
        settings[WIRELESS_SECURITY] = QVariantMap{
            {QStringLiteral("key-mgmt"), QStringLiteral("wpa-psk")},
            {QStringLiteral("psk"), password},
        };
    }
    // Stored only now because the map keeps a copy: a "security" key added to `wireless` after
    // this line would not reach the settings.
    settings[WIRELESS_TYPE] = wireless;
    settings[QStringLiteral("ipv4")] =
        QVariantMap{{QStringLiteral("method"), QStringLiteral("auto")}};
    settings[QStringLiteral("ipv6")] =
        QVariantMap{{QStringLiteral("method"), QStringLiteral("ignore")}};
    VNetworkManagerSession calls = session();
    const QDBusMessage reply =
        calls.call(MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("AddAndActivateConnection"),
                   {QVariant::fromValue(settings), QVariant::fromValue(accessPoint.devicePath),
                    QVariant::fromValue(accessPoint.accessPointPath)});
    if (!succeeded(reply))
        return false;
    // The reply's first argument is the path of the new profile. It can be handed to
    // deleteConnection, for instance when the activation fails later.
    if (profile)
        *profile = reply.arguments().value(0).value<QDBusObjectPath>();
    return true;
}

// Lookup and deletion share one session, so the time spent on listing shortens what is left for
// the Delete call. Of several profiles with this name the first one goes.
bool VWiFiManager::deleteWirelessConnection(const QString& ssid)
{
    VNetworkManagerSession calls = session();
    VWiFiConnection connection;
    if (!findConnection(calls, ssid, connection))
        return false;
    return succeeded(
        calls.call(connection.path.path(), CONNECTION_INTERFACE, QStringLiteral("Delete")));
}

// Needs no listing, and so reaches one exact profile even when others have the same name.
bool VWiFiManager::deleteConnection(const QDBusObjectPath& profile)
{
    VNetworkManagerSession calls = session();
    return succeeded(calls.call(profile.path(), CONNECTION_INTERFACE, QStringLiteral("Delete")));
}

// Asks the system, not NetworkManager, so it makes no D-Bus call and works while NetworkManager is
// down.
bool VWiFiManager::ethernetConnected() const
{
    const auto list = interfaces->list();
    return std::any_of(list.cbegin(), list.cend(), [](const VNetworkInterfaces::Interface& i) {
        return i.type == QNetworkInterface::Ethernet && i.running;
    });
}

quint32 VWiFiManager::currentWiFiIpAddress() const
{
    // The interface NetworkManager connected, not the first Wi-Fi one: beside
    // the client there may be a second radio (a dongle, or one serving as an
    // access point) with an address of its own.
    const QStringList connected = connectedWiFiInterfaces();
    // NetworkManager supplies the names and the system the addresses; the two are joined by
    // interface name.
    const auto list = interfaces->list();
    for (const QString& name : connected) {
        const auto wifi = std::find_if(
            list.cbegin(), list.cend(),
            [&name](const VNetworkInterfaces::Interface& i) { return i.name == name; });
        // The interface can disappear between the two queries; the next connected one is then
        // tried.
        if (wifi == list.cend())
            continue;
        for (const QHostAddress& address : wifi->addresses) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                return address.toIPv4Address();
        }
    }
    return 0;
}

QStringList VWiFiManager::connectedWiFiInterfaces() const
{
    QStringList names;
    VNetworkManagerSession calls = session();
    const QDBusMessage devices =
        calls.call(MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("GetDevices"));
    if (!succeeded(devices))
        return names;
    for (const QDBusObjectPath& device : objectPaths(devices)) {
        QVariant type;
        QVariant state;
        QVariant name;
        // The && chain stops at the first test that fails, so a device that is not Wi-Fi costs one
        // call instead of three. A failed read skips the device rather than ending the search;
        // after a time-out the remaining reads fail at once, and the names found so far are
        // returned.
        if (calls.readProperty(device.path(), DEVICE_INTERFACE, QStringLiteral("DeviceType"),
                               type) &&
            type.toUInt() == DEVICE_TYPE_WIFI &&
            calls.readProperty(device.path(), DEVICE_INTERFACE, QStringLiteral("State"), state) &&
            state.toUInt() == DEVICE_STATE_ACTIVATED &&
            calls.readProperty(device.path(), DEVICE_INTERFACE, QStringLiteral("IpInterface"),
                               name))
            names.append(name.toString());
    }
    return names;
}

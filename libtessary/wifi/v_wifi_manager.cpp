#include "wifi/v_wifi_manager.h"

#include "wifi/string_string_variant_map_map.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QNetworkInterface>
#include <QUuid>
#include <algorithm>

namespace
{
const QString SERVICE = QStringLiteral("org.freedesktop.NetworkManager");
const QString MANAGER_PATH = QStringLiteral("/org/freedesktop/NetworkManager");
const QString SETTINGS_PATH = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString MANAGER_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager");
const QString SETTINGS_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString PROPERTIES_INTERFACE = QStringLiteral("org.freedesktop.DBus.Properties");
const QString DEVICE_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString WIRELESS_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString ACCESS_POINT_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString CONNECTION_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString ACTIVE_CONNECTION_INTERFACE =
    QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");

const QString WIRELESS_TYPE = QStringLiteral("802-11-wireless");
const QString WIRELESS_SECURITY = QStringLiteral("802-11-wireless-security");

constexpr uint DEVICE_TYPE_WIFI = 2;
// Device states go up in steps of ten; a device at or below this one is in
// the unknown state and is not asked for access points.
constexpr uint HIGHEST_SKIPPED_DEVICE_STATE = 2;

std::shared_ptr<QDBusInterface> systemInterface(const QString& path, const QString& interface)
{
    return std::make_shared<QDBusInterface>(SERVICE, path, interface, QDBusConnection::systemBus());
}

bool succeeded(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

// One property read with the standard Get; false on a D-Bus error.
bool readProperty(QDBusInterface& properties, const QString& interface, const QString& name,
                  QVariant& value)
{
    const QDBusReply<QDBusVariant> reply = properties.call(QStringLiteral("Get"), interface, name);
    if (!reply.isValid())
        return false;
    value = reply.value().variant();
    return true;
}

// An access point's property, or an invalid value when it cannot be read.
QVariant accessPointProperty(QDBusInterface& properties, const QString& name)
{
    QVariant value;
    readProperty(properties, ACCESS_POINT_INTERFACE, name, value);
    return value;
}

QList<QDBusObjectPath> objectPaths(const QDBusMessage& reply)
{
    return QDBusReply<QList<QDBusObjectPath>>(reply).value();
}

VAccessPoint readAccessPoint(const QDBusObjectPath& path, const QDBusObjectPath& device,
                             const QList<VWiFiConnection>& connections)
{
    const auto properties = systemInterface(path.path(), PROPERTIES_INTERFACE);
    VAccessPoint accessPoint;
    const QByteArray ssid = accessPointProperty(*properties, QStringLiteral("Ssid")).toByteArray();
    accessPoint.ssid =
        QString::fromUtf8(ssid.constData(), int(qstrnlen(ssid.constData(), ssid.size())));
    accessPoint.strength = accessPointProperty(*properties, QStringLiteral("Strength")).toInt();
    accessPoint.wpaFlags = accessPointProperty(*properties, QStringLiteral("WpaFlags")).toUInt();
    accessPoint.rsnFlags = accessPointProperty(*properties, QStringLiteral("RsnFlags")).toUInt();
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
    : QObject(parent)
    , settingsInterface(systemInterface(SETTINGS_PATH, SETTINGS_INTERFACE))
    , propertiesInterface(systemInterface(MANAGER_PATH, PROPERTIES_INTERFACE))
    , networkManagerInterface(systemInterface(MANAGER_PATH, MANAGER_INTERFACE))
{
}

bool VWiFiManager::listWirelessNetworks(QList<VAccessPoint>& list) const
{
    list.clear();
    // Without the profiles the access points are still listed, none as saved.
    QList<VWiFiConnection> connections;
    listWirelessConnections(connections);

    const QDBusMessage devices = networkManagerInterface->call(QStringLiteral("GetDevices"));
    if (!succeeded(devices))
        return false;
    for (const QDBusObjectPath& device : objectPaths(devices)) {
        const auto properties = systemInterface(device.path(), PROPERTIES_INTERFACE);
        QVariant state;
        if (!readProperty(*properties, DEVICE_INTERFACE, QStringLiteral("State"), state))
            return false;
        if (state.toUInt() <= HIGHEST_SKIPPED_DEVICE_STATE)
            continue;
        QVariant type;
        if (!readProperty(*properties, DEVICE_INTERFACE, QStringLiteral("DeviceType"), type))
            return false;
        if (type.toUInt() != DEVICE_TYPE_WIFI)
            continue;
        const QDBusMessage accessPoints = systemInterface(device.path(), WIRELESS_INTERFACE)
                                              ->call(QStringLiteral("GetAccessPoints"));
        if (!succeeded(accessPoints))
            return false;
        for (const QDBusObjectPath& accessPoint : objectPaths(accessPoints))
            list.append(readAccessPoint(accessPoint, device, connections));
    }
    return true;
}

bool VWiFiManager::listWirelessConnections(QList<VWiFiConnection>& list) const
{
    list.clear();
    const QString activeUuid = activeConnection();
    const QDBusMessage profiles = settingsInterface->call(QStringLiteral("ListConnections"));
    if (!succeeded(profiles))
        return false;
    for (const QDBusObjectPath& profile : objectPaths(profiles)) {
        const QDBusReply<String_String_Variant_Map_Map> settings =
            systemInterface(profile.path(), CONNECTION_INTERFACE)
                ->call(QStringLiteral("GetSettings"));
        if (!settings.isValid())
            return false;
        const QVariantMap connection = settings.value().value(QStringLiteral("connection"));
        if (connection.value(QStringLiteral("type")).toString() != WIRELESS_TYPE)
            continue;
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
    QVariant paths;
    if (!readProperty(*propertiesInterface, MANAGER_INTERFACE, QStringLiteral("ActiveConnections"),
                      paths))
        return QString();
    const auto active = qdbus_cast<QList<QDBusObjectPath>>(paths);
    if (active.isEmpty())
        return QString();
    QVariant uuid;
    if (!readProperty(*systemInterface(active.first().path(), PROPERTIES_INTERFACE),
                      ACTIVE_CONNECTION_INTERFACE, QStringLiteral("Uuid"), uuid))
        return QString();
    return uuid.toString();
}

bool VWiFiManager::findConnection(const QString& name, VWiFiConnection& connection) const
{
    QList<VWiFiConnection> connections;
    if (!listWirelessConnections(connections))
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
    VWiFiConnection connection;
    if (!findConnection(ssid, connection))
        return false;
    return succeeded(networkManagerInterface->call(
        QStringLiteral("ActivateConnection"), QVariant::fromValue(connection.path),
        QVariant::fromValue(QDBusObjectPath(devicePath)),
        QVariant::fromValue(QDBusObjectPath(accessPointPath))));
}

bool VWiFiManager::addWirelessConnection(const VAccessPoint& accessPoint, const QString& password)
{
    String_String_Variant_Map_Map settings;
    settings[QStringLiteral("connection")] = QVariantMap{
        {QStringLiteral("type"), WIRELESS_TYPE},
        {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("id"), accessPoint.ssid},
    };
    QVariantMap wireless{{QStringLiteral("ssid"), accessPoint.ssid.toUtf8()}};
    // Whatever the flags say, a secured network is joined as WPA personal.
    if (accessPoint.passwordRequired()) {
        wireless[QStringLiteral("security")] = WIRELESS_SECURITY;
        settings[WIRELESS_SECURITY] = QVariantMap{
            {QStringLiteral("key-mgmt"), QStringLiteral("wpa-psk")},
            {QStringLiteral("psk"), password},
        };
    }
    settings[WIRELESS_TYPE] = wireless;
    settings[QStringLiteral("ipv4")] =
        QVariantMap{{QStringLiteral("method"), QStringLiteral("auto")}};
    settings[QStringLiteral("ipv6")] =
        QVariantMap{{QStringLiteral("method"), QStringLiteral("ignore")}};
    return succeeded(networkManagerInterface->call(
        QStringLiteral("AddAndActivateConnection"), QVariant::fromValue(settings),
        QVariant::fromValue(accessPoint.devicePath),
        QVariant::fromValue(accessPoint.accessPointPath)));
}

bool VWiFiManager::deleteWirelessConnection(const QString& ssid)
{
    VWiFiConnection connection;
    if (!findConnection(ssid, connection))
        return false;
    return succeeded(systemInterface(connection.path.path(), CONNECTION_INTERFACE)
                         ->call(QStringLiteral("Delete")));
}

bool VWiFiManager::ethernetConnected() const
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    return std::any_of(interfaces.cbegin(), interfaces.cend(), [](const QNetworkInterface& i) {
        return i.type() == QNetworkInterface::Ethernet &&
               i.flags().testFlag(QNetworkInterface::IsRunning);
    });
}

quint32 VWiFiManager::currentWiFiIpAddress() const
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    const auto wifi =
        std::find_if(interfaces.cbegin(), interfaces.cend(), [](const QNetworkInterface& i) {
            return i.type() == QNetworkInterface::Wifi &&
                   i.flags().testFlag(QNetworkInterface::IsRunning);
        });
    if (wifi == interfaces.cend())
        return 0;
    for (const QNetworkAddressEntry& entry : wifi->addressEntries()) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return entry.ip().toIPv4Address();
    }
    return 0;
}

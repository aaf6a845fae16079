#pragma once

#include "dbus_mock.h"
#include "wifi/string_string_variant_map_map.h"

// NetworkManager as python-dbusmock's networkmanager template plays it, with
// the template's own methods to set up what the node is to see. Each add…
// returns the new object's path, or an empty string (and a warning) when the
// mock refused.
class NetworkManagerMock : public DbusMock
{
public:
    static const QString MANAGER_PATH;
    static const QString SETTINGS_PATH;
    static const QString ACCESS_POINT_INTERFACE;
    static const QString CONNECTION_INTERFACE;
    static constexpr uint DEVICE_UNMANAGED = 10;
    static constexpr uint DEVICE_DISCONNECTED = 30;
    static constexpr uint DEVICE_ACTIVATED = 100;
    static constexpr uint DEVICE_FAILED = 120;
    static constexpr uint REASON_NO_SECRETS = 7;
    static constexpr uint REASON_SUPPLICANT_TIMEOUT = 11;
    // The security flags the template's profiles understand: an open network
    // and WPA personal.
    static constexpr uint OPEN = 0;
    static constexpr uint WPA_PSK = 0x100;

    NetworkManagerMock();

    QString addWiFiDevice(const QString& name, uint state = DEVICE_ACTIVATED);
    QString addEthernetDevice(const QString& name, uint state = DEVICE_ACTIVATED);
    // `security` becomes both the WPA and the RSN flags.
    QString addAccessPoint(const QString& device, const QString& name, const QString& ssid,
                           uchar strength = 70, uint security = WPA_PSK);
    // A saved profile as NetworkManager makes it for an access point of the
    // device: its name is the SSID.
    QString addWiFiConnection(const QString& device, const QString& name, const QString& ssid);
    // A saved profile with settings of the test's choosing.
    QString addConnection(const String_String_Variant_Map_Map& settings);
    // Marks a saved profile active on the devices.
    QString addActiveConnection(const QStringList& devices, const QString& connection,
                                const QString& accessPoint, const QString& name);
    // From here on the mock answers AddAndActivateConnection as NetworkManager
    // does: it saves the profile with the settings given, answers with the
    // profile and a new active connection, and leaves the device on its way
    // (waiting for the supplicant) until finishActivation() says how it went.
    bool activateLikeNetworkManager();
    // Ends the activation of `activeConnection` on `device` as NetworkManager
    // reports it: DEVICE_ACTIVATED, or DEVICE_FAILED with `reason` (an
    // NMDeviceStateReason), after which the active connection is gone, the
    // device disconnected and the profile still saved.
    bool finishActivation(const QString& device, const QString& activeConnection, uint state,
                          uint reason = 0);
    bool setProperty(const QString& path, const QString& interface, const QString& name,
                     const QVariant& value);
    bool removeAccessPoint(const QString& device, const QString& accessPoint);
    bool deleteConnection(const QString& connection);

    // A call that NetworkManager's main object received: its settings
    // argument, if any, and its object paths in order.
    struct ManagerCall {
        String_String_Variant_Map_Map settings;
        QStringList paths;
    };
    // Every call of `method` since the last reset, oldest first.
    QList<ManagerCall> managerCalls(const QString& method) const;

    // The saved profiles' paths, in the mock's order.
    QStringList connections() const;
    String_String_Variant_Map_Map connectionSettings(const QString& connection) const;

private:
    QString addObject(const QString& method, const QVariantList& arguments);
};

#pragma once

#include "records/v_wifi_access_point.h"
#include "records/v_wifi_connection.h"

#include <QList>
#include <QObject>
#include <memory>

class QDBusInterface;

// The node's client of NetworkManager on the system bus. Every operation is a
// blocking sequence of D-Bus calls on the caller's thread; a D-Bus error ends
// it with a failed result and nothing is logged here, the callers log.
class VWiFiManager : public QObject
{
    Q_OBJECT
public:
    explicit VWiFiManager(QObject* parent);

    // The access points visible now, one record per access point and device,
    // in NetworkManager's order, with what the saved profiles say of them.
    // On failure the list keeps what was read before the failing call.
    bool listWirelessNetworks(QList<VAccessPoint>& list) const;
    // The saved Wi-Fi profiles.
    bool listWirelessConnections(QList<VWiFiConnection>& list) const;
    // UUID of the first active connection; empty when none or on error.
    QString activeConnection() const;
    // Activates the saved profile named `ssid` on that device and access point.
    bool connectToNetwork(const QString& ssid, const QString& devicePath,
                          const QString& accessPointPath);
    // Creates a profile named after the access point's SSID and activates it.
    // The password goes into that one call and nowhere else.
    bool addWirelessConnection(const VAccessPoint& accessPoint, const QString& password);
    // Deletes the saved profile named `ssid`.
    bool deleteWirelessConnection(const QString& ssid);
    bool ethernetConnected() const;
    // IPv4 address of the running Wi-Fi interface in host order; 0 when none.
    quint32 currentWiFiIpAddress() const;

private:
    // The first saved profile with this name; false when there is none or the
    // profiles cannot be read.
    bool findConnection(const QString& name, VWiFiConnection& connection) const;

    std::shared_ptr<QDBusInterface> settingsInterface;
    std::shared_ptr<QDBusInterface> propertiesInterface;
    std::shared_ptr<QDBusInterface> networkManagerInterface;
};

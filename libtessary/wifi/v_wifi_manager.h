#pragma once

#include "records/v_wifi_access_point.h"
#include "records/v_wifi_connection.h"

#include <QList>
#include <QObject>
#include <chrono>
#include <memory>

class VNetworkInterfaces;
class VNetworkManagerSession;

// The node's client of NetworkManager on the system bus. Every operation is a
// blocking sequence of D-Bus calls on the caller's thread, under one deadline
// for the whole operation; a D-Bus error or an unanswered call ends it with a
// failed result and nothing is logged here, the callers log.
class VWiFiManager : public QObject
{
    Q_OBJECT
public:
    // How long one operation may wait for NetworkManager in all: a healthy
    // one answers a listing in milliseconds, and the main thread must not
    // stall for long on one that does not answer.
    static constexpr std::chrono::milliseconds OPERATION_DEADLINE{1000};

    explicit VWiFiManager(QObject* parent);
    VWiFiManager(QObject* parent, std::shared_ptr<const VNetworkInterfaces> interfaces,
                 std::chrono::milliseconds operationDeadline = OPERATION_DEADLINE);
    ~VWiFiManager() override;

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
    // Creates a profile named after the access point's SSID, for the SSID's
    // bytes as the network broadcasts them, and asks NetworkManager to
    // activate it; true once NetworkManager took the request, which it then
    // carries out on its own. The password goes into that one call and
    // nowhere else. The new profile's path goes to `profile` when given.
    bool addWirelessConnection(const VAccessPoint& accessPoint, const QString& password,
                               QDBusObjectPath* profile = nullptr);
    // Deletes the saved profile named `ssid`.
    bool deleteWirelessConnection(const QString& ssid);
    // Deletes the saved profile at that path.
    bool deleteConnection(const QDBusObjectPath& profile);
    bool ethernetConnected() const;
    // IPv4 address, in host order, of the Wi-Fi interface that NetworkManager
    // has connected (the first of them with one); 0 when none is connected,
    // when it has no IPv4 address yet, or when NetworkManager cannot be asked.
    quint32 currentWiFiIpAddress() const;

private:
    VNetworkManagerSession session() const;
    bool listWirelessConnections(VNetworkManagerSession& calls, QList<VWiFiConnection>& list) const;
    QString activeConnection(VNetworkManagerSession& calls) const;
    // The interface names of the Wi-Fi devices NetworkManager has activated,
    // in its order.
    QStringList connectedWiFiInterfaces() const;
    // The first saved profile with this name; false when there is none or the
    // profiles cannot be read.
    bool findConnection(VNetworkManagerSession& calls, const QString& name,
                        VWiFiConnection& connection) const;

    std::shared_ptr<const VNetworkInterfaces> interfaces;
    std::chrono::milliseconds operationDeadline;
};

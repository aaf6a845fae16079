#pragma once

#include "node/v_wifi_access_point.h"

#include <QList>
#include <QObject>

// The node's NetworkManager client. Until it is built, it sees no network
// and every change fails.
class VWiFiManager : public QObject
{
    Q_OBJECT
public:
    explicit VWiFiManager(QObject* parent);

    bool listWirelessNetworks(QList<VAccessPoint>& list) const;
    bool connectToNetwork(const QString& ssid, const QString& devicePath,
                          const QString& accessPointPath);
    bool addWirelessConnection(const VAccessPoint& accessPoint, const QString& password);
    bool deleteWirelessConnection(const QString& ssid);
    bool ethernetConnected() const;
    quint32 currentWiFiIpAddress() const;
};

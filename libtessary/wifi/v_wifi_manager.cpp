#include "wifi/v_wifi_manager.h"

VWiFiManager::VWiFiManager(QObject* parent) : QObject(parent) {}

bool VWiFiManager::listWirelessNetworks(QList<VAccessPoint>& list) const
{
    list.clear();
    return false;
}

bool VWiFiManager::connectToNetwork(const QString&, const QString&, const QString&)
{
    return false;
}

bool VWiFiManager::addWirelessConnection(const VAccessPoint&, const QString&)
{
    return false;
}

bool VWiFiManager::deleteWirelessConnection(const QString&)
{
    return false;
}

bool VWiFiManager::ethernetConnected() const
{
    return false;
}

quint32 VWiFiManager::currentWiFiIpAddress() const
{
    return 0;
}

#pragma once

#include <QByteArray>
#include <QDBusObjectPath>
#include <QString>

// One access point as NetworkManager reports it on one Wi-Fi device.
struct VAccessPoint {
    QString ssid;
    int strength = 0;
    unsigned int wpaFlags = 0;
    unsigned int rsnFlags = 0;
    bool hasConnection = false;
    bool connectionActive = false;
    QDBusObjectPath accessPointPath;
    QDBusObjectPath devicePath;
    // The SSID as the network broadcasts it. `ssid` is what a person reads;
    // a profile for a network whose name is not UTF-8 needs these bytes.
    QByteArray ssidBytes;

    bool passwordRequired() const { return wpaFlags != 0 || rsnFlags != 0; }

    bool operator==(const VAccessPoint& other) const
    {
        return ssid == other.ssid && strength == other.strength && wpaFlags == other.wpaFlags &&
               rsnFlags == other.rsnFlags && hasConnection == other.hasConnection &&
               connectionActive == other.connectionActive &&
               accessPointPath == other.accessPointPath && devicePath == other.devicePath &&
               ssidBytes == other.ssidBytes;
    }
    bool operator!=(const VAccessPoint& other) const { return !(*this == other); }
};

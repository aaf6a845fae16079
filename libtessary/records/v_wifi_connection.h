/*
 * Plain value record for a saved Wi-Fi profile, with equality over its four fields.
 */
#pragma once

#include <QDBusObjectPath>
#include <QDateTime>
#include <QString>

// One saved Wi-Fi profile of NetworkManager.
struct VWiFiConnection {
    // Has to be requested explicitly, because declaring the constructor below suppresses the
    // implicit default one. It leaves the profile inactive with empty fields.
    VWiFiConnection() = default;
    VWiFiConnection(const QString& name, const QDateTime& lastUsed, bool active,
                    const QDBusObjectPath& path)
        : name(name), lastUsed(lastUsed), active(active), path(path)
    {
    }

    QString name;
    QDateTime lastUsed;
    bool active = false;
    QDBusObjectPath path;

    bool operator==(const VWiFiConnection& other) const
    {
        return name == other.name && lastUsed == other.lastUsed && active == other.active &&
               path == other.path;
    }
    bool operator!=(const VWiFiConnection& other) const { return !(*this == other); }
};

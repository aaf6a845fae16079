#pragma once

#include <QDBusConnection>

// The system bus as the node's own D-Bus clients reach it. Qt's default
// connection to it stays disconnected for good once the bus has gone (a
// dbus-daemon that ended and was started again); from then on each use that
// finds the connection lost opens one of its own to the bus that runs now.
class VSystemBus
{
public:
    static QDBusConnection connection();
};

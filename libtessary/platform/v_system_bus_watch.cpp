#include "platform/v_system_bus_watch.h"

#include <QDBusConnection>

VSystemBusWatch::VSystemBusWatch(QObject* parent) : QObject(parent)
{
    // libdbus hands this signal to its own connection only, as the last
    // message it delivers.
    QDBusConnection::systemBus().connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                                         QStringLiteral("org.freedesktop.DBus.Local"),
                                         QStringLiteral("Disconnected"), this,
                                         SLOT(onDisconnected()));
}

void VSystemBusWatch::onDisconnected()
{
    emit lost();
}

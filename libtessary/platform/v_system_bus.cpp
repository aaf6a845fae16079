#include "platform/v_system_bus.h"

#include <QMutex>
#include <QMutexLocker>

namespace
{
QString connectionName(int generation)
{
    return QStringLiteral("tessary-system-bus-") + QString::number(generation);
}
} // namespace

QDBusConnection VSystemBus::connection()
{
    static QMutex mutex;
    // 0: Qt's default connection; n: the n-th connection of our own.
    static int generation = 0;
    const QMutexLocker lock(&mutex);
    QDBusConnection current = generation == 0 ? QDBusConnection::systemBus()
                                              : QDBusConnection(connectionName(generation));
    if (current.isConnected())
        return current;
    // Qt keeps a lost connection under its name until it is let go.
    if (generation > 0)
        QDBusConnection::disconnectFromBus(connectionName(generation));
    ++generation;
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName(generation));
}

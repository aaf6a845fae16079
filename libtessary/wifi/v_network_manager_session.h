#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QVariant>
#include <chrono>

// The calls of one Wi-Fi operation (a listing, an add, a removal, ...) to
// NetworkManager, under one deadline for them all. A NetworkManager that owns
// its name but does not answer would otherwise hold the main thread for a
// D-Bus time-out per call. Each call waits at most for what is left of the
// deadline; once one has gone unanswered, every later call of the session
// fails at once without reaching the bus.
class VNetworkManagerSession
{
public:
    VNetworkManagerSession(const QDBusConnection& bus, std::chrono::milliseconds deadline);

    // A blocking method call to an object of NetworkManager; the reply, or an
    // error message.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {});
    // One property read with the standard Get; false on any error.
    bool readProperty(const QString& path, const QString& interface, const QString& name,
                      QVariant& value);
    // NetworkManager left a call unanswered, or the deadline passed.
    bool timedOut() const { return expired; }

private:
    QDBusConnection bus;
    QDeadlineTimer deadline;
    bool expired = false;
};

#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus system bus of the test's own: a dbus-daemon with the tests'
// configuration (tests/support/system-bus.conf), listening on a socket in a
// temporary directory, announced to this process and its children through
// DBUS_SYSTEM_BUS_ADDRESS.
//
// Qt connects to the system bus once per process, at the first
// QDBusConnection::systemBus(), so create the bus before that and keep it for
// the whole test program; restart the services on it, not the bus.
class TestSystemBus
{
public:
    TestSystemBus();
    ~TestSystemBus();
    TestSystemBus(const TestSystemBus&) = delete;
    TestSystemBus& operator=(const TestSystemBus&) = delete;

    // Empty while the daemon runs; otherwise why it does not.
    QString error() const { return failure; }
    QString address() const { return busAddress; }

private:
    QTemporaryDir directory;
    QProcess daemon;
    QString busAddress;
    QString failure;
};

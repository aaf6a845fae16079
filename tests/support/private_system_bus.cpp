/*
 * Brings up a dbus-daemon for the test. The constructor writes the configuration into the
 * temporary directory, starts the daemon on it and reads the address the daemon prints. Only then
 * does it export that address, so a failed start leaves the environment as it was and the reason
 * in failure.
 */
#include "private_system_bus.h"

#include "process_wait.h"

#include <QFile>

namespace
{
// Anyone on this bus may own any name and call anything: the services on it
// are the test's own mocks.
const char* const CONFIGURATION = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
} // namespace

PrivateSystemBus::PrivateSystemBus()
{
    const QString configuration = directory.filePath(QStringLiteral("bus.conf"));
    QFile file(configuration);
    // The checks run left to right and stop at the first failure. The flush brings out a write
    // error now, while it can still be reported.
    if (!directory.isValid() || !file.open(QIODevice::WriteOnly) ||
        file.write(QString::fromLatin1(CONFIGURATION)
                       .arg(directory.filePath(QStringLiteral("system_bus_socket")))
                       .toUtf8()) < 0 ||
        !file.flush()) {
        failure = QStringLiteral("cannot write the bus configuration in ") + directory.path();
        return;
    }
    file.close();
    // The daemon prints its address once it listens.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + configuration, QStringLiteral("--nofork"),
                  QStringLiteral("--print-address")});
    // One read may bring only part of a line, so this waits on until the line is complete, the
    // daemon ends or a wait times out.
    while (!daemon.canReadLine() && daemon.waitForReadyRead(PROCESS_WAIT_MS)) {
    }
    if (!daemon.canReadLine()) {
        failure = QStringLiteral("dbus-daemon did not start: ") +
                  QString::fromLocal8Bit(daemon.readAllStandardError()) + daemon.errorString();
        stopProcess(daemon);
        return;
    }
    busAddress = QString::fromLatin1(daemon.readLine()).trimmed();
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toLatin1());
}

PrivateSystemBus::~PrivateSystemBus()
{
    // Runs before the members are destroyed, so the daemon ends before its directory is deleted.
    stopProcess(daemon);
}

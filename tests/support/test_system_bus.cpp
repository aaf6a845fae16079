#include "test_system_bus.h"

#include "process_wait.h"

#include <QDeadlineTimer>
#include <QFile>

namespace
{
// Anyone on the machine may connect, own any name and send anything: the bus
// exists only for one test program.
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

TestSystemBus::TestSystemBus()
{
    if (!directory.isValid()) {
        failure = QStringLiteral("no temporary directory: ") + directory.errorString();
        return;
    }
    const QString configPath = directory.filePath(QStringLiteral("system-bus.conf"));
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(QString::fromLatin1(CONFIGURATION)
                         .arg(directory.filePath(QStringLiteral("system_bus_socket")))
                         .toUtf8()) < 0) {
        failure = QStringLiteral("cannot write ") + configPath;
        return;
    }
    config.close();

    // The daemon complains about limits it may not raise as a test; what it
    // says is kept for a failed start.
    daemon.setStandardErrorFile(directory.filePath(QStringLiteral("dbus-daemon.err")));
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                  QStringLiteral("--print-address")});
    // The address is printed once the daemon listens.
    const QDeadlineTimer deadline(PROCESS_WAIT_MS);
    while (!daemon.canReadLine() && daemon.state() != QProcess::NotRunning &&
           !deadline.hasExpired())
        daemon.waitForReadyRead(int(deadline.remainingTime()));
    busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
    if (busAddress.isEmpty()) {
        QFile err(directory.filePath(QStringLiteral("dbus-daemon.err")));
        err.open(QIODevice::ReadOnly);
        failure = QStringLiteral("dbus-daemon did not start: ") + QString::fromUtf8(err.readAll());
        return;
    }
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toUtf8());
}

TestSystemBus::~TestSystemBus()
{
    stopProcess(daemon);
}

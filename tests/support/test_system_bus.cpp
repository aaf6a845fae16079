#include "test_system_bus.h"

#include "process_wait.h"

#include <QDeadlineTimer>
#include <QFile>

TestSystemBus::TestSystemBus()
{
    if (!directory.isValid()) {
        failure = QStringLiteral("no temporary directory: ") + directory.errorString();
        return;
    }
    // The daemon complains about limits it may not raise as a test; what it
    // says is kept for a failed start.
    daemon.setStandardErrorFile(directory.filePath(QStringLiteral("dbus-daemon.err")));
    // The configuration is the Python test kit's too; the socket is this
    // bus's own.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=" TEST_SYSTEM_BUS_CONFIGURATION),
                  QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                  QStringLiteral("--address=unix:path=") +
                      directory.filePath(QStringLiteral("system_bus_socket"))});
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

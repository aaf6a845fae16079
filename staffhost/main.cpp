/*
 * Sets up the process, runs the controller and hands over to Qt's event loop. The order matters:
 * command line, instance lock, serial number and adapter addresses come before the controller is
 * built, and the controller has started before the server for local messages opens its port. A
 * GATT failure ends the program in one of two ways, depending on whether the event loop is already
 * running.
 */
#include "my_server.h"
#include "platform/v_command_line.h"
#include "platform/v_instance_lock.h"
#include "platform/v_termination_signals.h"
#include "records/v_found_bluetooth_device.h"
#include "v_adapter_lookup.h"
#include "v_smart_cane_settings.h"
#include "v_staffhost.h"

#include <QCoreApplication>
#include <QDebug>
#include <QVector>
#include <csignal>
#include <memory>

int main(int argc, char* argv[])
{
    // A value here means that the arguments have been answered, and the process ends before it
    // takes the lock.
    if (const std::optional<int> status = VCommandLine::answer(
            argc, argv,
            {"staffhost", "",
             "The smart cane's program. It offers the node's GATT service to the user's\n"
             "Halvex over Bluetooth Low Energy, works with the cane's on-device assistant\n"
             "through its files and utilities below /home/pi, and drives the braille\n"
             "display, the speakers and Wi-Fi. It takes no arguments; the service\n"
             "supervisor starts it and restarts it when it ends.\n",
             "  0  stopped by SIGTERM or SIGINT, or the GATT service failed after the start\n"
             "  1  the GATT service failed while starting, or another staffhost runs on\n"
             "     the device\n"
             "  3  a local alarm found no Halvex connected while the addresses of other\n"
             "     nodes were known\n",
             VCommandLine::Node}))
        return *status;

    // A write to a BrlAPI peer or a utility that went away must not end the node.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication application(argc, argv);
    // The service supervisor stops the node with SIGTERM: an orderly end, status 0.
    const VTerminationSignals stopSignals(0);
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.1-246-ge44d18c"));
    // QSettings finds its storage by organisation and application name, so this has to precede the
    // first VSmartCaneSettings. The application name is left at Qt's default, the name of the
    // executable.
    QCoreApplication::setOrganizationName(QStringLiteral("Quorrel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(TESSARY_ORGANIZATION_DOMAIN));

    // Before anything of the device is touched.
    VInstanceLock instanceLock(QStringLiteral("staffhost"));
    QString lockRefusal;
    if (!instanceLock.acquire(&lockRefusal)) {
        qDebug().noquote() << "Not starting: " + lockRefusal;
        return 1;
    }

    // The controller's constructor passes the number on to its base class, so it must be known by
    // now.
    VStaffhost::setSerialNum();
    // Queued signals copy their arguments by type name, which works for registered types.
    qRegisterMetaType<VFoundBluetoothDevice>("VFoundBluetoothDevice");
    qRegisterMetaType<QVector<qint16>>("QVector<qint16>");

    const QBluetoothAddress usbAdapter = VAdapterLookup::getAdapterAddress(QStringLiteral("USB"));
    qDebug().noquote() << "USB Bluetooth adapter: " + usbAdapter.toString();
    const QBluetoothAddress uartAdapter = VAdapterLookup::getAdapterAddress(QStringLiteral("UART"));
    qDebug().noquote() << "UART Bluetooth adapter: " + uartAdapter.toString();

    auto controller =
        std::make_unique<VStaffhost>(QCoreApplication::applicationName(), uartAdapter, usbAdapter,
                                     QStringLiteral("/home/pi/report-log.zip"));

    // QCoreApplication::quit() has no effect before exec(). A failure during start() is therefore
    // remembered in exitRequested and gives status 1, while a later one quits the loop with status
    // 0. The direct connection makes sure that the flag is set before start() returns.
    bool eventLoopRunning = false;
    bool exitRequested = false;
    QObject::connect(
        controller.get(), &VStaffhost::exitAfterError, controller.get(),
        [&eventLoopRunning, &exitRequested] {
            qDebug() << "Exit after GATT error requested";
            if (eventLoopRunning)
                QCoreApplication::quit();
            else
                exitRequested = true;
        },
        Qt::DirectConnection);

    // Comes first because start() registers the versions and the update state found here.
    controller->get_ver_upd_cur();
    controller->start(true);
    if (exitRequested)
        return 1;
    eventLoopRunning = true;
    auto server =
        std::make_unique<MyServer>(controller.get(), VSmartCaneSettings().commandServerPort());
    server->startServer();
    const int status = QCoreApplication::exec();
    // The server's destructor waits for its threads, which deliver to the controller. Messages
    // still queued are dropped together with the controller.
    server.reset();
    controller.reset();
    return status;
}

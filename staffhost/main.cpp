/*
 * Brings the node up in a fixed order and takes it down again when the event loop ends. The serial
 * number is read before the controller is built, because the constructor passes it to the base
 * class. The controller starts before the command server that feeds it messages, and the service
 * notifier reports readiness last. On the way out the server is destroyed before the controller.
 */
#include "platform/v_program_start.h"
#include "platform/v_service_notifier.h"
#include "records/v_found_bluetooth_device.h"
#include "v_adapter_lookup.h"
#include "v_command_server.h"
#include "v_smart_cane_settings.h"
#include "v_staffhost.h"

#include <QCoreApplication>
#include <QDebug>
#include <QVector>
#include <memory>

int main(int argc, char* argv[])
{
    // The service supervisor stops the node with SIGTERM: an orderly end, status 0.
    VProgramStart programStart(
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
         VCommandLine::Node},
        0);
    if (const std::optional<int> status = programStart.endStatus())
        return *status;

    VStaffhost::setSerialNum();
    qRegisterMetaType<VFoundBluetoothDevice>("VFoundBluetoothDevice");
    qRegisterMetaType<QVector<qint16>>("QVector<qint16>");

    const QBluetoothAddress usbAdapter = VAdapterLookup::getAdapterAddress(QStringLiteral("USB"));
    qDebug().noquote() << "USB Bluetooth adapter: " + usbAdapter.toString();
    const QBluetoothAddress uartAdapter = VAdapterLookup::getAdapterAddress(QStringLiteral("UART"));
    qDebug().noquote() << "UART Bluetooth adapter: " + uartAdapter.toString();

    auto controller =
        std::make_unique<VStaffhost>(QCoreApplication::applicationName(), uartAdapter, usbAdapter,
                                     QStringLiteral("/home/pi/report-log.zip"));

    // Connected before the start, so that a GATT error raised while starting is logged too. Being
    // direct, the lambda runs inside the emit itself.
    QObject::connect(
        controller.get(), &VStaffhost::exitAfterError, controller.get(),
        [] { qDebug() << "Exit after GATT error requested"; }, Qt::DirectConnection);
    programStart.endOnError(controller.get());

    // Comes before start(), which registers the versions found here and decides from them whether
    // to install an update at once.
    controller->get_ver_upd_cur();
    if (!programStart.startNode([&controller] { controller->start(true); }))
        return VProgramStart::START_FAILED;
    auto server = std::make_unique<VCommandServer>(controller.get(),
                                                   VSmartCaneSettings().commandServerPort());
    server->startServer();
    VServiceNotifier serviceNotifier;
    serviceNotifier.ready();
    const int status = programStart.exec();
    // The server holds a plain pointer to the controller, so it must go first while that pointer
    // is still valid.
    server.reset();
    controller.reset();
    return status;
}

/*
 * Starts the node, runs it and ends it: the start-up helper handles the command line, the
 * configuration is loaded, the controller is built from it and started, and the event loop runs
 * until the program is told to end. A failure before the loop returns its own status, and the
 * supervisor is told that the service is ready only after a successful start.
 */
#include "platform/v_device_path.h"
#include "platform/v_program_start.h"
#include "platform/v_service_notifier.h"
#include "records/v_found_bluetooth_device.h"
#include "v_config_reader.h"
#include "v_sightrelay.h"

#include <QCoreApplication>
#include <QDebug>
#include <memory>

int main(int argc, char* argv[])
{
    // The service supervisor stops the node with SIGTERM: an orderly end, status 0.
    VProgramStart programStart(
        argc, argv,
        {"sightrelay", "",
         "The recognition module's service. It offers the node's GATT service to the\n"
         "user's Halvex over Bluetooth Low Energy, serves the recognition application\n"
         "on the local HTTP API, and drives the braille display, the speakers, Wi-Fi,\n"
         "the battery sensor and the status LEDs. It takes no arguments; the service\n"
         "supervisor starts it and restarts it when it ends.\n"
         "\n"
         "The configuration is read from " RECOGNITION_MODULE_CONFIG_PATH ".\n",
         "  0  stopped by SIGTERM or SIGINT, a software update was installed, or the\n"
         "     GATT service failed after the start\n"
         "  1  the configuration could not be loaded, the GATT service failed while\n"
         "     starting, or another sightrelay runs on the device\n",
         VCommandLine::Node},
        0);
    if (const std::optional<int> status = programStart.endStatus())
        return *status;

    // Registered before the controller exists, so that queued signals can carry the type by this
    // name from the start.
    qRegisterMetaType<VFoundBluetoothDevice>("VFoundBluetoothDevice");

    VConfigReader config;
    if (!config.loadConfig(VDevicePath::resolve(QStringLiteral(RECOGNITION_MODULE_CONFIG_PATH)))) {
        qDebug() << "Failed to load configuration files!";
        return 1;
    }
    const std::vector<std::vector<double>> calibration = config.getBatteryCalibration();
    const QString applicationName = QCoreApplication::applicationName();
    const uint deviceNumber = config.deviceId();
    const std::chrono::milliseconds hideTextTime = config.hideTextTime();
    const uint httpPort = config.bluetoothServerPort();
    const QString textLogDirectory = config.directoryWithTextLogs();
    const QString clientXmppPassword = config.clientXmppPassword();
    const QString logArchivePath = config.logsFileTosend();

    auto controller = std::make_unique<VSightRelay>(applicationName, deviceNumber, hideTextTime,
                                                    httpPort, textLogDirectory, clientXmppPassword,
                                                    logArchivePath, calibration[0], calibration[1]);

    programStart.endOnError(controller.get());
    // On failure the controller is destroyed on return, without readiness having been reported.
    if (!programStart.startNode([&controller] { controller->start(true); }))
        return VProgramStart::START_FAILED;
    VServiceNotifier serviceNotifier;
    serviceNotifier.ready();
    const int status = programStart.exec();
    // Destroyed here by hand, after the loop has ended but while the notifier and the start-up
    // helper still exist; at the end of the scope the notifier would go first.
    controller.reset();
    return status;
}

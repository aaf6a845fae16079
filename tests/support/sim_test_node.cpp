// A node for the tests of tools/halvex-sim and of direct-alarm: the GATT
// service of a node role on the radio that the environment selects, commanded
// with one JSON object per line on standard input, and telling on standard
// output, in order, what the central asked of it. It ends when standard input
// ends.

#include "records/v_found_bluetooth_device.h"
#include "records/v_wifi_access_point.h"
#include "service_data.h"
#include "test_peripheral.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace
{
void say(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void logToStandardOutput(QtMsgType, const QMessageLogContext&, const QString& message)
{
    say("log " + message);
}

class SimTestNode : public VHalvexPeripheral
{
public:
    SimTestNode(const QString& name, const QBluetoothUuid& service)
        : VHalvexPeripheral(name, service, nullptr)
    {
        // Every acknowledgement of the text stream is told, then handled as
        // the base does.
        const CharacteristicHandler acknowledge =
            characteristicHandlers.value(TEXT_RECEIVED_CHARACTERISTIC_UUID);
        characteristicHandlers[TEXT_RECEIVED_CHARACTERISTIC_UUID] =
            [acknowledge](const QByteArray& value) {
                say("acknowledged " + QString::fromLatin1(value.toHex()));
                acknowledge(value);
            };
    }

    // Shown next to the node's own service until the first disconnection,
    // which rebuilds the node's GATT server with its own service alone.
    void addSecondService(const QBluetoothUuid& uuid)
    {
        controller->addService(primaryService(uuid), controller);
    }

    void setInstallUpdatesAutomatically(bool, bool) override {}
    void parsePeripheralsAddresses(const QByteArray& value) override
    {
        say("addresses " + QString::fromLatin1(value.toHex()));
    }
    void parseConfigurationCharacteristic(const QByteArray& value) override
    {
        VHalvexPeripheral::parseConfigurationCharacteristic(value);
        say("configuration " + QString::fromLatin1(value.toHex()));
    }
    // The whole record as the test gave it, so that every field the central
    // decodes is known.
    void appendTelemetry(QByteArray& record) override
    {
        if (!telemetry.isEmpty())
            record = telemetry;
    }

    QByteArray telemetry;
};

void run(SimTestNode& node, const QJsonObject& command)
{
    const QString name = command.value("cmd").toString();
    if (name == "telemetry") {
        node.telemetry = QByteArray::fromHex(command.value("record").toString().toLatin1());
        node.updateTelemetry();
    } else if (name == "text") {
        node.sendText(command.value("text").toString());
    } else if (name == "accessPoints") {
        QList<VAccessPoint> list;
        for (const QJsonValue& entry : command.value("list").toArray()) {
            const QJsonObject o = entry.toObject();
            VAccessPoint point;
            point.ssid = o.value("ssid").toString();
            point.hasConnection = o.value("saved").toBool();
            point.connectionActive = o.value("active").toBool();
            point.rsnFlags = o.value("secured").toBool() ? 0x188 : 0;
            point.strength = o.value("strength").toInt();
            list.append(point);
        }
        node.setVisibleAccessPoints(list);
    } else if (name == "devices") {
        QList<VFoundBluetoothDevice> list;
        for (const QJsonValue& entry : command.value("list").toArray()) {
            const QJsonObject o = entry.toObject();
            VFoundBluetoothDevice device;
            device.name = o.value("name").toString();
            device.address = QBluetoothAddress(o.value("address").toString());
            device.paired = o.value("paired").toBool();
            device.active = o.value("active").toBool();
            device.type = VFoundBluetoothDevice::DeviceType(o.value("type").toInt());
            device.discovered = o.value("discovered").toBool();
            list.append(device);
        }
        node.setDetectedBluetoothdevices(list);
    } else if (name == "updateStatus") {
        node.setUpdateStatus(
            uchar(command.value("status").toInt()), command.value("installed").toString(),
            command.value("available").toString(), command.value("message").toString(), true);
    } else if (name == "sync") {
        say("sync " + QString::number(command.value("id").toInt()));
    } else {
        say("unknown command " + name);
    }
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(logToStandardOutput);
    QCommandLineParser arguments;
    arguments.addOption({"role", "smart-cane or recognition-module", "role", "recognition-module"});
    arguments.addOption({"second-service", "a second primary service with this UUID", "uuid"});
    arguments.process(app);
    const bool cane = arguments.value("role") == "smart-cane";

    SimTestNode node(cane ? "smart-cane-7" : "speech-module-7",
                     QBluetoothUuid(quint16(cane ? 0x183B : 0x182A)));
    RequestLog log(&node);
    QObject::connect(&log, &RequestLog::logged,
                     [](const QString& line) { say("request " + line); });
    // As the node controller does: a new Halvex gets the telemetry at once.
    QObject::connect(&node, &VHalvexPeripheral::halvexConnected, [&node] {
        say("connected");
        node.updateTelemetry();
    });
    QObject::connect(&node, &VHalvexPeripheral::halvexDisconnected, [] { say("disconnected"); });
    QObject::connect(&node, &VHalvexPeripheral::gattError, [] { say("gattError"); });

    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            return;
        if (size <= 0) {
            commands.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        input.append(buffer, int(size));
        int end;
        while ((end = input.indexOf('\n')) >= 0) {
            run(node, QJsonDocument::fromJson(input.left(end)).object());
            input.remove(0, end + 1);
        }
    });

    node.startAdvertising(false);
    if (arguments.isSet("second-service"))
        node.addSecondService(QBluetoothUuid(QUuid(arguments.value("second-service"))));
    say("started");
    return app.exec();
}

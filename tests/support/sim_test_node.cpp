// A node for the tests of tools/halvex-sim and of direct-alarm: the GATT
// service of a node role on the radio that the environment selects, commanded
// with one JSON object per line on standard input, and telling on standard
// output, in order, what the central asked of it. It ends when standard input
// ends. The smart cane is its real adapter, with its own requests told too;
// the other role is the base service alone.

#include "records/v_found_bluetooth_device.h"
#include "records/v_wifi_access_point.h"
#include "service_data.h"
#include "smart_cane_request_log.h"
#include "smartcane/v_smart_cane_ble_adapter.h"
#include "test_peripheral.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <memory>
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

// The smallest role of its own: what only a role would do is told, and
// nothing more.
class AnyRole : public VHalvexPeripheral
{
public:
    AnyRole(const QString& name, const QBluetoothUuid& service)
        : VHalvexPeripheral(name, service, nullptr)
    {
    }

    void setInstallUpdatesAutomatically(bool, bool) override {}
    void parsePeripheralsAddresses(const QByteArray&) override {}
};

// The smart cane's own adapter, so that its share of the service is the one
// a Halvex meets on the cane.
class SmartCaneRole : public VSmartCaneBleAdapter
{
public:
    SmartCaneRole(const QString&, const QBluetoothUuid&) : VSmartCaneBleAdapter(7, nullptr) {}
};

template <class Role>
class SimTestNode : public Role
{
public:
    SimTestNode(const QString& name, const QBluetoothUuid& service) : Role(name, service)
    {
        // Every acknowledgement of the text stream is told, then handled as
        // the base does.
        auto& handlers = this->characteristicHandlers;
        const VHalvexPeripheral::CharacteristicHandler acknowledge =
            handlers.value(VHalvexPeripheral::TEXT_RECEIVED_CHARACTERISTIC_UUID);
        handlers[VHalvexPeripheral::TEXT_RECEIVED_CHARACTERISTIC_UUID] =
            [acknowledge](const QByteArray& value) {
                say("acknowledged " + QString::fromLatin1(value.toHex()));
                acknowledge(value);
            };
    }

    // Shown next to the node's own service until the first disconnection,
    // which rebuilds the node's GATT server with its own service alone.
    void addSecondService(const QBluetoothUuid& uuid)
    {
        this->controller->addService(primaryService(uuid), this->controller);
    }

    void parsePeripheralsAddresses(const QByteArray& value) override
    {
        say("addresses " + QString::fromLatin1(value.toHex()));
        Role::parsePeripheralsAddresses(value);
    }
    void parseConfigurationCharacteristic(const QByteArray& value) override
    {
        Role::parseConfigurationCharacteristic(value);
        say("configuration " + QString::fromLatin1(value.toHex()));
    }
    // The whole record as the test gave it, so that every field the central
    // decodes is known.
    void appendTelemetry(QByteArray& record) override
    {
        Role::appendTelemetry(record);
        if (!telemetry.isEmpty())
            record = telemetry;
    }

    QByteArray telemetry;
};

// The smart cane's own state, given as its program gives it.
bool runSmartCane(SimTestNode<SmartCaneRole>& node, const QString& name, const QJsonObject& command)
{
    if (name == "sosPhones") {
        node.setSosPhones(command.value("phones").toVariant().toStringList());
    } else if (name == "recognizingObjects") {
        node.setRecognizingObjects(command.value("mask").toString().toULongLong(nullptr, 16));
    } else if (name == "smsText") {
        node.setSmsText(command.value("text").toString());
    } else {
        return false;
    }
    return true;
}

bool runSmartCane(SimTestNode<AnyRole>&, const QString&, const QJsonObject&)
{
    return false;
}

template <class Role>
void run(SimTestNode<Role>& node, const QJsonObject& command)
{
    const QString name = command.value("cmd").toString();
    if (runSmartCane(node, name, command))
        return;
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
std::unique_ptr<RequestLog> requestLog(SimTestNode<SmartCaneRole>* node)
{
    return std::make_unique<SmartCaneRequestLog>(node);
}

std::unique_ptr<RequestLog> requestLog(SimTestNode<AnyRole>* node)
{
    return std::make_unique<RequestLog>(node);
}

template <class Role>
int serve(QCoreApplication& app, const QString& name, const QBluetoothUuid& service,
          const QString& secondService)
{
    SimTestNode<Role> node(name, service);
    std::unique_ptr<RequestLog> log = requestLog(&node);
    QObject::connect(log.get(), &RequestLog::logged,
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
    if (!secondService.isEmpty())
        node.addSecondService(QBluetoothUuid(QUuid(secondService)));
    say("started");
    return app.exec();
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
    const QString secondService = arguments.value("second-service");
    if (arguments.value("role") == "smart-cane")
        return serve<SmartCaneRole>(app, "smart-cane-7", QBluetoothUuid(quint16(0x183B)),
                                    secondService);
    return serve<AnyRole>(app, "speech-module-7", QBluetoothUuid(quint16(0x182A)), secondService);
}

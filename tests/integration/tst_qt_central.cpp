// The GATT client on Qt Bluetooth, driven by the direct alarm sender, against
// BlueZ as python-dbusmock's bluez5 template plays it on a private system bus.

#include "alarm/v_direct_alarm_sender.h"
#include "dbus_mock.h"
#include "message_log.h"
#include "peripheral/v_halvex_peripheral.h"
#include "radio/v_central_controller.h"
#include "test_system_bus.h"

#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace
{
// The upper limit of each wait, not a delay: a wait ends as soon as its condition holds.
constexpr int WAIT_MS = 30000;

const QString DEVICE_INTERFACE = QStringLiteral("org.bluez.Device1");
const QString NODE_SERVICE = QStringLiteral("0000182a-0000-1000-8000-00805f9b34fb");
const QString BATTERY_SERVICE = QStringLiteral("0000180f-0000-1000-8000-00805f9b34fb");
// toString() puts braces round a UUID by default, while the UUID property of a BlueZ object
// carries the bare form.
const QString CONFIGURATION =
    VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID.toString(QUuid::WithoutBraces);
const QString TELEMETRY =
    VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID.toString(QUuid::WithoutBraces);

// BlueZ connects a device and then resolves its services; the template does
// neither on its own.
const DbusMock::Method CONNECT{
    QStringLiteral("Connect"), QString(), QString(),
    QStringLiteral("self.UpdateProperties('org.bluez.Device1', {"
                   "'Connected': dbus.Boolean(True, variant_level=1),"
                   "'ServicesResolved': dbus.Boolean(True, variant_level=1)})")};
// Clearing the properties is what tells Qt that the link is gone. The mock also records the call,
// and alarm() counts it at the end.
const DbusMock::Method DISCONNECT{
    QStringLiteral("Disconnect"), QString(), QString(),
    QStringLiteral("self.UpdateProperties('org.bluez.Device1', {"
                   "'Connected': dbus.Boolean(False, variant_level=1),"
                   "'ServicesResolved': dbus.Boolean(False, variant_level=1)})")};
// The call fails and the properties stay as they were, so the device never counts as connected.
const DbusMock::Method REFUSED_CONNECT{
    QStringLiteral("Connect"), QString(), QString(),
    QStringLiteral("raise dbus.exceptions.DBusException('le-connection-abort-by-local', "
                   "name='org.bluez.Error.Failed')")};

// Python code for the body of WriteValue. The mock records the call before the refusal goes back,
// so a refused write still counts as one write.
const QString REFUSED_WRITE =
    QStringLiteral("raise dbus.exceptions.DBusException('Write not permitted', "
                   "name='org.bluez.Error.NotPermitted')");

// Decides what addPeer() builds on the mock and thereby how far the sender gets: no device, no
// connection, a wrong set of services, nothing to write to, a refused write, or success.
enum class Peer {
    Node,
    RefusesConnection,
    Absent,
    TwoServices,
    WithoutConfiguration,
    RefusesWrite
};

// The lines the sender logs, in order; Qt's own lines are left out.
QStringList senderLines(const QStringList& messages)
{
    // "Service {" and "Services of " differ at the eighth character, so neither prefix catches the
    // other's lines.
    static const QStringList prefixes{"Connected to ", "Services of ", "Service {",
                                      "Disconnected from ", "onControllerError: "};
    QStringList lines;
    for (const QString& message : messages) {
        for (const QString& prefix : prefixes) {
            if (message.startsWith(prefix)) {
                lines.append(message);
                // One match is enough; going on could add the same line twice.
                break;
            }
        }
    }
    return lines;
}
} // namespace

// Lets QTest carry a Peer in a data column. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Peer)

class TestQtCentral : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void alarm_data();
    void alarm();

private:
    // Adds the peer to the mock; returns the paths of its device object and
    // of its configuration characteristic (empty if it has none).
    std::pair<QString, QString> addPeer(Peer peer, const QString& address);
    QString addService(const QString& device, const QString& name, const QString& uuid);
    QString addCharacteristic(const QString& service, const QString& name, const QString& uuid,
                              const QStringList& flags, const QString& writeCode = QString());

    // The bus and BlueZ live for the whole program: Qt looks for BlueZ once.
    std::unique_ptr<TestSystemBus> bus;
    // Declared after the bus, so it is destroyed first, while the bus it talks to still runs.
    std::unique_ptr<DbusMock> bluez;
};

void TestQtCentral::initTestCase()
{
    // Without it Qt picks its BlueZ backend by the daemon's version, and
    // would use raw HCI sockets, which no mock can stand behind.
    qputenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.50");
    bus = std::make_unique<TestSystemBus>();
    QVERIFY2(bus->error().isEmpty(), qPrintable(bus->error()));
    bluez = std::make_unique<DbusMock>(DbusMock::bluezTemplate(), QStringLiteral("org.bluez"),
                                       QStringLiteral("/"));
    QVERIFY2(bluez->start(), qPrintable(bluez->error()));
    const QDBusMessage adapter = bluez->call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"),
                                             QStringLiteral("AddAdapter"),
                                             {QStringLiteral("hci0"), QStringLiteral("bench")});
    QCOMPARE(adapter.type(), QDBusMessage::ReplyMessage);
}

// Puts the service below its device, for example <device>/service0001, and returns that path, or
// an empty string if the mock refused. Device is sent as a D-Bus object path, because a plain
// string would have the wrong type.
QString TestQtCentral::addService(const QString& device, const QString& name, const QString& uuid)
{
    const QString path = device + '/' + name;
    const bool added = bluez->addObject(path, QStringLiteral("org.bluez.GattService1"),
                                        {{"UUID", uuid},
                                         {"Primary", true},
                                         {"Device", QVariant::fromValue(QDBusObjectPath(device))}});
    return added ? path : QString();
}

// Works like addService(), one level lower. An empty writeCode gives WriteValue no body, so the
// write succeeds; code that raises an exception makes it fail. ReadValue answers with no bytes, so
// a read completes without a value.
QString TestQtCentral::addCharacteristic(const QString& service, const QString& name,
                                         const QString& uuid, const QStringList& flags,
                                         const QString& writeCode)
{
    const QString path = service + '/' + name;
    const bool added = bluez->addObject(
        path, QStringLiteral("org.bluez.GattCharacteristic1"),
        {{"UUID", uuid},
         {"Service", QVariant::fromValue(QDBusObjectPath(service))},
         {"Value", QByteArray()},
         {"Flags", flags}},
        {{QStringLiteral("WriteValue"), QStringLiteral("aya{sv}"), QString(), writeCode},
         {QStringLiteral("ReadValue"), QStringLiteral("a{sv}"), QStringLiteral("ay"),
          QStringLiteral("ret = dbus.ByteArray(b'')")}});
    return added ? path : QString();
}

// Builds the peer from the top down, since each path extends the one above it. A failure at the
// device gives the same empty pair as Peer::Absent, and alarm() tells the two apart by the peer it
// asked for.
std::pair<QString, QString> TestQtCentral::addPeer(Peer peer, const QString& address)
{
    if (peer == Peer::Absent)
        return {};
    const QDBusMessage reply = bluez->call(
        QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("AddDevice"),
        {QStringLiteral("hci0"), address, QStringLiteral("node")});
    const QString device = reply.arguments().value(0).toString();
    // Both methods are needed before the sender starts, because the template's own ones would not
    // change the connection properties. A refusing peer differs from the others in Connect alone.
    if (device.isEmpty() ||
        !bluez->addMethod(device, DEVICE_INTERFACE,
                          peer == Peer::RefusesConnection ? REFUSED_CONNECT : CONNECT) ||
        !bluez->addMethod(device, DEVICE_INTERFACE, DISCONNECT))
        return {};

    const QString service = addService(device, QStringLiteral("service0001"), NODE_SERVICE);
    // The service is still there with a telemetry characteristic, so discovery succeeds and the
    // sender finds nothing to write to.
    if (peer == Peer::WithoutConfiguration) {
        addCharacteristic(service, QStringLiteral("char0002"), TELEMETRY,
                          {QStringLiteral("notify")});
        return {device, QString()};
    }
    // The "write" flag means a write with response, so a refusal travels back to the sender.
    const QString configuration = addCharacteristic(
        service, QStringLiteral("char0004"), CONFIGURATION, {QStringLiteral("write")},
        peer == Peer::RefusesWrite ? REFUSED_WRITE : QString());
    // The node service keeps its configuration characteristic here, so the test can show that it
    // was not written to although it was there.
    if (peer == Peer::TwoServices) {
        const QString battery = addService(device, QStringLiteral("service0010"), BATTERY_SERVICE);
        addCharacteristic(battery, QStringLiteral("char0011"),
                          QStringLiteral("00002a19-0000-1000-8000-00805f9b34fb"),
                          {QStringLiteral("read")});
    }
    return {device, configuration};
}

// Every row has an address of its own. The mock keeps its devices and their recorded calls for the
// whole program, and a shared address would mix the call counts of two rows.
void TestQtCentral::alarm_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("writes");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QStringList>("log");

    // Builds the log of an attempt that got connected. For the node row it gives four lines:
    // connected, services discovered, service discovered, disconnected. With detailed false the
    // third is left out, as when the sender gives up on the list of services.
    const auto steps = [](const QString& address, const QString& services, bool detailed) {
        QStringList lines{"Connected to " + address,
                          "Services of " + address + " discovered: " + services};
        if (detailed)
            lines << "Service {" + NODE_SERVICE + "} discovered";
        return lines << "Disconnected from " + address;
    };
    const QString node = '{' + NODE_SERVICE + '}';

    QTest::newRow("node") << Peer::Node << "11:22:33:44:55:01" << true << 1 << true
                          << steps("11:22:33:44:55:01", node, true);
    // BlueZ reports the failure while Qt is still connecting, and no
    // disconnection follows.
    QTest::newRow("connection refused")
        << Peer::RefusesConnection << "11:22:33:44:55:02" << false << 0 << false
        << QStringList{"onControllerError: UnknownError"};
    // The mock is told nothing about this address, so the attempt fails before any device object
    // is involved.
    QTest::newRow("unknown device") << Peer::Absent << "11:22:33:44:55:03" << false << 0 << false
                                    << QStringList{"onControllerError: UnknownRemoteDeviceError"};
    // Qt lists the services in the order of their UUIDs.
    QTest::newRow("two services") << Peer::TwoServices << "11:22:33:44:55:04" << false << 0 << true
                                  << steps("11:22:33:44:55:04",
                                           '{' + BATTERY_SERVICE + "}, " + node, false);
    // Finding nothing to write to is a failure, yet the link was up and has to be closed again.
    QTest::newRow("no configuration characteristic")
        << Peer::WithoutConfiguration << "11:22:33:44:55:05" << false << 0 << true
        << steps("11:22:33:44:55:05", node, true);
    // The write reaches the peer, so it counts, but the attempt as a whole fails.
    QTest::newRow("write refused") << Peer::RefusesWrite << "11:22:33:44:55:06" << false << 1
                                   << true << steps("11:22:33:44:55:06", node, true);
}

void TestQtCentral::alarm()
{
    QFETCH(Peer, peer);
    QFETCH(QString, address);
    QFETCH(bool, success);
    QFETCH(int, writes);
    QFETCH(bool, connects);
    QFETCH(QStringList, log);

    const auto [device, configuration] = addPeer(peer, address);
    // Without these two checks a mock that failed to add the peer would look like an unknown
    // device.
    QCOMPARE(device.isEmpty(), peer == Peer::Absent);
    QCOMPARE(configuration.isEmpty(), peer == Peer::Absent || peer == Peer::WithoutConfiguration);

    // The log is set up before the sender, so that it catches the first line too.
    MessageLog messages;
    VDirectAlarmSender sender(nullptr);
    QSignalSpy finished(&sender, &VDirectAlarmSender::alarmSendingFinished);
    sender.start(QBluetoothAddress(address));
    // The signal may come from within start(). wait() returns only for a new emission, so it would
    // then run into its timeout.
    if (finished.isEmpty())
        QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(finished.first().first().toBool(), success);
    // Once the attempt's controller is gone nothing can report again.
    QTRY_VERIFY_WITH_TIMEOUT(sender.findChildren<VCentralController*>().isEmpty(), WAIT_MS);
    // Counted only now, so that a second report during the controller's clean-up would be noticed.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(senderLines(messages.messages), log);

    // Peers without the characteristic have no WriteValue calls to ask for. Otherwise the number
    // of writes has to match, and each one must be the single byte 0x01.
    if (!configuration.isEmpty()) {
        const QList<QVariantList> written =
            bluez->methodCalls(configuration, QStringLiteral("WriteValue"));
        QCOMPARE(written.size(), writes);
        for (const QVariantList& arguments : written)
            QCOMPARE(arguments.value(0).toByteArray(), QByteArray(1, '\x01'));
    }
    // A link that came up is closed exactly once, whatever the outcome; after a refused connection
    // there is nothing to disconnect.
    if (!device.isEmpty())
        QCOMPARE(bluez->methodCalls(device, QStringLiteral("Disconnect")).size(), connects ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestQtCentral)
#include "tst_qt_central.moc"

/*
 * Drives a node of the simulated radio over its real Unix socket and checks the exact bytes and
 * files it produces. Node and central share one thread, so the node makes progress only while a
 * helper such as WireCentral::ask() or a signal wait runs the event loop. A test builds a full
 * peripheral (SimNode) or a bare controller (SimController), starts advertising, which creates the
 * files, and then connects a WireCentral to the socket. Requests go out as lines of JSON, and
 * replies and notifications are gathered in order of arrival, so tests can compare their sequence.
 * Environment variables select the radio for SimNode and belong to the whole process.
 */
#include "radio/sim/v_sim_peripheral_controller.h"
#include "radio/v_peripheral_service.h"
#include "service_data.h"
#include "test_peripheral.h"
#include "unix_socket.h"

#include <QDir>
#include <QLocalSocket>
#include <QLowEnergyDescriptorData>
#include <QTemporaryDir>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using P = VHalvexPeripheral;

namespace
{
constexpr int WAIT_MS = 10000;
const char* const ADDRESS = "02:00:00:00:00:0a"; // files carry the upper-case form

// The UUIDs are in the form the wire uses: lower case, full length, no braces. Replies are
// compared as bytes, so another spelling would fail even if it named the same UUID.
const QByteArray SERVICE = "0000182a-0000-1000-8000-00805f9b34fb";
const QByteArray TELEMETRY = "00000002-0000-1000-8000-00805f9b34fb";
const QByteArray CONFIGURATION = "00000001-0000-1000-8000-00805f9b34fb";
const QByteArray UPDATE = "dd3e3fb8-0d4d-4fdf-a33c-02616fb37893";
const QByteArray TEXT_STREAM = "5956febc-5605-4d60-876e-f2bacba9d882";
const QByteArray RECEIVE_TEXT = "25878f44-2cf9-4abd-9019-274a633a6c4c";
const QByteArray RECEIVE_TEXT_RECEIVED = "8cc10a5b-3290-4f9e-80cf-9bf85440ac5b";
const QByteArray CCCD = "00002902-0000-1000-8000-00805f9b34fb";
const QByteArray ACCESS_POINT_SLOT = "96977886-3989-4050-b3ec-533b42d0b67d";
// The same UUID as CONFIGURATION, and DEVICE_FLAGS equals TELEMETRY. They do not clash, because a
// descriptor is named by its own "desc" key within a characteristic.
const QByteArray ACCESS_POINT_FLAGS = "00000001-0000-1000-8000-00805f9b34fb";
const QByteArray DEVICE_SLOT = "d5e8bcab-c6ce-4648-bea8-99d922d3dc2d";
const QByteArray DEVICE_FLAGS = "00000002-0000-1000-8000-00805f9b34fb";

// Joins text instead of using a JSON writer, so the key order is fixed and the tests can put wrong
// values in. Nothing is escaped. request(2, "read", UPDATE) gives an object with id 2, op, service
// and char, and no line end.
QByteArray request(int id, const char* op, const QByteArray& characteristic,
                   const QByteArray& descriptor = {}, const QByteArray& value = {},
                   const QByteArray& service = SERVICE)
{
    QByteArray line = "{\"id\":" + QByteArray::number(id) + ",\"op\":\"" + op +
                      "\",\"service\":\"" + service + "\",\"char\":\"" + characteristic + '"';
    if (!descriptor.isEmpty())
        line += ",\"desc\":\"" + descriptor + '"';
    // Decided by the operation and not by the value, so a write of nothing still carries
    // "value":"", which the node accepts. A value passed with another operation is dropped.
    if (qstrcmp(op, "write") == 0)
        line += ",\"value\":\"" + value + '"';
    return line + '}';
}

QByteArray write(int id, const QByteArray& characteristic, const QByteArray& value)
{
    return request(id, "write", characteristic, {}, value);
}

// Subscribing is a write to the client configuration descriptor. Its 16 bits go low byte first, so
// "0100" is 1, notifications on.
QByteArray subscribe(int id, const QByteArray& characteristic, const QByteArray& value = "0100")
{
    return request(id, "write", characteristic, CCCD, value);
}

QByteArray ok(int id)
{
    return "{\"id\":" + QByteArray::number(id) + ",\"op\":\"ok\"}";
}

QByteArray value(int id, const QByteArray& hex)
{
    return "{\"id\":" + QByteArray::number(id) + ",\"op\":\"value\",\"value\":\"" + hex + "\"}";
}

// A notification has no id and starts with "op". WireCentral::ask() relies on this to tell it from
// a reply.
QByteArray notification(const QByteArray& characteristic, const QByteArray& hex,
                        const QByteArray& service = SERVICE)
{
    return "{\"op\":\"notify\",\"service\":\"" + service + "\",\"char\":\"" + characteristic +
           "\",\"value\":\"" + hex + "\"}";
}

// A central as the wire sees it: lines out, lines in, over a real socket.
class WireCentral : public QObject
{
public:
    WireCentral()
    {
        // This connection is made before those in waitFor(), and Qt calls slots in the order of
        // connection. New input is therefore already split into lines when a waiting condition
        // looks at them.
        connect(&socket, &QLocalSocket::readyRead, this, [this] {
            input += socket.readAll();
            int end;
            // One read may hold several lines or end in the middle of one. Full lines move to the
            // list and the rest stays in the buffer until more comes.
            while ((end = input.indexOf('\n')) >= 0) {
                lines.append(input.left(end));
                input.remove(0, end + 1);
            }
        });
    }

    bool connectTo(const QString& path)
    {
        // A true result means that the socket accepted the connection. The node itself may not
        // have taken it yet, so tests that depend on its state poll for that.
        socket.connectToServer(path);
        waitFor([this] { return socket.state() != QLocalSocket::ConnectingState; });
        return socket.state() == QLocalSocket::ConnectedState;
    }

    // Sends the text as it is, without a line end, so that tests can send several lines at once or
    // a line that does not end.
    void send(const QByteArray& text) { socket.write(text); }

    // The reply to `line`: the first line after it that answers a request.
    QByteArray ask(const QByteArray& line)
    {
        // Lines that came earlier are left out, so an old reply is not taken for the new one. The
        // id is not compared; the caller does that by checking the whole reply.
        const int from = lines.size();
        send(line + '\n');
        // Stays empty when no reply comes in time, which then fails the caller's comparison.
        QByteArray reply;
        waitFor([&] {
            for (int i = from; i < lines.size(); ++i) {
                if (lines[i].startsWith("{\"id\"")) {
                    reply = lines[i];
                    return true;
                }
            }
            return false;
        });
        return reply;
    }

    // Also true at once for a socket that is not connected in the first place.
    bool waitClosed()
    {
        return waitFor([this] { return socket.state() == QLocalSocket::UnconnectedState; });
    }

    QLocalSocket socket;
    // Lines are kept in order of arrival, notifications included, and are not removed. Tests look
    // at the end of the list to see what came just before a reply.
    QList<QByteArray> lines;

private:
    // Runs the event loop, where the node lives too, until `condition` holds
    // after something arrived or the socket changed state.
    bool waitFor(const std::function<bool()>& condition)
    {
        QEventLoop loop;
        // The loop is the timer's context, so a timer that has not fired goes away with the loop
        // and cannot reach a later wait.
        QTimer::singleShot(WAIT_MS, &loop, &QEventLoop::quit);
        auto check = [&] {
            if (condition())
                loop.quit();
        };
        // With the loop as receiver, both connections end when it is destroyed on return. The
        // checks use variables of this call and must not outlive it.
        connect(&socket, &QLocalSocket::readyRead, &loop, check);
        connect(&socket, &QLocalSocket::stateChanged, &loop, check);
        // Tested before the loop starts, since the condition may hold already and then no further
        // signal might come to end the wait.
        if (!condition())
            loop.exec();
        // Asked again because the loop also ends on the timeout, so the result tells whether the
        // condition holds now.
        return condition();
    }

    // The start of a line whose end has not arrived yet.
    QByteArray input;
};

// A TestPeripheral on the simulated radio in a directory of its own, chosen
// the way the programs choose it: through the environment.
struct SimNode {
    QTemporaryDir root;
    // A directory below the temporary one that does not exist yet, so starting the node also tests
    // that it creates the directory. Needs root to be built first.
    QString directory = root.path() + "/radio";
    TestPeripheral peripheral;
    // Records what the peripheral reports. Declared after it, so it is destroyed first.
    RequestLog log{&peripheral};

    explicit SimNode(const QString& dir = {}, const QByteArray& address = ADDRESS)
    {
        // Tests pass a directory to put a node beside another one or to use a path that cannot
        // work.
        if (!dir.isEmpty())
            directory = dir;
        // The members are already built when this runs, so the peripheral has to read these
        // variables later, when it starts advertising. The last SimNode built sets them for the
        // whole process.
        qputenv("TESSARY_BLE", "sim");
        qputenv("TESSARY_SIM_DIR", QFile::encodeName(directory));
        qputenv("TESSARY_SIM_ADDRESS", address);
    }

    QString path(const char* suffix) const
    {
        // The upper-case form of ADDRESS, which was given in lower case: the node names its files
        // after the address and not after the text it was given.
        return directory + "/02:00:00:00:00:0A" + QLatin1String(suffix);
    }
    bool advertising() const
    {
        // The state alone does not show that a central could find the node, so both files are
        // required as well.
        return peripheral.controllerState() == QLowEnergyController::AdvertisingState &&
               QFile::exists(path(".json")) && QFile::exists(path(".sock"));
    }
    bool start()
    {
        // No event loop runs between the call and the check, so advertising has to be complete
        // when startAdvertising() returns.
        peripheral.startAdvertising(false);
        return advertising();
    }
    // Connects `central` and subscribes it to telemetry, which makes it the
    // node's Halvex.
    bool connectHalvex(WireCentral& central)
    {
        // This uses up id 1, so tests go on with 2. The node counts the Halvex as connected by the
        // time the reply to the subscription is in.
        return central.connectTo(path(".sock")) && central.ask(subscribe(1, TELEMETRY)) == ok(1) &&
               peripheral.connected();
    }
    bool startWithHalvex(WireCentral& central) { return start() && connectHalvex(central); }
};

QLowEnergyServiceData smallService(quint16 uuid)
{
    using C = QLowEnergyCharacteristic;
    // Both services built from this have the same characteristics, so a request or a notification
    // that mixed up the services would show.
    return primaryService(
        QBluetoothUuid(uuid),
        {characteristicData(
             QBluetoothUuid(quint16(0xaaaa)),
             C::Broadcasting | C::Read | C::Write | C::WriteNoResponse | C::Notify | C::Indicate,
             {notificationsOff(),
              QLowEnergyDescriptorData(QBluetoothUuid::CharacteristicUserDescription, "all")}),
         characteristicData(
             QBluetoothUuid(QStringLiteral("{49C0F63B-38A4-4007-8D14-AA03AA87C104}")), C::Write)});
}

// A bare controller of the radio with two small services.
struct SimController {
    QTemporaryDir root;
    // Lives directly in the temporary directory and uses no environment variables. The services
    // below are added before start(), so they are in place when a central connects.
    VSimPeripheralController controller{root.path(),
                                        QBluetoothAddress(QString::fromLatin1(ADDRESS))};
    VPeripheralService* first = controller.addService(smallService(0x1234));
    VPeripheralService* second = controller.addService(smallService(0x1235));

    QString path(const char* suffix) const
    {
        return root.path() + "/02:00:00:00:00:0A" + QLatin1String(suffix);
    }
    void start()
    {
        QLowEnergyAdvertisingData data;
        data.setLocalName(QStringLiteral("bare"));
        controller.startAdvertising({}, data, data);
    }
};
} // namespace

class TestSimRadio : public QObject
{
    Q_OBJECT
private slots:
    void advertisement();
    void servicesReplyForm();
    void servicesOfTheNode();
    void readWriteNotify();
    void notificationsCausedByAWriteComeBeforeItsReply();
    void subscriptionsResetPerConnection();
    void busyNodeRefusesSecondCentral();
    void centralsConnectingAtOnceGetOneThrough();
    void errorReplies_data();
    void errorReplies();
    void badLinesCloseTheConnection_data();
    void badLinesCloseTheConnection();
    void requestsSentBeforeClosingStillApply();
    void centralThatStopsReadingIsDropped();
    void disconnectRebuildsAndAdvertisesAgain();
    void staleSocketReplaced();
    void liveSocketOfAnotherNodeKept();
    void addressHeldWhileCentralConnected();
    void inheritedSocketOfAChildLeavesTheAddressAlone();
    void childProcessesDoNotKeepTheAddress();
    void advertisingFailures_data();
    void advertisingFailures();
    void filesRemoved_data();
    void filesRemoved();
};

void TestSimRadio::advertisement()
{
    SimNode node;
    // Shows that the directory comes from the node and not from the setup.
    QVERIFY(!QDir(node.directory).exists());
    QVERIFY(node.start());

    QFile file(node.path(".json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared as text, so the spacing, the key order, the upper-case address and the final line
    // end are part of what is fixed here.
    QCOMPARE(file.readAll(), QByteArray("{\"address\": \"02:00:00:00:00:0A\", \"name\": "
                                        "\"test-node-7\", \"services\": "
                                        "[\"0000182a-0000-1000-8000-00805f9b34fb\"], "
                                        "\"txPower\": true}\n"));
    // Written atomically: nothing but the two files and the lock of the
    // address is left in the directory.
    QCOMPARE(QDir(node.directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             (QStringList{"02:00:00:00:00:0A.json", "02:00:00:00:00:0A.lock",
                          "02:00:00:00:00:0A.sock"}));
    QCOMPARE(node.peripheral.controllerState(), QLowEnergyController::AdvertisingState);
}

void TestSimRadio::servicesReplyForm()
{
    SimController bench;
    bench.start();
    WireCentral central;
    QVERIFY(central.connectTo(bench.path(".sock")));
    // The service is declared with Broadcasting as well, which does not appear in the list. The
    // second UUID was given in braces and upper case and comes out bare and in lower case.
    const QByteArray characteristics =
        R"([{"uuid":"0000aaaa-0000-1000-8000-00805f9b34fb",)"
        R"("properties":["read","write","writeNoResponse","notify","indicate"],)"
        R"("descriptors":["00002902-0000-1000-8000-00805f9b34fb",)"
        R"("00002901-0000-1000-8000-00805f9b34fb"]},)"
        R"({"uuid":"49c0f63b-38a4-4007-8d14-aa03aa87c104","properties":["write"],)"
        R"("descriptors":[]}])";
    // The id of the request comes back unchanged, and the services follow in the order they were
    // added.
    QCOMPARE(central.ask(R"({"id":41,"op":"services"})"),
             R"({"id":41,"op":"services","services":[)"
             R"({"uuid":"00001234-0000-1000-8000-00805f9b34fb","characteristics":)" +
                 characteristics +
                 R"(},{"uuid":"00001235-0000-1000-8000-00805f9b34fb","characteristics":)" +
                 characteristics + "}]}");
}

void TestSimRadio::servicesOfTheNode()
{
    SimNode node;
    QVERIFY(node.start());
    WireCentral central;
    QVERIFY(central.connectTo(node.path(".sock")));
    const QByteArray reply = central.ask(R"({"id":1,"op":"services"})");
    // Only the start, one characteristic in the middle and the end are compared. The count below
    // makes sure that nothing is missing or extra between them.
    QVERIFY(reply.startsWith(R"({"id":1,"op":"services","services":[{"uuid":")" + SERVICE +
                             R"(","characteristics":[{"uuid":")" + TELEMETRY +
                             R"(","properties":["notify"],"descriptors":[")" + CCCD + "\"]}"));
    QVERIFY(reply.contains(R"({"uuid":"96977886-3989-4050-b3ec-533b42d0b67d",)"
                           R"("properties":["read"],)"
                           R"("descriptors":["00000001-0000-1000-8000-00805f9b34fb"]})"));
    QVERIFY(reply.endsWith(R"({"uuid":")" + RECEIVE_TEXT_RECEIVED +
                           R"(","properties":["notify"],"descriptors":[")" + CCCD + "\"]}]}]}"));
    // Descriptors are plain strings without a "uuid" key, so the key appears once for the service
    // and once for each characteristic.
    QCOMPARE(reply.count("\"uuid\":"),
             1 + node.peripheral.getServiceDescription().characteristics().size());
}

void TestSimRadio::readWriteNotify()
{
    SimNode node;
    QVERIFY(node.start());
    WireCentral central;
    QVERIFY(central.connectTo(node.path(".sock")));
    // connectTo() can return before the node has accepted, and the files checked below go away
    // when it does.
    QTRY_COMPARE_WITH_TIMEOUT(node.peripheral.controllerState(),
                              QLowEnergyController::ConnectedState, WAIT_MS);
    QVERIFY(!QFile::exists(node.path(".json")));
    QVERIFY(!QFile::exists(node.path(".sock")));

    // Empty until a Halvex has subscribed to telemetry. The same read gives "7c" after that,
    // further down.
    QCOMPARE(central.ask(request(2, "read", UPDATE)), value(2, ""));
    QCOMPARE(central.ask(request(3, "read", TELEMETRY, CCCD)), value(3, "0000"));
    QSignalSpy connected(&node.peripheral, &P::halvexConnected);
    QCOMPARE(central.ask(subscribe(4, TELEMETRY)), ok(4));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(central.ask(request(5, "read", TELEMETRY, CCCD)), value(5, "0100"));
    QCOMPARE(central.ask(request(6, "read", UPDATE)), value(6, "7c"));

    node.peripheral.roleByte = 0xab;
    node.peripheral.updateTelemetry();
    // The telemetry was sent before this request, so its notification has to come first. ask()
    // passes over it and returns the reply.
    QCOMPARE(central.ask(request(7, "read", UPDATE)), value(7, "7c"));
    // "ff0000ff", thirty zeros and "ab" make 40 digits, which is 20 bytes with the role byte at
    // the end.
    QCOMPARE(central.lines.mid(central.lines.size() - 2),
             (QList<QByteArray>{notification(TELEMETRY, "ff0000ff" + QByteArray(30, '0') + "ab"),
                                value(7, "7c")}));

    QCOMPARE(central.ask(write(8, CONFIGURATION, "01000007")), ok(8));
    // Checked right after the reply without another wait, so a write takes effect before it is
    // acknowledged.
    QCOMPARE(node.log.lines, (QStringList{"alarm", "language 7"}));
    QCOMPARE(node.peripheral.roleConfigurations,
             QList<QByteArray>{QByteArray::fromHex("01000007")});

    // The central's hex may be upper-case; the node's is always lower-case.
    QCOMPARE(central.ask(write(9, CONFIGURATION, "00ABCDEF")), ok(9));
    QCOMPARE(node.peripheral.roleConfigurations.last(), QByteArray::fromHex("00abcdef"));
    // A write without bytes is a valid request and reaches the peripheral as an empty value.
    QCOMPARE(central.ask(write(10, CONFIGURATION, "")), ok(10));
    QCOMPARE(node.peripheral.roleConfigurations.last(), QByteArray());
}

void TestSimRadio::notificationsCausedByAWriteComeBeforeItsReply()
{
    SimNode node;
    QVERIFY(node.start());
    // Waiting for the next central, which gets it when it subscribes to texts.
    node.peripheral.setUpdateStatus(2, "1.0", "1.1", "Hi", false);
    WireCentral central;
    QVERIFY(node.connectHalvex(central));

    // The text kept for this central is "Hi", bytes 48 69, sent with a closing zero byte. It
    // arrives ahead of the ok for the subscription that set it off.
    central.ask(subscribe(2, TEXT_STREAM));
    QCOMPARE(central.lines.mid(central.lines.size() - 2),
             (QList<QByteArray>{notification(TEXT_STREAM, "486900"), ok(2)}));

    QCOMPARE(central.ask(subscribe(3, RECEIVE_TEXT_RECEIVED)), ok(3));
    // "Hello" with its closing zero byte; the log shows the text without it.
    central.ask(write(4, RECEIVE_TEXT, "48656c6c6f00"));
    QCOMPARE(central.lines.mid(central.lines.size() - 2),
             (QList<QByteArray>{notification(RECEIVE_TEXT_RECEIVED, "01"), ok(4)}));
    QCOMPARE(node.log.lines, (QStringList{"subscribedForText", "text Hello"}));
}

void TestSimRadio::subscriptionsResetPerConnection()
{
    SimController bench;
    QSignalSpy disconnected(&bench.controller, &VPeripheralController::disconnected);
    const QByteArray characteristic = "0000aaaa-0000-1000-8000-00805f9b34fb";
    const QByteArray service = "00001235-0000-1000-8000-00805f9b34fb";
    {
        // The block ends the central's life, which closes its socket and so ends the first
        // connection.
        bench.start();
        WireCentral central;
        QVERIFY(central.connectTo(bench.path(".sock")));
        QCOMPARE(central.ask(request(1, "write", characteristic, CCCD, "0100", service)), ok(1));
        // Both services have a characteristic with this UUID, but the central subscribed in the
        // second one. A notification with "off" would mean that subscriptions were kept by
        // characteristic alone.
        bench.second->writeCharacteristic(QBluetoothUuid(quint16(0xaaaa)), "on");
        bench.first->writeCharacteristic(QBluetoothUuid(quint16(0xaaaa)), "off");
        QCOMPARE(central.ask(request(2, "read", characteristic, {}, {}, service)),
                 value(2, "6f6e"));
        // The three lines are the ok at index 0, the notification at 1 and the value at 2; "6f6e"
        // is "on".
        QCOMPARE(central.lines.at(1), notification(characteristic, "6f6e", service));
    }
    QVERIFY(disconnected.wait(WAIT_MS));
    // The bare controller stays unconnected after a disconnection. Advertising again is up to its
    // user, here by calling start() once more.
    QCOMPARE(bench.controller.state(), QLowEnergyController::UnconnectedState);

    // The same controller again, as a node that keeps its controller would.
    bench.start();
    WireCentral central;
    QVERIFY(central.connectTo(bench.path(".sock")));
    // The first central had set this to "0100"; the new one starts without a subscription.
    QCOMPARE(central.ask(request(1, "read", characteristic, CCCD, {}, service)), value(1, "0000"));
    bench.second->writeCharacteristic(QBluetoothUuid(quint16(0xaaaa)), "unseen");
    QCOMPARE(central.ask(request(2, "read", characteristic, {}, {}, service)),
             value(2, "756e7365656e"));
    // Exactly the two replies: the value changed, as the read shows, but no notification was sent
    // for it.
    QCOMPARE(central.lines.size(), 2);
}

void TestSimRadio::busyNodeRefusesSecondCentral()
{
    SimNode node;
    QVERIFY(node.start());
    WireCentral first;
    QVERIFY(node.connectHalvex(first));
    QVERIFY(!QFile::exists(node.path(".json")));

    WireCentral second;
    QVERIFY(!second.connectTo(node.path(".sock")));
    // The second central fails because the socket file is gone while the node is connected, and
    // not because the node turned it away.
    QCOMPARE(second.socket.error(), QLocalSocket::ServerNotFoundError);
    QCOMPARE(first.ask(request(2, "read", UPDATE)), value(2, "7c"));
    QCOMPARE(node.peripheral.controllerState(), QLowEnergyController::ConnectedState);
}

void TestSimRadio::centralsConnectingAtOnceGetOneThrough()
{
    SimNode node;
    QVERIFY(node.start());
    // Both connect before the node's event loop runs: both wait in the
    // socket's backlog, and the node accepts only the first.
    WireCentral first;
    WireCentral second;
    // Called on the sockets directly, because connectTo() may run the event loop and so let the
    // node accept the first one early.
    first.socket.connectToServer(node.path(".sock"));
    second.socket.connectToServer(node.path(".sock"));
    // This wait is what first gives the node a chance to run. It keeps the first central and
    // closes the second without a word, as the last check shows.
    QVERIFY(second.waitClosed());
    QCOMPARE(first.ask(subscribe(1, TELEMETRY)), ok(1));
    QVERIFY(node.peripheral.connected());
    QVERIFY(second.lines.isEmpty());
}

void TestSimRadio::errorReplies_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");

    // A proper UUID that the node does not have, so the request passes the checks of its form and
    // fails at the lookup.
    const QByteArray other = "0000ffff-0000-1000-8000-00805f9b34fb";
    // The id is passed as text because a request whose id cannot be read is answered with null.
    auto error = [](const char* id, const char* text) {
        return "{\"id\":" + QByteArray(id) + ",\"op\":\"error\",\"error\":\"" + text + "\"}";
    };
    const char* malformed = "malformed request: ";
    // For requests whose form is wrong, which the node marks with a common prefix. Requests that
    // are well formed but cannot be served get the bare reason.
    auto bad = [&](const char* id, const char* text) {
        return error(id, QByteArray(malformed + QByteArray(text)).constData());
    };

    QTest::newRow("unknown service")
        << request(1, "read", UPDATE, {}, {}, other) << error("1", "unknown service");
    QTest::newRow("unknown characteristic")
        << request(2, "read", other) << error("2", "unknown characteristic");
    QTest::newRow("unknown descriptor")
        << request(3, "read", UPDATE, CCCD) << error("3", "unknown descriptor");
    QTest::newRow("write to unknown descriptor")
        << request(3, "write", CONFIGURATION, CCCD, "0100") << error("3", "unknown descriptor");
    QTest::newRow("read of notify-only")
        << request(4, "read", TELEMETRY) << error("4", "characteristic is not readable");
    QTest::newRow("write of read-only")
        << write(5, UPDATE, "00") << error("5", "characteristic is not writable");
    QTest::newRow("write of access-point flags")
        << request(5, "write", ACCESS_POINT_SLOT, ACCESS_POINT_FLAGS, "01010150")
        << error("5", "descriptor is not writable");
    QTest::newRow("write of device flags")
        << request(5, "write", DEVICE_SLOT, DEVICE_FLAGS, "000000000000000001010000")
        << error("5", "descriptor is not writable");
    // The sign does not matter: an id has to be an integer, and it is given back as it came.
    QTest::newRow("negative id") << request(-6, "read", other)
                                 << error("-6", "unknown characteristic");

    QTest::newRow("no id") << QByteArray(R"({"op":"services"})")
                           << bad("null", "id must be an integer");
    // Qt's own parser would leak the object that the second "value" replaces.
    QTest::newRow("a key twice") << QByteArray(
                                        R"({"id":8,"op":"write","value":{"a":1},"value":"00"})")
                                 << bad("null", "a key appears twice");
    QTest::newRow("string id") << QByteArray(R"({"id":"7","op":"services"})")
                               << bad("null", "id must be an integer");
    QTest::newRow("fractional id")
        << QByteArray(R"({"id":7.5,"op":"services"})") << bad("null", "id must be an integer");
    // Beyond 2^53 a double no longer holds each integer exactly, so an id read as a JSON number
    // might come back changed.
    QTest::newRow("id beyond 2^53")
        << QByteArray(R"({"id":1e300,"op":"services"})") << bad("null", "id must be an integer");
    QTest::newRow("no op") << QByteArray(R"({"id":8})")
                           << bad("8", "op must be services, read or write");
    QTest::newRow("unknown op") << QByteArray(R"({"id":8,"op":"notify"})")
                                << bad("8", "op must be services, read or write");
    QTest::newRow("op not a string")
        << QByteArray(R"({"id":8,"op":3})") << bad("8", "op must be services, read or write");
    QTest::newRow("no service") << QByteArray(R"({"id":9,"op":"read","char":")" + UPDATE + "\"}")
                                << bad("9", "service must be a UUID");
    QTest::newRow("service in braces") << request(9, "read", UPDATE, {}, {}, "{" + SERVICE + "}")
                                       << bad("9", "service must be a UUID");
    QTest::newRow("16-bit service")
        << request(9, "read", UPDATE, {}, {}, "182a") << bad("9", "service must be a UUID");
    QTest::newRow("char a number")
        << QByteArray(R"({"id":10,"op":"read","service":")" + SERVICE + R"(","char":2})")
        << bad("10", "char must be a UUID");
    QTest::newRow("desc null") << QByteArray(R"({"id":11,"op":"read","service":")" + SERVICE +
                                             R"(","char":")" + UPDATE + R"(","desc":null})")
                               << bad("11", "desc must be a UUID");
    const char* hexError = "value must be a string of hexadecimal byte pairs";
    // Three digits leave half a byte over. The next rows show that a letter outside a to f and a
    // space between pairs are refused too, instead of being skipped.
    QTest::newRow("odd-length value") << write(12, CONFIGURATION, "010") << bad("12", hexError);
    QTest::newRow("non-hex value") << write(12, CONFIGURATION, "0g") << bad("12", hexError);
    QTest::newRow("spaced value") << write(12, CONFIGURATION, "01 02") << bad("12", hexError);
    QTest::newRow("value a number")
        << QByteArray(R"({"id":12,"op":"write","service":")" + SERVICE + R"(","char":")" +
                      CONFIGURATION + R"(","value":1})")
        << bad("12", hexError);
    // request() adds a value to each write, so this one is built as a read, which has none, and
    // then renamed.
    QTest::newRow("write without value")
        << request(12, "read", CONFIGURATION).replace("\"read\"", "\"write\"")
        << bad("12", hexError);
}

void TestSimRadio::errorReplies()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    SimNode node;
    WireCentral central;
    // A Halvex is connected, so a request that did get through to the peripheral would leave a
    // trace in the logs checked below.
    QVERIFY(node.startWithHalvex(central));

    QCOMPARE(central.ask(line), reply);
    // The node saw nothing and the connection serves on.
    QVERIFY(node.peripheral.roleConfigurations.isEmpty());
    QVERIFY(node.log.lines.isEmpty());
    QVERIFY(node.peripheral.otherDescriptorWrites.isEmpty());
    // Four zero bytes: the refused write of "01010150" to this descriptor changed nothing.
    QCOMPARE(central.ask(request(98, "read", ACCESS_POINT_SLOT, ACCESS_POINT_FLAGS)),
             value(98, "00000000"));
    QCOMPARE(central.ask(request(99, "read", UPDATE)), value(99, "7c"));
}

void TestSimRadio::badLinesCloseTheConnection_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("reason");

    const QByteArray notObject = "it sent a line that is not a JSON object";
    QTest::newRow("words") << QByteArray("hello\n") << notObject;
    // An empty line is not skipped as a harmless gap; it counts as a line that is no object.
    QTest::newRow("empty line") << QByteArray("\n") << notObject;
    QTest::newRow("array") << QByteArray("[{\"id\":1,\"op\":\"services\"}]\n") << notObject;
    QTest::newRow("number") << QByteArray("42\n") << notObject;
    QTest::newRow("string") << QByteArray("\"services\"\n") << notObject;
    QTest::newRow("cut object") << QByteArray("{\"id\":1,\"op\":\n") << notObject;
    QTest::newRow("two objects") << QByteArray("{\"id\":1}{\"id\":2}\n") << notObject;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"id\":1,\"op\":\"\xff\xfe\"}\n") << notObject;
    // An array with a known size, because a QByteArray made from a plain string would stop at the
    // zero byte after "1,". The size less one leaves out the closing zero and keeps the inner one.
    static const char withNul[] = "{\"id\":1,\0\"op\":\"services\"}\n";
    QTest::newRow("NUL byte") << QByteArray(withNul, sizeof withNul - 1) << notObject;
    const QByteArray tooLong = "it sent a line longer than 65536 bytes";
    // There is no line end in it, so the node has to give up while the line is still coming in.
    // Waiting for the end would mean storing input without limit.
    QTest::newRow("endless line") << QByteArray(70000, 'a') << tooLong;
    // The value alone has 65536 digits, so the keys around it take the line over the limit even
    // though it is a well-formed write.
    QTest::newRow("huge request") << write(5, CONFIGURATION, QByteArray(65536, 'a')) + '\n'
                                  << tooLong;
}

void TestSimRadio::badLinesCloseTheConnection()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, reason);
    SimNode node;
    WireCentral central;
    QVERIFY(node.startWithHalvex(central));
    QSignalSpy disconnected(&node.peripheral, &P::halvexDisconnected);

    // An expected message that does not appear fails the test, so this also checks the reason
    // given for the drop.
    QTest::ignoreMessage(QtWarningMsg, "Simulated radio: dropping the central: " + reason);
    // A request ahead of the bad line in the same write is still answered.
    central.send(request(2, "read", UPDATE) + '\n' + text);
    QVERIFY(central.waitClosed());
    // The good request is the last one to be answered: a bad line closes the connection without an
    // error reply.
    QCOMPARE(central.lines.last(), value(2, "7c"));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, WAIT_MS);
    QVERIFY(node.peripheral.roleConfigurations.isEmpty());
    // The drop ends this connection only; the node offers itself to the next central on its own.
    QTRY_VERIFY_WITH_TIMEOUT(node.advertising(), WAIT_MS);
}

void TestSimRadio::requestsSentBeforeClosingStillApply()
{
    SimNode node;
    QVERIFY(node.start());
    QSignalSpy disconnected(&node.peripheral, &P::halvexDisconnected);
    {
        WireCentral central;
        QVERIFY(node.connectHalvex(central));
        // The reply is not awaited. The flush hands the line to the system before the socket
        // closes, so the node finds the data and the end of the connection together.
        central.send(write(2, CONFIGURATION, "0001") + '\n');
        central.socket.flush();
        central.socket.disconnectFromServer();
    }
    QVERIFY(disconnected.wait(WAIT_MS));
    // The write was applied although its sender had gone, so the node reads what is left before it
    // handles the end.
    QCOMPARE(node.log.lines, QStringList{"identification"});
}

void TestSimRadio::centralThatStopsReadingIsDropped()
{
    SimNode node;
    QVERIFY(node.start());
    QSignalSpy connected(&node.peripheral, &P::halvexConnected);
    QSignalSpy disconnected(&node.peripheral, &P::halvexDisconnected);

    // A central that never reads: nothing below Qt takes its input for it.
    const int fd = unixSocket(node.path(".sock"), ::connect);
    QVERIFY(fd >= 0);
    const QByteArray line = subscribe(1, TELEMETRY) + '\n';
    QCOMPARE(::write(fd, line.constData(), size_t(line.size())), ssize_t(line.size()));
    // Also the point where the node gets to run, accept the connection and read the subscription.
    QVERIFY(connected.wait(WAIT_MS));

    QTest::ignoreMessage(QtWarningMsg,
                         "Simulated radio: dropping the central: it left more than 1048576 bytes "
                         "unread");
    // A notification line with 20 bytes of value takes 162 bytes, so passing 1048576 bytes needs
    // at least 6473 of them. They are made in rounds of 1000, and the event loop runs between the
    // rounds so that the node can write and drop the central.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < 1000; ++i)
                node.peripheral.updateTelemetry();
            return disconnected.count() > 0;
        },
        WAIT_MS * 3));
    ::close(fd);
    QTRY_VERIFY_WITH_TIMEOUT(node.advertising(), WAIT_MS);
}

void TestSimRadio::disconnectRebuildsAndAdvertisesAgain()
{
    SimNode node;
    QVERIFY(node.start());
    // A QPointer turns null when its object is destroyed, which shows below that the old
    // controller was deleted and not used again.
    QPointer<VPeripheralController> first = node.peripheral.findChild<VPeripheralController*>();
    QSignalSpy disconnected(&node.peripheral, &P::halvexDisconnected);
    {
        WireCentral central;
        QVERIFY(node.connectHalvex(central));
    }
    QVERIFY(disconnected.wait(WAIT_MS));
    QVERIFY(!node.peripheral.connected());
    // Waited for first, because the controller is replaced from the event loop and the checks
    // below hold once the new one advertises.
    QTRY_VERIFY_WITH_TIMEOUT(node.advertising(), WAIT_MS);
    QVERIFY(first.isNull());
    // Exactly one, so rebuilding does not pile up controllers under the peripheral.
    QCOMPARE(node.peripheral.findChildren<VPeripheralController*>().size(), 1);

    WireCentral again;
    QVERIFY(node.connectHalvex(again));
    QCOMPARE(again.ask(request(2, "read", UPDATE)), value(2, "7c"));
}

void TestSimRadio::staleSocketReplaced()
{
    SimNode node;
    // The node would create the directory itself, but the left-over socket has to be there before
    // it starts.
    QVERIFY(QDir().mkpath(node.directory));
    // Binding a Unix socket fails when the path exists, even if nobody listens there, so the node
    // has to remove this file to start.
    QVERIFY(leaveStaleSocket(node.path(".sock")));
    WireCentral central;
    QVERIFY(node.startWithHalvex(central));
}

void TestSimRadio::liveSocketOfAnotherNodeKept()
{
    SimController owner;
    owner.start();
    QCOMPARE(owner.controller.state(), QLowEnergyController::AdvertisingState);

    // The same directory and address as the owner, so both want the same file names.
    SimNode node(owner.root.path());
    QSignalSpy errors(&node.peripheral, &P::gattError);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("cannot advertise 02:00:00:00:00:0A in .*: another "
                                            "node holds this address$"));
    node.peripheral.startAdvertising(false);
    // The failure is reported within startAdvertising(), before any event loop runs.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(node.peripheral.controllerState(), QLowEnergyController::UnconnectedState);

    // The owner is untouched: still advertised and reachable.
    QVERIFY(QFile::exists(owner.path(".json")));
    WireCentral central;
    QVERIFY(central.connectTo(owner.path(".sock")));
    QTRY_COMPARE_WITH_TIMEOUT(owner.controller.state(), QLowEnergyController::ConnectedState,
                              WAIT_MS);
}

void TestSimRadio::addressHeldWhileCentralConnected()
{
    SimNode node;
    WireCentral central;
    QVERIFY(node.startWithHalvex(central));
    QSignalSpy disconnected(&node.peripheral, &P::halvexDisconnected);
    // With the socket file gone, looking at the socket cannot show that the address is taken. The
    // lock file has to do it.
    QVERIFY(!QFile::exists(node.path(".sock")));

    // Nothing listens on the address while the Halvex is connected, and yet
    // another node cannot take it.
    VSimPeripheralController other(node.directory, QBluetoothAddress(QString::fromLatin1(ADDRESS)));
    QSignalSpy otherErrors(&other, &VPeripheralController::error);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("another node holds this address$"));
    QLowEnergyAdvertisingData data;
    data.setLocalName(QStringLiteral("other"));
    other.startAdvertising({}, data, data);
    QCOMPARE(otherErrors.count(), 1);
    QCOMPARE(other.state(), QLowEnergyController::UnconnectedState);

    // The failed attempt must not have taken anything from the first node: it can advertise again
    // after its central leaves, while the other controller still exists.
    central.socket.disconnectFromServer();
    QVERIFY(disconnected.wait(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(node.advertising(), WAIT_MS);
    WireCentral again;
    QVERIFY(node.connectHalvex(again));
}

void TestSimRadio::inheritedSocketOfAChildLeavesTheAddressAlone()
{
    SimNode node;
    QVERIFY(node.start());
    QSignalSpy errors(&node.peripheral, &P::gattError);
    QSignalSpy disconnected(&node.peripheral, &P::halvexDisconnected);

    // A child between fork and exec holds a copy of every descriptor of the
    // node, the listening socket among them; this one waits there until the
    // test lets it go.
    int gate[2];
    // The child blocks reading from this pipe until the parent closes the writing end, which keeps
    // its copies of the descriptors open for as long as the test needs.
    QCOMPARE(::pipe(gate), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child closes its own copy of the writing end, or its read would not see the end of the
    // pipe. It leaves with _exit(), so no destructor of the copied node runs there and removes the
    // files of the real one.
    if (child == 0) {
        ::close(gate[1]);
        char go;
        (void)!::read(gate[0], &go, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    {
        // The node accepts, loses its central and advertises again while the child still holds a
        // copy of the old listening socket.
        WireCentral central;
        QVERIFY(node.connectHalvex(central));
    }
    QVERIFY(disconnected.wait(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(node.advertising(), WAIT_MS);
    QCOMPARE(errors.count(), 0);
    WireCentral again;
    // Kept for later instead of checked here, because a failed QVERIFY returns at once and would
    // leave the child unreaped.
    const bool reconnected = node.connectHalvex(again);

    ::close(gate[1]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(reconnected);
}

void TestSimRadio::childProcessesDoNotKeepTheAddress()
{
    // Outside the node, because a SimNode deletes its own temporary directory and the next node
    // has to find what this one left.
    QTemporaryDir root;
    const QString directory = root.filePath("radio");
    auto node = std::make_unique<SimNode>(directory);
    QVERIFY(node->start());
    // A program that the node started, as it starts brltty or a script, and
    // that runs on after the node is gone: cat, until its input ends.
    int input[2];
    QCOMPARE(::pipe(input), 0);
    // Until its exec the child holds a copy of every descriptor; this pipe,
    // closed on exec, tells when that is over.
    int exec[2];
    // The flag closes both ends when the child becomes another program. The plain pipe above has
    // no such flag, as its reading end is to serve as that program's input.
    QCOMPARE(::pipe2(exec, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // Descriptor 0 made by dup2() stays open across exec. The child closes the writing end of its
    // input, or cat would keep itself waiting. If exec fails the child ends with 127, which the
    // check of the status catches.
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        ::close(exec[0]);
        ::execlp("cat", "cat", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(exec[1]);
    char none;
    // A read of zero bytes means that no writing end is left: the parent has closed its own and
    // the exec has closed the child's. From here on the child holds what a started program would
    // hold.
    QCOMPARE(::read(exec[0], &none, 1), ssize_t(0));
    ::close(exec[0]);
    node.reset();

    SimNode next(directory);
    // The child is still running at this point, as its input is open. The result is checked only
    // after the child has been ended and reaped.
    const bool advertising = next.start();
    ::close(input[1]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Ending with 0 shows that cat did run. With 127 there would have been no program to test
    // against, and a good start of the next node would prove nothing.
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY(advertising);
}

void TestSimRadio::advertisingFailures_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("reason");
    // The lock of the address is the one file that stays, once it was made.
    QTest::addColumn<QStringList>("left");

    // "file" is made as a plain file by the test, so no directory can be created below it.
    QTest::newRow("directory below a file") << "file/radio" << QByteArray(ADDRESS)
                                            << "the directory cannot be created" << QStringList();
    // Five groups instead of six, which is not an address; the next row has the right form but is
    // the null address. Both give the same reason.
    QTest::newRow("address not valid") << "radio" << QByteArray("02:00:00:00:00")
                                       << "no valid address (TESSARY_SIM_ADDRESS)" << QStringList();
    QTest::newRow("null address") << "radio" << QByteArray("00:00:00:00:00:00")
                                  << "no valid address (TESSARY_SIM_ADDRESS)" << QStringList();
    // A directory name of 120 characters is fine for the file system but too long for the path of
    // a Unix socket. The lock is already made when listening fails, so this row expects it to be
    // left.
    QTest::newRow("socket path too long")
        << QString(120, 'd') << QByteArray(ADDRESS) << "QLocalServer::listen: Name error"
        << QStringList{"02:00:00:00:00:0A.lock"};
}

void TestSimRadio::advertisingFailures()
{
    QFETCH(QString, directory);
    QFETCH(QByteArray, address);
    QFETCH(QString, reason);
    QFETCH(QStringList, left);
    QTemporaryDir root;
    QFile file(root.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    SimNode node(root.filePath(directory), address);
    QSignalSpy errors(&node.peripheral, &P::gattError);
    // The reasons contain brackets and dots, so they are escaped. The anchors make sure that
    // nothing else follows the reason.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Simulated radio: cannot advertise .*: " +
                                            QRegularExpression::escape(reason) + "$"));
    QTest::ignoreMessage(QtDebugMsg, "QLowEnergyController error: AdvertisingError");
    node.peripheral.startAdvertising(false);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(node.peripheral.controllerState(), QLowEnergyController::UnconnectedState);
    // Sockets are listed only with QDir::System, so without it a left-over socket would go unseen.
    // A directory that does not exist gives an empty list, which matches the rows that expect no
    // files.
    QCOMPARE(QDir(node.directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             left);
}

void TestSimRadio::filesRemoved_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("destroy");

    QTest::newRow("stop advertising") << false << false;
    QTest::newRow("destroy while advertising") << false << true;
    QTest::newRow("destroy while connected") << true << true;
}

void TestSimRadio::filesRemoved()
{
    QFETCH(bool, connected);
    QFETCH(bool, destroy);
    // On the heap so that the test can destroy the controller and then look at what remains.
    auto bench = std::make_unique<SimController>();
    // Copied, because the checks below still need the path when the bench is gone.
    const QString directory = bench->root.path();
    // Otherwise destroying the bench would delete the whole directory, and the files would be gone
    // whether or not the controller had removed them. The test deletes the directory itself at the
    // end.
    bench->root.setAutoRemove(false);
    bench->start();
    QVERIFY(QFile::exists(bench->path(".json")) && QFile::exists(bench->path(".sock")));
    QSignalSpy disconnected(&bench->controller, &VPeripheralController::disconnected);

    WireCentral central;
    if (connected)
        QVERIFY(central.connectTo(bench->path(".sock")));
    if (destroy) {
        bench.reset();
    } else {
        // Takes effect within the call, so the state and the files are checked without running the
        // event loop.
        bench->controller.stopAdvertising();
        QCOMPARE(bench->controller.state(), QLowEnergyController::UnconnectedState);
    }
    // The lock file stays; without a holder it claims nothing.
    QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"02:00:00:00:00:0A.lock"});
    if (connected)
        QVERIFY(central.waitClosed());
    // The signal is for a central that leaves. Stopping or destroying the controller does not
    // raise it, even with a central connected.
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(QDir(directory).removeRecursively());
}

QTEST_GUILESS_MAIN(TestSimRadio)
#include "tst_sim_radio.moc"

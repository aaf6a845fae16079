// The GATT client of the simulated radio against a node of that radio in this
// process, and against a node the test plays line by line on the socket.

#include "peripheral/v_halvex_peripheral.h"
#include "radio/sim/v_sim_central_controller.h"
#include "radio/sim/v_sim_peripheral_controller.h"
#include "radio/v_central_service.h"
#include "radio/v_peripheral_service.h"
#include "service_data.h"
#include "unix_socket.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using C = QLowEnergyController;
using S = QLowEnergyService;

namespace
{
// Upper limit for one wait. The waits end as soon as their condition holds, so a passing run does
// not spend these ten seconds; only a failing one does.
constexpr int WAIT_MS = 10000;
// Shared by the node and the client. Together with the radio directory it gives both sides the
// same socket path, so a client finds the node of its own bench.
const QBluetoothAddress ADDRESS(QStringLiteral("02:00:00:00:00:0B"));
// The 16-bit form stands for the full UUID 0000182a-0000-1000-8000-00805f9b34fb, which is how the
// scripted tests spell it on the wire.
const QBluetoothUuid NODE_SERVICE(quint16(0x182A));
const QBluetoothUuid OTHER_SERVICE(quint16(0x1234));
const QBluetoothUuid CONFIGURATION = VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID;
const QBluetoothUuid TELEMETRY = VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID;

// True once the signal came, whether before this call or within the wait.
bool arrived(QSignalSpy& spy)
{
    // The count is checked first because QSignalSpy::wait() reports only a signal that comes
    // during the wait. One recorded earlier would otherwise cost the whole timeout and then count
    // as missing.
    return !spy.isEmpty() || spy.wait(WAIT_MS);
}

// Telemetry can be subscribed to but not written, and configuration can be written but not read.
// writeRefusals() depends on the first to make the node refuse a write.
QLowEnergyServiceData nodeService()
{
    return primaryService(
        NODE_SERVICE,
        {characteristicData(TELEMETRY, QLowEnergyCharacteristic::Notify, {notificationsOff()}),
         characteristicData(CONFIGURATION, QLowEnergyCharacteristic::Write)});
}

// A node of the radio with the node's service and another one, and a client
// for it, in a radio directory of their own.
struct Bench {
    // Declared first because both controllers take its path while they are built. Destruction runs
    // the other way: client, node, then directory.
    QTemporaryDir root;
    // Held by pointer so that nodeEndsTheConnection() can destroy the node while the client lives
    // on.
    std::unique_ptr<VSimPeripheralController> node =
        std::make_unique<VSimPeripheralController>(root.path(), ADDRESS);
    // Used to spy on what reaches the node. The test that resets the node does not touch this
    // pointer.
    VPeripheralService* nodeSide = node->addService(nodeService());
    VSimCentralController central{root.path(), ADDRESS};

    // Kept apart from construction so that a test can add more services first, or leave the node
    // silent and have nothing to connect to.
    void advertise()
    {
        QLowEnergyAdvertisingData data;
        data.setLocalName(QStringLiteral("bench"));
        node->startAdvertising({}, data, data);
    }
};

// The client's service of the node, with its details discovered.
VCentralService* discoveredService(VSimCentralController& central, QObject* parent)
{
    // Each step needs the result of the one before: connection, service list, service object,
    // details. A null return means one of them failed or timed out. The callers here pass no
    // parent and put the result in a unique_ptr, so they own it.
    QSignalSpy connected(&central, &VCentralController::connected);
    central.connectToDevice();
    if (!connected.wait(WAIT_MS))
        return nullptr;
    // The spy is made before the request, so the signal cannot slip by between the two.
    QSignalSpy discovered(&central, &VCentralController::discoveryFinished);
    central.discoverServices();
    if (!discovered.wait(WAIT_MS))
        return nullptr;
    VCentralService* service = central.createServiceObject(NODE_SERVICE, parent);
    if (!service)
        return nullptr;
    service->discoverDetails();
    // Polled instead of counted by signal: hasCharacteristic() stays false until the details are
    // in, and turning true is just what the callers need.
    if (!QTest::qWaitFor([&] { return service->hasCharacteristic(CONFIGURATION); }, WAIT_MS))
        return nullptr;
    return service;
}

// A node the test plays itself: what the client sends arrives line by line,
// and the test answers whatever it likes.
struct ScriptedNode {
    // Built before the client, which takes its path. The client is declared last and so is
    // destroyed first, while the server and its connection still exist.
    QTemporaryDir root;
    QLocalServer server;
    // Belongs to the server, as QLocalServer makes its pending connections its children. It is
    // null until connectClient() has taken the connection.
    QLocalSocket* peer = nullptr;
    // Bytes read but not yet handed out. Two requests can arrive in one read, and the second has
    // to wait here for the next call of nextLine().
    QByteArray input;
    VSimCentralController central{root.path(), ADDRESS};

    // Listens, has the client connect, and takes the connection. The client
    // connects from the event loop, so this waits in it.
    bool connectClient()
    {
        // Made before any event loop runs, since the client may report its connection while the
        // test still waits for the server to see it.
        QSignalSpy connected(&central, &VCentralController::connected);
        // The server has to listen before the client starts, or the client would find no socket at
        // the path and fail.
        if (!server.listen(central.socketPath()))
            return false;
        central.connectToDevice();
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, WAIT_MS))
            return false;
        peer = server.nextPendingConnection();
        // The signal may already have come during the wait above, so a plain wait() could time out
        // on a good connection.
        return arrived(connected);
    }
    // The next line from the client; empty when none came.
    QByteArray nextLine()
    {
        // The condition is tried before any waiting, so a line left over from an earlier read is
        // returned at once.
        const bool arrived = QTest::qWaitFor(
            [this] {
                input += peer->readAll();
                return input.contains('\n');
            },
            WAIT_MS);
        // This is -1 when no full line came, which is why the result of the wait is checked before
        // the position is used.
        const int end = input.indexOf('\n');
        if (!arrived)
            return QByteArray();
        // With "a\nb\n" in the buffer, end is 1: the line is "a", and removing two bytes leaves
        // "b\n" for the next call.
        const QByteArray line = input.left(end);
        input.remove(0, end + 1);
        return line;
    }
    // The line end is added here, so callers pass the bare line, and a reply that is not JSON
    // still ends as a line.
    void send(const QByteArray& line) { peer->write(line + '\n'); }
};

} // namespace

class TestSimCentral : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void connectDiscoverWriteDisconnect();
    void writeRefusals_data();
    void writeRefusals();
    void refusedConnections_data();
    void refusedConnections();
    void nodeEndsTheConnection();
    void serviceOutlivesItsController();
    void requestLinesAndRepliesInOrder();
    void nodeBreakingTheProtocolIsDropped_data();
    void nodeBreakingTheProtocolIsDropped();
};

void TestSimCentral::initTestCase()
{
    // The spies store signal arguments as QVariant, which needs these enums known to the meta-type
    // system. Without that the value() calls in the tests could not get them back.
    qRegisterMetaType<C::Error>();
    qRegisterMetaType<S::ServiceState>();
    qRegisterMetaType<S::ServiceError>();
}

void TestSimCentral::connectDiscoverWriteDisconnect()
{
    Bench bench;
    // A second service, added after the first, lets the test check that the client lists services
    // in the node's order.
    bench.node->addService(primaryService(OTHER_SERVICE));
    bench.advertise();
    VSimCentralController& central = bench.central;

    QSignalSpy connected(&central, &VCentralController::connected);
    central.connectToDevice();
    // Reported from the event loop, as over the air.
    QCOMPARE(central.state(), C::ConnectingState);
    QCOMPARE(connected.count(), 0);
    QVERIFY(connected.wait(WAIT_MS));
    QCOMPARE(central.state(), C::ConnectedState);
    // Polled because node and client share one event loop but learn of the connection through
    // separate events, so the client's signal does not prove that the node has accepted.
    QTRY_COMPARE_WITH_TIMEOUT(bench.node->state(), C::ConnectedState, WAIT_MS);

    QSignalSpy discovered(&central, &VCentralController::discoveryFinished);
    central.discoverServices();
    QCOMPARE(central.state(), C::DiscoveringState);
    QVERIFY(discovered.wait(WAIT_MS));
    QCOMPARE(central.state(), C::DiscoveredState);
    QCOMPARE(central.services(), (QList<QBluetoothUuid>{NODE_SERVICE, OTHER_SERVICE}));
    QCOMPARE(central.remoteAddress(), ADDRESS);

    // A service the node does not have gives null, not an empty object, so a caller has to check
    // the result.
    QVERIFY(!central.createServiceObject(QBluetoothUuid(quint16(0x9999)), this));
    // No parent is given, so the unique_ptr is the sole owner.
    std::unique_ptr<VCentralService> service(central.createServiceObject(NODE_SERVICE, nullptr));
    QVERIFY(service);
    QCOMPARE(service->serviceUuid(), NODE_SERVICE);
    // Knowing the service is not enough: its characteristics stay hidden until discoverDetails()
    // has finished.
    QVERIFY(!service->hasCharacteristic(CONFIGURATION));
    QSignalSpy states(service.get(), &VCentralService::stateChanged);
    service->discoverDetails();
    // Both changes are awaited together, and the spy then shows their order: first discovering,
    // then discovered.
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, WAIT_MS);
    QCOMPARE(states.at(0).first().value<S::ServiceState>(), S::DiscoveringServices);
    QCOMPARE(states.at(1).first().value<S::ServiceState>(), S::ServiceDiscovered);
    QVERIFY(service->hasCharacteristic(CONFIGURATION));
    QVERIFY(service->hasCharacteristic(TELEMETRY));
    QVERIFY(!service->hasCharacteristic(QBluetoothUuid(quint16(0x2A19))));

    // The node has applied the write by the time the client hears of it.
    QSignalSpy applied(bench.nodeSide, &VPeripheralService::characteristicChanged);
    QSignalSpy written(service.get(), &VCentralService::characteristicWritten);
    // Starts at -1 so that a handler that did not run differs from one that ran before the node
    // had applied anything, which would leave 0.
    int appliedBeforeReply = -1;
    // The count is taken inside the signal itself. Read after the wait, it could include a change
    // that the node applied only after its reply, and the order would go unchecked.
    connect(service.get(), &VCentralService::characteristicWritten, this,
            [&] { appliedBeforeReply = applied.count(); });
    service->writeCharacteristic(CONFIGURATION, QByteArray::fromHex("0100"));
    QVERIFY(written.wait(WAIT_MS));
    QCOMPARE(appliedBeforeReply, 1);
    QCOMPARE(applied.first().at(0).value<QBluetoothUuid>(), CONFIGURATION);
    QCOMPARE(applied.first().at(1).toByteArray(), QByteArray::fromHex("0100"));
    QCOMPARE(written.first().at(0).value<QBluetoothUuid>(), CONFIGURATION);
    QCOMPARE(written.first().at(1).toByteArray(), QByteArray::fromHex("0100"));

    QSignalSpy disconnected(&central, &VCentralController::disconnected);
    QSignalSpy nodeDisconnected(bench.node.get(), &VPeripheralController::disconnected);
    central.disconnectFromDevice();
    // No event loop has run since the call, so the closing state and the invalid service are set
    // by disconnectFromDevice() itself. The disconnected signal follows later.
    QCOMPARE(central.state(), C::ClosingState);
    QCOMPARE(states.last().first().value<S::ServiceState>(), S::InvalidService);
    QVERIFY(disconnected.wait(WAIT_MS));
    QCOMPARE(central.state(), C::UnconnectedState);
    // The node may have noticed the closed socket during the wait for the client's own signal,
    // hence arrived().
    QVERIFY(arrived(nodeDisconnected));

    // Nothing goes to a node that is no longer there.
    QSignalSpy errors(service.get(), &VCentralService::error);
    // The service object is still valid to call after the disconnection. It reports the error
    // within the call, so the count is checked without waiting.
    service->writeCharacteristic(CONFIGURATION, QByteArray::fromHex("01"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<S::ServiceError>(), S::OperationError);
}

void TestSimCentral::writeRefusals_data()
{
    QTest::addColumn<QBluetoothUuid>("characteristic");
    QTest::addColumn<S::ServiceError>("error");

    // The node refuses the first; the second never leaves the client.
    QTest::newRow("not writable") << TELEMETRY << S::CharacteristicWriteError;
    QTest::newRow("not in the service") << QBluetoothUuid(quint16(0x2A19)) << S::OperationError;
}

void TestSimCentral::writeRefusals()
{
    QFETCH(QBluetoothUuid, characteristic);
    QFETCH(S::ServiceError, error);

    Bench bench;
    bench.advertise();
    // Declared after the bench, so the service is destroyed before the controller it came from.
    std::unique_ptr<VCentralService> service(discoveredService(bench.central, nullptr));
    QVERIFY(service);
    QSignalSpy errors(service.get(), &VCentralService::error);
    QSignalSpy written(service.get(), &VCentralService::characteristicWritten);
    QSignalSpy applied(bench.nodeSide, &VPeripheralService::characteristicChanged);
    service->writeCharacteristic(characteristic, QByteArray::fromHex("01"));
    // The two rows differ in timing: an unknown characteristic fails inside writeCharacteristic(),
    // while the node's refusal comes back through the event loop. arrived() covers both.
    QVERIFY(arrived(errors));
    QCOMPARE(errors.first().first().value<S::ServiceError>(), error);
    QCOMPARE(written.count(), 0);
    QCOMPARE(applied.count(), 0);

    // The connection goes on: the next write reaches the node, so a refused
    // write left nothing waiting for a reply out of turn.
    service->writeCharacteristic(CONFIGURATION, QByteArray::fromHex("01"));
    QVERIFY(written.wait(WAIT_MS));
    QCOMPARE(applied.count(), 1);
    // Still the one error from the refused write, so the second write succeeded without adding
    // another.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(bench.central.state(), C::DiscoveredState);
}

void TestSimCentral::refusedConnections_data()
{
    // Names the situation to set up. "none" needs no code, because a bench that does not advertise
    // has no socket to connect to.
    QTest::addColumn<QString>("node");
    QTest::newRow("no node") << "none";
    QTest::newRow("busy with another central") << "busy";
    QTest::newRow("socket of a node that died") << "stale";
}

void TestSimCentral::refusedConnections()
{
    QFETCH(QString, node);

    Bench bench;
    QLocalSocket otherCentral;
    if (node == "busy") {
        bench.advertise();
        otherCentral.connectToServer(bench.central.socketPath());
        // The node must have taken the other central before the client tries. Until then its
        // socket still listens and the client could connect to it too.
        QTRY_COMPARE_WITH_TIMEOUT(bench.node->state(), C::ConnectedState, WAIT_MS);
    } else if (node == "stale") {
        // The bench's node is not advertising here, so the path is free for a socket file that
        // nobody listens on.
        QVERIFY(leaveStaleSocket(bench.central.socketPath()));
    }

    VSimCentralController& central = bench.central;
    QSignalSpy errors(&central, &VCentralController::error);
    QSignalSpy connected(&central, &VCentralController::connected);
    QSignalSpy disconnected(&central, &VCentralController::disconnected);
    // Starts as a state that is not the expected one, so the comparison below also fails when the
    // handler never ran.
    C::ControllerState stateAtError = C::UnconnectedState;
    connect(&central, &VCentralController::error, this, [&] { stateAtError = central.state(); });
    central.connectToDevice();
    // Even with no socket to be found, connectToDevice() does not report the failure from within
    // the call, so a caller can still connect its handlers afterwards.
    QCOMPARE(errors.count(), 0);
    QVERIFY(errors.wait(WAIT_MS));
    QCOMPARE(errors.first().first().value<C::Error>(), C::ConnectionError);
    // As with Qt's BlueZ controller: the error while still connecting, then
    // back to unconnected without a disconnection.
    QCOMPARE(stateAtError, C::ConnectingState);
    QCOMPARE(central.state(), C::UnconnectedState);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(errors.count(), 1);
}

void TestSimCentral::nodeEndsTheConnection()
{
    Bench bench;
    bench.advertise();
    std::unique_ptr<VCentralService> service(discoveredService(bench.central, nullptr));
    QVERIFY(service);
    QSignalSpy disconnected(&bench.central, &VCentralController::disconnected);
    QSignalSpy errors(&bench.central, &VCentralController::error);
    QSignalSpy states(service.get(), &VCentralService::stateChanged);
    // Destroys the node alone. The client gets no farewell call and has to notice the end through
    // its socket.
    bench.node.reset();
    QVERIFY(disconnected.wait(WAIT_MS));
    QCOMPARE(bench.central.state(), C::UnconnectedState);
    // A node that goes away is an ordinary disconnection and not an error, unlike a node that
    // breaks the protocol. The service goes straight to invalid, in one change.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.first().first().value<S::ServiceState>(), S::InvalidService);
}

// A service parented elsewhere may outlive its controller; it then refuses
// every operation, as Qt's own services do.
void TestSimCentral::serviceOutlivesItsController()
{
    Bench bench;
    bench.advertise();
    // A client of its own instead of the bench's, so that it can be destroyed while the node stays
    // to observe.
    auto central = std::make_unique<VSimCentralController>(bench.root.path(), ADDRESS);
    std::unique_ptr<VCentralService> service(discoveredService(*central, nullptr));
    QVERIFY(service);
    QSignalSpy errors(service.get(), &VCentralService::error);
    QSignalSpy applied(bench.nodeSide, &VPeripheralService::characteristicChanged);
    central.reset();

    // The service forgets its characteristics along with the controller, though its UUID, checked
    // below, stays readable.
    QVERIFY(!service->hasCharacteristic(CONFIGURATION));
    service->writeCharacteristic(CONFIGURATION, QByteArray::fromHex("01"));
    service->discoverDetails();
    // One error for each of the two calls, both reported at once, since no event loop has run in
    // between.
    QCOMPARE(errors.count(), 2);
    for (const QList<QVariant>& error : errors)
        QCOMPARE(error.first().value<S::ServiceError>(), S::OperationError);
    QCOMPARE(service->serviceUuid(), NODE_SERVICE);
    // Once the node has seen the connection end, a write sent before that would have been applied
    // too. The check that nothing was applied therefore comes last.
    QTRY_COMPARE_WITH_TIMEOUT(bench.node->state(), C::UnconnectedState, WAIT_MS);
    QCOMPARE(applied.count(), 0);
}

void TestSimCentral::requestLinesAndRepliesInOrder()
{
    ScriptedNode node;
    QVERIFY(node.connectClient());
    VSimCentralController& central = node.central;

    QSignalSpy discovered(&central, &VCentralController::discoveryFinished);
    central.discoverServices();
    // The line is compared byte for byte: ids start at 1, and the keys come in a fixed order
    // without spaces.
    QCOMPARE(node.nextLine(), QByteArray(R"({"id":1,"op":"services"})"));
    // A notification is no reply; the client waits on for the one it asked.
    node.send(R"({"op":"notify","service":"0000182a-0000-1000-8000-00805f9b34fb",)"
              R"("char":"00000002-0000-1000-8000-00805f9b34fb","value":"00"})");
    // The raw string pieces join into a single line, as the protocol ends a message at the first
    // line break.
    node.send(R"({"id":1,"op":"services","services":[)"
              R"({"uuid":"0000182a-0000-1000-8000-00805f9b34fb","characteristics":[)"
              R"({"uuid":"00000001-0000-1000-8000-00805f9b34fb","properties":["write"],)"
              R"("descriptors":[]},)"
              R"({"uuid":"00000002-0000-1000-8000-00805f9b34fb","properties":["notify"],)"
              R"("descriptors":["00002902-0000-1000-8000-00805f9b34fb"]}]},)"
              R"({"uuid":"00001234-0000-1000-8000-00805f9b34fb","characteristics":[]}]})");
    QVERIFY(discovered.wait(WAIT_MS));
    QCOMPARE(central.services(), (QList<QBluetoothUuid>{NODE_SERVICE, OTHER_SERVICE}));

    std::unique_ptr<VCentralService> service(central.createServiceObject(NODE_SERVICE, nullptr));
    QVERIFY(service);
    // No request goes out for this: the next line the node receives is a write with id 2. The
    // details come from the services reply that the client already has.
    service->discoverDetails();
    QTRY_VERIFY_WITH_TIMEOUT(service->hasCharacteristic(TELEMETRY), WAIT_MS);
    QSignalSpy written(service.get(), &VCentralService::characteristicWritten);
    QSignalSpy errors(service.get(), &VCentralService::error);
    // Both writes are sent without waiting for a reply. The node reads the two lines before it
    // answers either, so a client that held back the second would fail here.
    service->writeCharacteristic(CONFIGURATION, QByteArray::fromHex("0100ff"));
    service->writeCharacteristic(CONFIGURATION, QByteArray::fromHex("02"));
    QCOMPARE(node.nextLine(), QByteArray(R"({"id":2,"op":"write",)"
                                         R"("service":"0000182a-0000-1000-8000-00805f9b34fb",)"
                                         R"("char":"00000001-0000-1000-8000-00805f9b34fb",)"
                                         R"("value":"0100ff"})"));
    QCOMPARE(node.nextLine(), QByteArray(R"({"id":3,"op":"write",)"
                                         R"("service":"0000182a-0000-1000-8000-00805f9b34fb",)"
                                         R"("char":"00000001-0000-1000-8000-00805f9b34fb",)"
                                         R"("value":"02"})"));
    node.send(R"({"id":2,"op":"ok"})");
    node.send(R"({"id":3,"op":"error","error":"busy"})");
    // Replies are handled in order, so when the error for id 3 is in, the success for id 2 has
    // been reported as well and can be counted without a wait.
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, WAIT_MS);
    QCOMPARE(errors.first().first().value<S::ServiceError>(), S::CharacteristicWriteError);
    QCOMPARE(written.count(), 1);
    // The reply with id 2 carries no value, so the client must have kept the written bytes to
    // report them here.
    QCOMPARE(written.first().at(1).toByteArray(), QByteArray::fromHex("0100ff"));
    QCOMPARE(central.state(), C::DiscoveredState);
}

void TestSimCentral::nodeBreakingTheProtocolIsDropped_data()
{
    // Sent as the answer to a services request with id 1. Rows that do not test the id or the
    // operation keep these right, so that another part of the reply is what fails.
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("not JSON") << QByteArray("services, please wait");
    QTest::newRow("not an object") << QByteArray(R"([{"id":1,"op":"services"}])");
    QTest::newRow("another id") << QByteArray(R"({"id":2,"op":"services","services":[]})");
    QTest::newRow("no id") << QByteArray(R"({"op":"services","services":[]})");
    // A node uses a null id when it could not read the id of a request, so this answer matches no
    // request of the client.
    QTest::newRow("error with a null id") << QByteArray(R"({"id":null,"op":"error","error":"?"})");
    // Well-formed and with the right id, yet fatal: without the service list the client cannot go
    // on, whereas a refused write leaves the connection up.
    QTest::newRow("services refused") << QByteArray(R"({"id":1,"op":"error","error":"no"})");
    QTest::newRow("another kind of reply") << QByteArray(R"({"id":1,"op":"ok"})");
    QTest::newRow("a value never asked for") << QByteArray(R"({"id":1,"op":"value","value":""})");
    QTest::newRow("services not a list") << QByteArray(R"({"id":1,"op":"services"})");
    // Braces are the form that QUuid::toString() gives by default; the wire form has none.
    QTest::newRow("service UUID in braces") << QByteArray(
        R"({"id":1,"op":"services","services":[)"
        R"({"uuid":"{0000182a-0000-1000-8000-00805f9b34fb}","characteristics":[]}]})");
    QTest::newRow("unknown property")
        << QByteArray(R"({"id":1,"op":"services","services":[)"
                      R"({"uuid":"0000182a-0000-1000-8000-00805f9b34fb","characteristics":[)"
                      R"({"uuid":"00000001-0000-1000-8000-00805f9b34fb","properties":["fly"],)"
                      R"("descriptors":[]}]}]})");
    QTest::newRow("descriptor not a UUID")
        << QByteArray(R"({"id":1,"op":"services","services":[)"
                      R"({"uuid":"0000182a-0000-1000-8000-00805f9b34fb","characteristics":[)"
                      R"({"uuid":"00000001-0000-1000-8000-00805f9b34fb","properties":["write"],)"
                      R"("descriptors":[2902]}]}]})");
}

void TestSimCentral::nodeBreakingTheProtocolIsDropped()
{
    QFETCH(QByteArray, reply);

    ScriptedNode node;
    QVERIFY(node.connectClient());
    VSimCentralController& central = node.central;
    QSignalSpy errors(&central, &VCentralController::error);
    QSignalSpy disconnected(&central, &VCentralController::disconnected);
    QSignalSpy discovered(&central, &VCentralController::discoveryFinished);
    central.discoverServices();
    // Reading the request first makes sure the reply comes while the client is waiting for it, so
    // the content of the reply is what gets it dropped.
    QCOMPARE(node.nextLine(), QByteArray(R"({"id":1,"op":"services"})"));
    node.send(reply);
    // The connection had been made, so the client reports a disconnection besides the error. A
    // refused connection gives the error alone.
    QVERIFY(disconnected.wait(WAIT_MS));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<C::Error>(), C::UnknownError);
    QCOMPARE(discovered.count(), 0);
    QCOMPARE(central.state(), C::UnconnectedState);
    // No service list is left over from the failed discovery.
    QVERIFY(central.services().isEmpty());
    // The node sees the client go.
    QTRY_COMPARE_WITH_TIMEOUT(node.peer->state(), QLocalSocket::UnconnectedState, WAIT_MS);
}

// A QCoreApplication is enough: it provides the event loop that sockets and signal waits need,
// without a display.
QTEST_GUILESS_MAIN(TestSimCentral)
#include "tst_sim_central.moc"

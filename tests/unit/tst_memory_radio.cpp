#include "radio/v_peripheral_service.h"
#include "service_data.h"
#include "v_memory_central.h"
#include "v_memory_peripheral_controller.h"

#include <QtTest>

namespace
{
const QBluetoothUuid SERVICE(quint16(0x1800));
const QBluetoothUuid NOTIFY(quint16(0x2a01));
const QBluetoothUuid WRITE(quint16(0x2a02));
const QBluetoothUuid READ(quint16(0x2a03));
// Writing this standard descriptor is how a central turns notifications on and off.
const QBluetoothUuid CCCD(QBluetoothUuid::ClientCharacteristicConfiguration);
const QBluetoothUuid LOCKED(quint16(0x2901));

QLowEnergyServiceData serviceData()
{
    // A descriptor that exists but permits neither reading nor writing, so that a refusal for lack
    // of permission can be told from one for an unknown descriptor.
    QLowEnergyDescriptorData locked(LOCKED, "x");
    locked.setReadPermissions(false);
    locked.setWritePermissions(false);
    using C = QLowEnergyCharacteristic;
    // Each characteristic has a single property, which makes every other operation on it a refusal
    // to test. Only the notifying one carries the subscription descriptor, and only the readable
    // one starts with a value.
    return primaryService(SERVICE, {characteristicData(NOTIFY, C::Notify, {notificationsOff()}),
                                    characteristicData(WRITE, C::Write, {locked}),
                                    characteristicData(READ, C::Read, {}, "initial")});
}
} // namespace

// The in-memory radio must refuse what a real peripheral refuses, or the
// node's tests would pass against a central that cannot exist.
class TestMemoryRadio : public QObject
{
    Q_OBJECT
private slots:
    void connectsOnlyWhileAdvertising();
    void refusals_data();
    void refusals();
    void notificationsFollowSubscription();
    void writesReachTheNodeAfterTheyAreStored();
    void disconnectReportsToTheNode();
    void serviceOutlivesItsController();
};

void TestMemoryRadio::connectsOnlyWhileAdvertising()
{
    VMemoryPeripheralController controller;
    controller.addService(serviceData());
    VMemoryCentral first;
    VMemoryCentral second;
    // The service exists already, so it is the missing advertising alone that refuses this
    // connection.
    QVERIFY(!first.connectTo(&controller));
    controller.startAdvertising({}, {}, {});
    QVERIFY(first.connectTo(&controller));
    QCOMPARE(controller.state(), QLowEnergyController::ConnectedState);
    // The first central still holds the connection, and the controller accepts one at a time.
    QVERIFY(!second.connectTo(&controller));
    QCOMPARE(first.read(READ), QByteArray("initial"));
}

void TestMemoryRadio::refusals_data()
{
    QTest::addColumn<QString>("operation");
    // Rows for a whole characteristic leave the descriptor column null, and the test does not use
    // it for them.
    QTest::addColumn<QBluetoothUuid>("characteristic");
    QTest::addColumn<QBluetoothUuid>("descriptor");

    QTest::newRow("read notify-only") << "read" << NOTIFY << QBluetoothUuid();
    QTest::newRow("read write-only") << "read" << WRITE << QBluetoothUuid();
    QTest::newRow("read unknown") << "read" << QBluetoothUuid(quint16(0x9999)) << QBluetoothUuid();
    QTest::newRow("write read-only") << "write" << READ << QBluetoothUuid();
    QTest::newRow("write notify-only") << "write" << NOTIFY << QBluetoothUuid();
    QTest::newRow("write unknown")
        << "write" << QBluetoothUuid(quint16(0x9999)) << QBluetoothUuid();
    QTest::newRow("read locked descriptor") << "readDescriptor" << WRITE << LOCKED;
    QTest::newRow("write locked descriptor") << "writeDescriptor" << WRITE << LOCKED;
    // The characteristic is known here but has no such descriptor, which must fail just as an
    // unknown characteristic does.
    QTest::newRow("unknown descriptor") << "writeDescriptor" << READ << CCCD;
}

void TestMemoryRadio::refusals()
{
    QFETCH(QString, operation);
    QFETCH(QBluetoothUuid, characteristic);
    QFETCH(QBluetoothUuid, descriptor);
    VMemoryPeripheralController controller;
    VPeripheralService* service = controller.addService(serviceData());
    // Both spies watch the node's side: a refused operation must not reach the service as a
    // signal.
    QSignalSpy written(service, &VPeripheralService::characteristicChanged);
    QSignalSpy descriptorWritten(service, &VPeripheralService::descriptorWritten);
    controller.startAdvertising({}, {}, {});
    VMemoryCentral central;
    QVERIFY(central.connectTo(&controller));

    QString error;
    // A read gives back bytes, and an empty result could also be a legal value, so the error text
    // has to show the refusal. Writes report it in their return value as well.
    if (operation == "read")
        central.read(characteristic, &error);
    else if (operation == "write")
        QVERIFY(!central.write(characteristic, "v", &error));
    else if (operation == "readDescriptor")
        central.readDescriptor(characteristic, descriptor, &error);
    else
        QVERIFY(!central.writeDescriptor(characteristic, descriptor, "v", &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(written.count(), 0);
    QCOMPARE(descriptorWritten.count(), 0);
}

void TestMemoryRadio::notificationsFollowSubscription()
{
    VMemoryPeripheralController controller;
    VPeripheralService* service = controller.addService(serviceData());
    controller.startAdvertising({}, {}, {});
    VMemoryCentral central;
    QVERIFY(central.connectTo(&controller));

    // The central is connected but not yet subscribed, so this value must not arrive.
    service->writeCharacteristic(NOTIFY, "before");
    QVERIFY(central.notifications().isEmpty());
    QVERIFY(central.subscribe(NOTIFY));
    service->writeCharacteristic(NOTIFY, "one");
    service->writeCharacteristic(NOTIFY, "two");
    QCOMPARE(central.notificationsOf(NOTIFY), (QList<QByteArray>{"one", "two"}));
    QVERIFY(central.subscribe(NOTIFY, false));
    service->writeCharacteristic(NOTIFY, "after");
    // Still the two values from before: unsubscribing stops delivery and leaves the collected list
    // alone.
    QCOMPARE(central.notificationsOf(NOTIFY).size(), 2);

    // A new connection starts unsubscribed.
    QVERIFY(central.subscribe(NOTIFY));
    central.disconnectFromPeripheral();
    // The earlier advertising ended in a connection, so it has to be started again before the
    // central can return.
    controller.startAdvertising({}, {}, {});
    QVERIFY(central.connectTo(&controller));
    // The two zero bytes are built by length, because a literal of zeros would end at its first
    // byte and compare as empty.
    QCOMPARE(central.readDescriptor(NOTIFY, CCCD), QByteArray(2, '\0'));
    service->writeCharacteristic(NOTIFY, "unseen");
    // The central was subscribed when it disconnected, yet "unseen" does not arrive. The two old
    // entries outlast the reconnection.
    QCOMPARE(central.notificationsOf(NOTIFY).size(), 2);
}

void TestMemoryRadio::writesReachTheNodeAfterTheyAreStored()
{
    VMemoryPeripheralController controller;
    VPeripheralService* service = controller.addService(serviceData());
    controller.startAdvertising({}, {}, {});
    VMemoryCentral central;
    QVERIFY(central.connectTo(&controller));

    QByteArray seen;
    connect(service, &VPeripheralService::characteristicChanged, this,
            [&](const QBluetoothUuid& c, const QByteArray& value) {
                QCOMPARE(c, WRITE);
                // Reading the stored value inside the slot shows the order: had the signal come
                // before the store, the part ahead of the slash would be the old, empty value.
                seen = service->characteristicValue(c) + "/" + value;
            });
    QVERIFY(central.write(WRITE, "abc"));
    // The comparison directly after the write also requires the slot to have run within that call,
    // without an event loop.
    QCOMPARE(seen, QByteArray("abc/abc"));

    QByteArray descriptorSeen;
    connect(service, &VPeripheralService::descriptorWritten, this,
            [&](const QBluetoothUuid& c, const QBluetoothUuid& d, const QByteArray& value) {
                descriptorSeen = service->descriptorValue(c, d).toHex() + "/" + value.toHex();
            });
    QVERIFY(central.subscribe(NOTIFY));
    // Subscribing is itself a descriptor write of 01 00, low byte first, and is stored before it
    // is reported. Hex keeps the zero byte visible in the comparison.
    QCOMPARE(descriptorSeen, QByteArray("0100/0100"));
}

void TestMemoryRadio::disconnectReportsToTheNode()
{
    VMemoryPeripheralController controller;
    controller.addService(serviceData());
    controller.startAdvertising({}, {}, {});
    // The spies start after advertising, so that its state change is not among those counted
    // below.
    QSignalSpy disconnected(&controller, &VPeripheralController::disconnected);
    QSignalSpy states(&controller, &VPeripheralController::stateChanged);
    {
        // The inner scope destroys the central while the controller lives on; its destructor must
        // disconnect without being asked.
        VMemoryCentral central;
        QVERIFY(central.connectTo(&controller));
    }
    QCOMPARE(disconnected.count(), 1);
    // One change to connected and one back to unconnected, the second being at index 1.
    QCOMPARE(states.count(), 2);
    QCOMPARE(states[1][0].value<QLowEnergyController::ControllerState>(),
             QLowEnergyController::UnconnectedState);
}

// A service parented elsewhere may outlive its controller; it then does
// nothing and knows no values.
void TestMemoryRadio::serviceOutlivesItsController()
{
    // Owns the service in place of the controller and deletes it when the test returns.
    QObject owner;
    auto* controller = new VMemoryPeripheralController;
    VPeripheralService* service = controller->addService(serviceData(), &owner);
    // Storing a value needs neither advertising nor a connection.
    service->writeCharacteristic(READ, "kept");
    QCOMPARE(service->characteristicValue(READ), QByteArray("kept"));
    delete controller;

    service->writeCharacteristic(READ, "lost");
    service->writeDescriptor(NOTIFY, CCCD, QByteArray::fromHex("0100"));
    // The value "kept" is gone too, so the values live in the controller and not in the service.
    // The identifier compared below stays with the service.
    QCOMPARE(service->characteristicValue(READ), QByteArray());
    QCOMPARE(service->descriptorValue(NOTIFY, CCCD), QByteArray());
    QCOMPARE(service->serviceUuid(), SERVICE);
}

QTEST_GUILESS_MAIN(TestMemoryRadio)
#include "tst_memory_radio.moc"

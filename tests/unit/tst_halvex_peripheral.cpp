/*
 * Runs a Bluetooth peripheral against an in-memory radio and central, so the whole GATT
 * conversation happens inside one process. A test drives one end, through the node's setters or
 * the central's writes and subscriptions, then checks the other end: notified records, readable
 * values, emitted signals or recorded handler calls. A central counts as a connected Halvex once
 * it writes the telemetry characteristic's CCCD; a bare link is not enough, and many cases turn on
 * that difference. A disconnect discards the controller, so tests fetch the controller again after
 * one. Time-dependent cases set the peripheral's clock field instead of waiting.
 */
#include "expected_gatt_layout.h"
#include "message_log.h"
#include "test_peripheral.h"

#include <QLowEnergyCharacteristic>

using P = VHalvexPeripheral;

namespace
{
// Descriptor by which a central turns on notifications (0100) or indications (0200), as a
// little-endian 16-bit value. Tests write it directly when they need other values, such as an
// empty or one-byte one.
const QBluetoothUuid CCCD(QBluetoothUuid::ClientCharacteristicConfiguration);
} // namespace

// Qt Test runs the private slots as test functions, and a slot named with the suffix _data
// supplies the rows for the function it is named after, which then runs once per row. The tests
// build their own radio and peripheral as locals, so none depends on state left by another. A
// failed QVERIFY or QCOMPARE returns from the function at once, so later steps can rely on earlier
// checks.
class TestHalvexPeripheral : public QObject
{
    Q_OBJECT
private slots:
    void serviceLayout();
    void advertisingData();
    void nothingOnAirBeforeStart();
    void serviceOnlyStaysInvisible();

    void telemetryRecord();
    void telemetrySettersNotifyOnChangeOnly();
    void telemetryBeforeServiceIsKept();
    void localAlarmBitInExactlyOneRecord();
    void localAlarmRefusedWithoutHalvex_data();
    void localAlarmRefusedWithoutHalvex();

    void configurationDispatch_data();
    void configurationDispatch();
    void roleCannotReplaceBaseHandler();

    void updateRecord_data();
    void updateRecord();
    void updateStatusWhileDisconnectedWaitsForSubscription();
    void updateStatusWhileConnectedSendsVersionsAndMessage();

    void telemetrySubscriptionConnectsOnce();
    void monitoringSubscriptions_data();
    void monitoringSubscriptions();
    void textSubscriptionSendsPendingUpdateMessage();
    void otherDescriptorsReachTheRole();

    void disconnectWindow_data();
    void disconnectWindow();
    void disconnectRebuildsAndAdvertisesAgain();
    void adapterKeptAcrossRebuilds();
    void adapterThatStaysAwayEndsTheNode();
    void controllerErrors_data();
    void controllerErrors();
    void restartAdvertising();
    void restartRefusedWhileConnected();

    void writesOfAnyLength();
};

void TestHalvexPeripheral::serviceLayout()
{
    PeripheralBench bench;
    QVERIFY(bench.central.connectTo(bench.controller()));
    const QVector<VGattDatabase::Service> services = bench.central.services();
    QCOMPARE(services.size(), 1);
    QCOMPARE(services[0].uuid, uuid("0000182a-0000-1000-8000-00805f9b34fb"));

    compareLayout(services[0].characteristics, expectedBaseLayout());
}

void TestHalvexPeripheral::advertisingData()
{
    // The bench is already advertising when its constructor returns, which is why the controller
    // can be inspected without a start call.
    PeripheralBench bench;
    const VMemoryPeripheralController* controller = bench.controller();
    QCOMPARE(controller->state(), QLowEnergyController::AdvertisingState);
    const QLowEnergyAdvertisingData data = controller->advertisingData();
    QCOMPARE(data.localName(), QStringLiteral("test-node-7"));
    // The 16-bit form 0x182A expands over the Bluetooth base UUID to the 0000182a-... value that
    // serviceLayout() expects, so the advertised service and the served one are the same.
    QCOMPARE(data.services(), QList<QBluetoothUuid>{QBluetoothUuid(quint16(0x182A))});
    QVERIFY(data.includePowerLevel());
    QCOMPARE(data.discoverability(), QLowEnergyAdvertisingData::DiscoverabilityGeneral);
    // Both packets carry identical data, so a scanner that reads just one of them still sees the
    // name and the service.
    QVERIFY(controller->scanResponseData() == data);
}

void TestHalvexPeripheral::nothingOnAirBeforeStart()
{
    VMemoryRadio radio;
    TestPeripheral peripheral;
    QCOMPARE(radio.peripheralsCreated(), 0);
    QCOMPARE(peripheral.controllerState(), QLowEnergyController::UnconnectedState);
    // Asks for a notification while there is no service to write to. The setter has to cope with
    // that, and the characteristic still reads back as empty afterwards.
    peripheral.setPowerLevel(40, true);
    QCOMPARE(peripheral.characteristicValue(P::TELEMETRY_CHARACTERISTIC_UUID), QByteArray());
}

void TestHalvexPeripheral::serviceOnlyStaysInvisible()
{
    VMemoryRadio radio;
    TestPeripheral peripheral;
    VMemoryCentral central;
    // With true the service is built but not advertised: the controller exists with its database,
    // stays in the unconnected state and refuses a central.
    peripheral.startAdvertising(true);
    QVERIFY(radio.peripheral());
    QCOMPARE(radio.peripheral()->database().services().size(), 1);
    QCOMPARE(radio.peripheral()->state(), QLowEnergyController::UnconnectedState);
    QVERIFY(!central.connectTo(radio.peripheral()));

    // A full start after a service-only one builds a second controller instead of reusing the
    // first, hence the count of 2. radio.peripheral() is asked again below because it now returns
    // the new one.
    peripheral.startAdvertising(false);
    PeripheralBench::settle();
    QCOMPARE(radio.peripheralsCreated(), 2);
    QCOMPARE(radio.peripheral()->state(), QLowEnergyController::AdvertisingState);
    QVERIFY(central.connectTo(radio.peripheral()));
}

// Pins the 20-byte telemetry layout, first with the defaults and then with the fields set. A
// reader at the other end decodes by position, so moving a byte breaks it.
void TestHalvexPeripheral::telemetryRecord()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    // No setter has run yet, so this shows the defaults: 0xff for power level and for minimum free
    // space, and zero elsewhere.
    bench.peripheral.updateTelemetry();
    QCOMPARE(bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).last(),
             hex("ff0000ff0000000000000000000000000000000000").left(20));

    bench.peripheral.roleByte = 0x5A;
    bench.peripheral.setPowerLevel(87, true);
    bench.peripheral.setSendingLogs(true, true);
    bench.peripheral.setMinFreeSpace(15, true);
    bench.peripheral.setWiFiIpAddress(0xC0A8010A, true); // 192.168.1.10
    bench.peripheral.setBrailleConnectedViaUsb(true, true);
    // Byte by byte: 57 is power level 87, 01 is sending logs, 00 is the alarm byte, 0f is 15 for
    // free space, 0a01a8c0 is the address 0xC0A8010A with its low byte first, 01 is Braille over
    // USB, then ten zero bytes and the role's 5a in the last position.
    const QByteArray expected = hex("5701000f0a01a8c001000000000000000000005a");
    QCOMPARE(bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).last(), expected);
    // The central gets nothing from a read, as this record travels by notification, while the
    // node's own copy of the value holds the full record.
    QCOMPARE(bench.central.read(P::TELEMETRY_CHARACTERISTIC_UUID, nullptr), QByteArray());
    QCOMPARE(bench.peripheral.characteristicValue(P::TELEMETRY_CHARACTERISTIC_UUID), expected);
}

void TestHalvexPeripheral::telemetrySettersNotifyOnChangeOnly()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    QSignalSpy changed(&bench.peripheral, &P::telemetryChanged);

    // These calls pass the default values, so nothing changes and nothing is sent even though the
    // second argument asks for a notification.
    bench.peripheral.setPowerLevel(0xFF, true);
    bench.peripheral.setMinFreeSpace(0xFF, true);
    bench.peripheral.setSendingLogs(false, true);
    bench.peripheral.setWiFiIpAddress(0, true);
    bench.peripheral.setBrailleConnectedViaUsb(false, true);
    QCOMPARE(changed.count(), 0);
    QVERIFY(bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).isEmpty());

    // With false the new value is stored silently. Repeating 50 with true then sends nothing
    // either, because the stored value already matches.
    bench.peripheral.setPowerLevel(50, false);
    QCOMPARE(changed.count(), 0);
    bench.peripheral.setPowerLevel(50, true);
    QCOMPARE(changed.count(), 0);
    // The first real change with notification requested sends the whole record, so it also
    // delivers the power level stored silently before: 32 is 50 and 14 is 20.
    bench.peripheral.setMinFreeSpace(20, true);
    QCOMPARE(changed.count(), 1);
    const QList<QByteArray> records =
        bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].left(4), hex("32000014"));
}

// Values set before the service exists must survive its creation: 33 appears as 21 and the logs
// flag as 01 in the first two bytes, whether or not the setter asked for a notification.
void TestHalvexPeripheral::telemetryBeforeServiceIsKept()
{
    VMemoryRadio radio;
    TestPeripheral peripheral;
    peripheral.setPowerLevel(33, true);
    peripheral.setSendingLogs(true, false);
    peripheral.startAdvertising(false);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    peripheral.updateTelemetry();
    QCOMPARE(central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).last().left(2), hex("2101"));
}

// The alarm is a one-shot request and not a lasting state. The request sends a record with byte 2
// set, and the next two records, one from a setter and one from updateTelemetry(), must have it
// clear again, or the alarm would repeat.
void TestHalvexPeripheral::localAlarmBitInExactlyOneRecord()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.peripheral.sendLocalAlarmRequest());
    bench.peripheral.setPowerLevel(10, true);
    bench.peripheral.updateTelemetry();
    const QList<QByteArray> records =
        bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID);
    QCOMPARE(records.size(), 3);
    QCOMPARE(records[0].at(2), '\x01');
    QCOMPARE(records[1].at(2), '\x00');
    QCOMPARE(records[2].at(2), '\x00');
}

// The situations cover the ways in which there is no telemetry subscriber: nobody linked, linked
// but not subscribed, off air, and subscribed earlier but gone.
void TestHalvexPeripheral::localAlarmRefusedWithoutHalvex_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("advertising") << "advertising";
    QTest::newRow("central connected without subscribing") << "unsubscribed";
    QTest::newRow("not advertising") << "silent";
    QTest::newRow("after the Halvex left") << "left";
}

void TestHalvexPeripheral::localAlarmRefusedWithoutHalvex()
{
    QFETCH(QString, situation);
    PeripheralBench bench;
    if (situation == "unsubscribed") {
        QVERIFY(bench.central.connectTo(bench.controller()));
    } else if (situation == "silent") {
        bench.peripheral.stopAdvertising();
        QCOMPARE(bench.peripheral.controllerState(), QLowEnergyController::UnconnectedState);
    } else if (situation == "left") {
        QVERIFY(bench.connectHalvex());
        bench.disconnectHalvex();
    }
    QSignalSpy changed(&bench.peripheral, &P::telemetryChanged);
    // ignoreMessage() also makes the test fail if the message does not appear, so this checks that
    // the refusal is logged. It has to be registered before the call that logs.
    QTest::ignoreMessage(QtDebugMsg, "Halvex is not connected");
    QVERIFY(!bench.peripheral.sendLocalAlarmRequest());
    QCOMPARE(changed.count(), 0);
    // No later record carries a refused alarm.
    if (situation == "silent") {
        bench.peripheral.startAdvertising(false);
        PeripheralBench::settle();
    }
    // In the "unsubscribed" situation the link from above is still up; the other situations need a
    // new one before subscribing.
    if (!bench.central.isConnected())
        QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    bench.peripheral.updateTelemetry();
    QCOMPARE(bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).last().at(2), '\x00');
}

// Bytes 0 to 3 of a configuration write mean alarm, identification, minimum free space and
// language. A zero or absent byte requests nothing, so short values are valid; bytes from the
// fifth on are left to the role. For example 000019 has three bytes and yields just "minFreeSpace
// 25", since 0x19 is 25.
void TestHalvexPeripheral::configurationDispatch_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");

    QTest::newRow("empty") << QByteArray() << QStringList();
    QTest::newRow("one byte alarm") << hex("01") << QStringList{"alarm"};
    QTest::newRow("alarm and identification")
        << hex("01010000") << QStringList{"alarm", "identification"};
    QTest::newRow("language only") << hex("00000007") << QStringList{"language 7"};
    QTest::newRow("free space, three bytes") << hex("000019") << QStringList{"minFreeSpace 25"};
    // A nonzero value is enough for the first two bytes, here 02 and ff, whereas the last two are
    // passed on as numbers.
    QTest::newRow("all four in order")
        << hex("02ff0304")
        << QStringList{"alarm", "identification", "minFreeSpace 3", "language 4"};
    QTest::newRow("zeros change nothing") << QByteArray(4, '\0') << QStringList();
    QTest::newRow("role bytes ignored by the base") << hex("0000000001010101") << QStringList();
    QTest::newRow("a thousand bytes")
        << QByteArray(1000, '\x01')
        << QStringList{"alarm", "identification", "minFreeSpace 1", "language 1"};
}

void TestHalvexPeripheral::configurationDispatch()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    PeripheralBench bench;
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, value));
    QCOMPARE(log.lines, requests);
    // The role receives the complete value once per write, in addition to the base's own dispatch.
    // That includes an empty write and values in which the base found nothing to do.
    QCOMPARE(bench.peripheral.roleConfigurations, QList<QByteArray>{value});
}

// A configuration write must go through the base handler, seen in the "alarm" line, and must not
// set the role's stolenConfiguration flag. The write to the addresses characteristic shows that
// the role's handlers do work where the base has not claimed the characteristic.
void TestHalvexPeripheral::roleCannotReplaceBaseHandler()
{
    PeripheralBench bench;
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, hex("01")));
    QVERIFY(!bench.peripheral.stolenConfiguration);
    QCOMPARE(log.lines, QStringList{"alarm"});
    QVERIFY(bench.central.write(P::PERIPHERALS_ADDRESSES_UUID, hex("5544332211000000")));
    QCOMPARE(bench.peripheral.addressWrites, QList<QByteArray>{hex("5544332211000000")});
}

// The record is the installed and available versions joined by a bar, with each part cut to nine
// characters. "2.10.11-beta" becomes "2.10.11-b". The bar stays even when both parts are empty, so
// a reader can split on it.
void TestHalvexPeripheral::updateRecord_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("available");
    QTest::addColumn<QByteArray>("record");

    QTest::newRow("long installed, no available")
        << "0.0.1-246-ge44d18c" << QString() << QByteArray("0.0.1-246|");
    QTest::newRow("both empty") << QString() << QString() << QByteArray("|");
    QTest::newRow("short versions") << "1.2"
                                    << "1.3.0" << QByteArray("1.2|1.3.0");
    // Two cut parts and the bar give 9 + 1 + 9 = 19 bytes for ASCII text.
    QTest::newRow("both cut") << "2.10.11-beta"
                              << "2.10.12-rc1" << QByteArray("2.10.11-b|2.10.12-r");
    // The cut counts characters before encoding: nine characters, eight of them Cyrillic, take 17
    // bytes in UTF-8. Cutting by bytes instead could split a letter.
    QTest::newRow("non-ASCII counted in characters")
        << QString::fromUtf8("версия-длинная") << "1" << QString::fromUtf8("версия-дл|1").toUtf8();
}

void TestHalvexPeripheral::updateRecord()
{
    QFETCH(QString, installed);
    QFETCH(QString, available);
    QFETCH(QByteArray, record);
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    bench.peripheral.setUpdateStatus(2, installed, available, QString(), false);
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), record);
}

void TestHalvexPeripheral::updateStatusWhileDisconnectedWaitsForSubscription()
{
    PeripheralBench bench;
    // The central is linked and subscribed to text but not to telemetry, so the node still treats
    // the Halvex as absent.
    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    bench.central.clearNotifications();

    bench.peripheral.setUpdateStatus(2, "1.0", "1.1", QString(), false);
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray());
    QVERIFY(bench.central.notifications().isEmpty());

    // The telemetry subscription publishes the versions held back until now. It does not send the
    // update message, which goes out on a text subscription instead, as
    // textSubscriptionSendsPendingUpdateMessage() shows.
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.0|1.1"));
    QVERIFY(bench.central.notificationsOf(P::TEXT_STREAM_CHARACTERISTIC_UUID).isEmpty());
}

void TestHalvexPeripheral::updateStatusWhileConnectedSendsVersionsAndMessage()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QSignalSpy changed(&bench.peripheral, &P::telemetryChanged);

    // With a Halvex present, one call does three things: it emits telemetryChanged once, writes
    // the version record and sends the message on the text stream.
    bench.peripheral.setUpdateStatus(3, "1.0", QString(), QString(), true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.0|"));
    // Even an empty message travels, as a lone terminator.
    QCOMPARE(bench.central.notificationsOf(P::TEXT_STREAM_CHARACTERISTIC_UUID),
             QList<QByteArray>{hex("00")});
}

void TestHalvexPeripheral::telemetrySubscriptionConnectsOnce()
{
    PeripheralBench bench;
    QSignalSpy connected(&bench.peripheral, &P::halvexConnected);
    bench.peripheral.setUpdateStatus(1, "1.0", QString(), QString(), false);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.peripheral.connected());
    // Unsubscribing and subscribing again on the same link must neither emit halvexConnected a
    // second time nor write the versions again.
    QVERIFY(bench.central.writeDescriptor(P::TELEMETRY_CHARACTERISTIC_UUID, CCCD, hex("0000")));
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QCOMPARE(connected.count(), 1);

    // Counts the node's own writes of the update record. The status was set before the connection,
    // so the single write comes from the first subscription. The count has to be taken before the
    // disconnect below, which replaces the controller and its write history.
    int updateWrites = 0;
    for (const auto& write : bench.controller()->nodeWrites())
        updateWrites += write.characteristic == P::UPDATE_CHARACTERISTIC_UUID;
    QCOMPARE(updateWrites, 1);

    // Any value of the descriptor connects, even an empty one.
    bench.disconnectHalvex();
    QVERIFY(!bench.peripheral.connected());
    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.writeDescriptor(P::TELEMETRY_CHARACTERISTIC_UUID, CCCD, QByteArray()));
    QCOMPARE(connected.count(), 2);
}

// The first byte decides: 01 switches monitoring on, 00 or an empty value switches it off, and
// other values such as 02 or ff lead to no request. A one-byte value is accepted as well as the
// usual two.
void TestHalvexPeripheral::monitoringSubscriptions_data()
{
    QTest::addColumn<QBluetoothUuid>("characteristic");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");

    const QBluetoothUuid wifi = P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID;
    const QBluetoothUuid devices = P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID;
    QTest::newRow("wifi on") << wifi << hex("0100") << QStringList{"monitorWiFi 1"};
    QTest::newRow("wifi off") << wifi << hex("0000") << QStringList{"monitorWiFi 0"};
    QTest::newRow("wifi empty counts as off")
        << wifi << QByteArray() << QStringList{"monitorWiFi 0"};
    QTest::newRow("wifi indications ignored") << wifi << hex("0200") << QStringList();
    QTest::newRow("wifi 0xff ignored") << wifi << hex("ff") << QStringList();
    QTest::newRow("displays on") << devices << hex("01") << QStringList{"monitorDisplays 1"};
    QTest::newRow("displays off") << devices << hex("0000") << QStringList{"monitorDisplays 0"};
    QTest::newRow("displays indications ignored") << devices << hex("0200") << QStringList();
}

void TestHalvexPeripheral::monitoringSubscriptions()
{
    QFETCH(QBluetoothUuid, characteristic);
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    PeripheralBench bench;
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.writeDescriptor(characteristic, CCCD, value));
    QCOMPARE(log.lines, requests);
    // The base consumes these descriptor writes itself, including the ones it ignores, so the role
    // must not see them.
    QVERIFY(bench.peripheral.otherDescriptorWrites.isEmpty());
}

void TestHalvexPeripheral::textSubscriptionSendsPendingUpdateMessage()
{
    PeripheralBench bench;
    RequestLog log(&bench.peripheral);
    // Set before anyone is connected, so the message has to be kept until a central subscribes to
    // the text stream.
    bench.peripheral.setUpdateStatus(4, "1.0", "1.1", "Update failed", false);
    QVERIFY(bench.connectHalvex());
    // Unlike the telemetry descriptor, where any value counts, writing 0000 here must not trigger
    // subscribedForText or send the message.
    QVERIFY(bench.central.writeDescriptor(P::TEXT_STREAM_CHARACTERISTIC_UUID, CCCD, hex("0000")));
    QCOMPARE(log.lines, QStringList());
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QCOMPARE(log.lines, QStringList{"subscribedForText"});
    // The text has 13 characters; the length of 14 takes in the terminating zero that ends a text
    // on the stream.
    QCOMPARE(bench.central.notificationsOf(P::TEXT_STREAM_CHARACTERISTIC_UUID),
             QList<QByteArray>{QByteArray("Update failed", 14)});
}

// Descriptor writes that the base has no use for are handed to the role with characteristic,
// descriptor and value intact.
void TestHalvexPeripheral::otherDescriptorsReachTheRole()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.writeDescriptor(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID, CCCD,
                                          hex("0100")));
    QCOMPARE(bench.peripheral.otherDescriptorWrites.size(), 1);
    QCOMPARE(bench.peripheral.otherDescriptorWrites[0].characteristic,
             P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID);
    QCOMPARE(bench.peripheral.otherDescriptorWrites[0].descriptor, CCCD);
    QCOMPARE(bench.peripheral.otherDescriptorWrites[0].value, hex("0100"));
}

// The rule under test: gattError is raised when three disconnects of subscribed centrals fall
// within less than 16 s. errorAfter lists the zero-based indexes of the disconnects that raise it.
// Seconds 0, 5, 15 span 15 and raise it at index 2; 0, 5, 16 span exactly 16 and do not.
void TestHalvexPeripheral::disconnectWindow_data()
{
    QTest::addColumn<QList<int>>("secondsOfDisconnects");
    // One letter per disconnect: S for a central that had subscribed to
    // telemetry, - for one that never did.
    QTest::addColumn<QString>("centrals");
    QTest::addColumn<QList<int>>("errorAfter");

    QTest::newRow("two within 16 s") << QList<int>{0, 15} << "SS" << QList<int>{};
    QTest::newRow("three within 16 s") << QList<int>{0, 5, 15} << "SSS" << QList<int>{2};
    QTest::newRow("third exactly 16 s after the first")
        << QList<int>{0, 5, 16} << "SSS" << QList<int>{};
    // An error clears the history. Without that, the disconnect at second 3 would raise another
    // error together with those at 1 and 2.
    QTest::newRow("count restarts after an error")
        << QList<int>{0, 1, 2, 3, 4, 5} << "SSSSSS" << QList<int>{2, 5};
    // The window moves with the latest disconnect: 0, 10, 20 span 20 s and pass, but 10, 20, 25
    // span 15 s, so the fourth raises the error.
    QTest::newRow("sliding window") << QList<int>{0, 10, 20, 25} << "SSSS" << QList<int>{3};
    QTest::newRow("spread out") << QList<int>{0, 16, 32, 48} << "SSSS" << QList<int>{};
    QTest::newRow("three without subscribing") << QList<int>{0, 1, 2} << "---" << QList<int>{};
    QTest::newRow("many without subscribing")
        << QList<int>{0, 1, 2, 3, 4, 5, 6} << "-------" << QList<int>{};
    QTest::newRow("only subscribed ones count")
        << QList<int>{0, 1, 2, 3, 4} << "S-S-S" << QList<int>{4};
    QTest::newRow("one-shot centrals between two Halvex connections")
        << QList<int>{0, 1, 2, 3} << "S--S" << QList<int>{};
}

void TestHalvexPeripheral::disconnectWindow()
{
    QFETCH(QList<int>, secondsOfDisconnects);
    QFETCH(QString, centrals);
    QFETCH(QList<int>, errorAfter);
    PeripheralBench bench;
    QSignalSpy errors(&bench.peripheral, &P::gattError);
    QSignalSpy disconnected(&bench.peripheral, &P::halvexDisconnected);
    const auto start = bench.peripheral.clock;

    QList<int> raisedAfter;
    for (int i = 0; i < secondsOfDisconnects.size(); ++i) {
        if (centrals[i] == 'S')
            QVERIFY(bench.connectHalvex());
        else
            QVERIFY(bench.central.connectTo(bench.controller()));
        // Set after connecting and right before disconnecting, so the disconnect is the event that
        // carries this time.
        bench.peripheral.clock = start + std::chrono::seconds(secondsOfDisconnects[i]);
        const int before = errors.count();
        bench.disconnectHalvex();
        if (errors.count() > before)
            raisedAfter.append(i);
    }
    QCOMPARE(raisedAfter, errorAfter);
    // halvexDisconnected is emitted for every disconnect here, including those of centrals that
    // had not subscribed; the subscription matters just for the error count.
    QCOMPARE(disconnected.count(), secondsOfDisconnects.size());
}

void TestHalvexPeripheral::disconnectRebuildsAndAdvertisesAgain()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    bench.peripheral.setPowerLevel(61, true);
    // A QPointer turns null when its object is deleted, which lets the test prove that the old
    // controller is gone and not merely replaced.
    QPointer<VMemoryPeripheralController> first = bench.controller();

    bench.central.disconnectFromPeripheral();
    // The connected state drops immediately, whereas the new controller is checked after settle().
    QVERIFY(!bench.peripheral.connected());
    PeripheralBench::settle();
    QVERIFY(first.isNull());
    QCOMPARE(bench.radio.peripheralsCreated(), 2);
    QCOMPARE(bench.controller()->state(), QLowEnergyController::AdvertisingState);

    // The new service starts fresh; the node's own state carries over.
    QVERIFY(bench.central.connectTo(bench.controller()));
    // The new database has its descriptor back at 0000, so a returning central must subscribe
    // again before it gets telemetry.
    QCOMPARE(bench.central.readDescriptor(P::TELEMETRY_CHARACTERISTIC_UUID, CCCD), hex("0000"));
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QVERIFY(bench.peripheral.connected());
    bench.peripheral.updateTelemetry();
    QCOMPARE(bench.central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).last().at(0),
             char(61));
}

namespace
{
const QBluetoothAddress NODE_ADAPTER(QStringLiteral("02:00:00:00:00:01"));
const QBluetoothAddress OTHER_ADAPTER(QStringLiteral("02:00:00:00:00:0B"));

// The controllers that are on air, with their adapters.
QList<QBluetoothAddress> advertisingAdapters(const VHalvexPeripheral& peripheral)
{
    QList<QBluetoothAddress> adapters;
    for (VMemoryPeripheralController* c : peripheral.findChildren<VMemoryPeripheralController*>()) {
        if (c->state() == QLowEnergyController::AdvertisingState)
            adapters.append(c->localAddress());
    }
    return adapters;
}
} // namespace

void TestHalvexPeripheral::adapterKeptAcrossRebuilds()
{
    MessageLog log;
    PeripheralBench bench;
    QSignalSpy errors(&bench.peripheral, &P::gattError);
    QCOMPARE(advertisingAdapters(bench.peripheral), {NODE_ADAPTER});

    // The node's adapter went, and BlueZ's default is another one now.
    bench.radio.setAdapter(OTHER_ADAPTER);
    // The existing controller still accepts the Halvex after the default adapter changed; the
    // adapter is compared when the disconnect forces a rebuild. The node then waits for its own
    // adapter and stays off air instead of moving to the other one.
    QVERIFY(bench.connectHalvex());
    bench.disconnectHalvex();
    QVERIFY(advertisingAdapters(bench.peripheral).isEmpty());
    QVERIFY(log.anyContains("BLE adapter 02:00:00:00:00:01 is gone (the default adapter is now "
                            "02:00:00:00:00:0B): waiting up to 30 s for it"));
    // Called by name through the meta-object system, so the test decides when a retry happens.
    // Caller and object share a thread, so the call runs directly and its effect can be checked
    // straight after it returns.
    QMetaObject::invokeMethod(&bench.peripheral, "retryAdapter");
    PeripheralBench::settle();
    QVERIFY(advertisingAdapters(bench.peripheral).isEmpty());

    // Back, as after a restart of bluetoothd or a USB adapter plugged in again.
    bench.radio.setAdapter(NODE_ADAPTER);
    QMetaObject::invokeMethod(&bench.peripheral, "retryAdapter");
    QCOMPARE(advertisingAdapters(bench.peripheral), {NODE_ADAPTER});
    QVERIFY(bench.connectHalvex());
    // Waiting for the adapter and getting it back within the limit is not an error, so the node
    // keeps running throughout.
    QCOMPARE(errors.count(), 0);
}

void TestHalvexPeripheral::adapterThatStaysAwayEndsTheNode()
{
    PeripheralBench bench;
    QSignalSpy errors(&bench.peripheral, &P::gattError);
    // A null address stands for a machine with no adapter at all, as opposed to a different
    // default one.
    bench.radio.setAdapter(QBluetoothAddress());
    QVERIFY(bench.connectHalvex());
    bench.disconnectHalvex();
    // The waiting time is counted from this clock value. One second before ADAPTER_WAIT_LIMIT a
    // retry still keeps waiting, while a retry at exactly the limit gives up with a single
    // gattError.
    const auto lost = bench.peripheral.clock;

    bench.peripheral.clock = lost + P::ADAPTER_WAIT_LIMIT - std::chrono::seconds(1);
    QMetaObject::invokeMethod(&bench.peripheral, "retryAdapter");
    PeripheralBench::settle();
    QCOMPARE(errors.count(), 0);
    // Its unit starts the node again, which then takes what BlueZ offers.
    bench.peripheral.clock = lost + P::ADAPTER_WAIT_LIMIT;
    QMetaObject::invokeMethod(&bench.peripheral, "retryAdapter");
    QCOMPARE(errors.count(), 1);
    QVERIFY(advertisingAdapters(bench.peripheral).isEmpty());
}

// Advertising and unknown errors end in gattError. Adapter and connection errors are just logged,
// and the log line is expected for all four.
void TestHalvexPeripheral::controllerErrors_data()
{
    QTest::addColumn<QLowEnergyController::Error>("error");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("fatal");

    QTest::newRow("advertising") << QLowEnergyController::AdvertisingError
                                 << QByteArray("AdvertisingError") << true;
    QTest::newRow("unknown") << QLowEnergyController::UnknownError << QByteArray("UnknownError")
                             << true;
    QTest::newRow("adapter") << QLowEnergyController::InvalidBluetoothAdapterError
                             << QByteArray("InvalidBluetoothAdapterError") << false;
    QTest::newRow("connection") << QLowEnergyController::ConnectionError
                                << QByteArray("ConnectionError") << false;
}

void TestHalvexPeripheral::controllerErrors()
{
    QFETCH(QLowEnergyController::Error, error);
    QFETCH(QByteArray, name);
    QFETCH(bool, fatal);
    PeripheralBench bench;
    QSignalSpy errors(&bench.peripheral, &P::gattError);
    QTest::ignoreMessage(QtDebugMsg, "QLowEnergyController error: " + name);
    bench.controller()->raiseError(error);
    QCOMPARE(errors.count(), fatal ? 1 : 0);
}

void TestHalvexPeripheral::restartAdvertising()
{
    PeripheralBench bench;
    QCOMPARE(bench.controller()->advertisingStarts(), 1);
    // The two expected messages frame the restart, and both must be logged for the test to pass.
    QTest::ignoreMessage(QtDebugMsg, "Restarting advertising...");
    QTest::ignoreMessage(QtDebugMsg, "Restarted advertising");
    bench.peripheral.restartAdvertising();
    QCOMPARE(bench.controller()->advertisingStarts(), 2);
    QCOMPARE(bench.controller()->state(), QLowEnergyController::AdvertisingState);
    // A restart stops and starts the same controller, unlike a disconnect, which builds a new one;
    // hence two starts but still one peripheral.
    QCOMPARE(bench.radio.peripheralsCreated(), 1);
}

void TestHalvexPeripheral::restartRefusedWhileConnected()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    // Restarting would disturb a live link, so the request is refused and logged, and both the
    // state and the start count stay as they were. The text must match the logged message
    // character for character.
    QTest::ignoreMessage(QtDebugMsg,
                         "Not restarting advertising because controller is not advetising");
    bench.peripheral.restartAdvertising();
    QCOMPARE(bench.controller()->state(), QLowEnergyController::ConnectedState);
    QCOMPARE(bench.controller()->advertisingStarts(), 1);
}

// Sends seven values, from empty to 1000 bytes, to each writable characteristic and descriptor.
// The writes must be accepted, and the node must still handle an ordinary text afterwards.
void TestHalvexPeripheral::writesOfAnyLength()
{
    PeripheralBench bench;
    QVERIFY(bench.connectHalvex());
    // Copied up front, so the loops do not depend on the central's service list while the writes
    // go on.
    const QVector<VGattDatabase::Characteristic> characteristics =
        bench.central.services()[0].characteristics;
    const QList<QByteArray> values = {QByteArray(),
                                      hex("00"),
                                      hex("01"),
                                      hex("ff"),
                                      QByteArray(1000, '\0'),
                                      QByteArray(1000, '\x01'),
                                      QByteArray(1000, '\xff')};
    for (const VGattDatabase::Characteristic& c : characteristics) {
        for (const QByteArray& value : values) {
            if (c.properties & QLowEnergyCharacteristic::Write)
                QVERIFY(bench.central.write(c.uuid, value));
            for (const VGattDatabase::Descriptor& d : c.descriptors) {
                if (d.writable)
                    QVERIFY(bench.central.writeDescriptor(c.uuid, d.uuid, value));
            }
        }
    }
    // Still serving: a text arrives and is acknowledged.
    QVERIFY(bench.central.connectTo(bench.controller()) || bench.central.isConnected());
    QVERIFY(bench.central.subscribe(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID));
    // The loops end with 1000 bytes of 0xff, which contain no terminator and may leave a text
    // unfinished. This zero byte closes it, and the spy is created afterwards, so the count of 1
    // below covers "ok" alone.
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, hex("00")));
    QSignalSpy texts(&bench.peripheral, &P::userTextReceived);
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, QByteArray("ok", 3)));
    QCOMPARE(texts.count(), 1);
    QCOMPARE(texts[0][0].toString(), QStringLiteral("ok"));
}

// Provides a QCoreApplication, so an event loop is available without a display. The .moc file has
// to be included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestHalvexPeripheral)
#include "tst_halvex_peripheral.moc"

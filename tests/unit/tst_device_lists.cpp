/*
 * Checks how the peripheral publishes its lists of networks and Bluetooth devices, and how it
 * turns writes of the central into requests. A list goes out as a fixed set of slots, each with a
 * name and a flags descriptor, plus a count that is notified. In the other direction a test writes
 * a characteristic and compares the text lines RequestLog collects from the peripheral. Each test
 * builds its own ListBench, so no slot, notification or pending password carries over to the next.
 */
#include "message_log.h"
#include "records/v_wifi_connection.h"
#include "test_peripheral.h"

using P = VHalvexPeripheral;

namespace
{
// The defaults describe an open, unsaved and inactive network, so a test spells out only the
// properties it is about.
VAccessPoint accessPoint(const QString& ssid, int strength = 50, unsigned wpa = 0, unsigned rsn = 0,
                         bool saved = false, bool active = false)
{
    VAccessPoint ap;
    ap.ssid = ssid;
    ap.strength = strength;
    ap.wpaFlags = wpa;
    ap.rsnFlags = rsn;
    ap.hasConnection = saved;
    ap.connectionActive = active;
    return ap;
}

VFoundBluetoothDevice device(const QString& name, const char* address,
                             VFoundBluetoothDevice::DeviceType type, bool paired, bool active,
                             bool discovered)
{
    VFoundBluetoothDevice d;
    d.name = name;
    d.address = QBluetoothAddress(QString::fromLatin1(address));
    d.type = type;
    d.paired = paired;
    d.active = active;
    d.discovered = discovered;
    return d;
}

struct ListBench : PeripheralBench {
    ListBench()
    {
        // The connection must come first: subscribe() writes a descriptor, which is refused
        // without a peripheral.
        connectHalvex();
        central.subscribe(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID);
        central.subscribe(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID);
        // Drops whatever connecting and subscribing set off, so tests can compare the whole list
        // of count notifications.
        central.clearNotifications();
    }
    // Slots are read as a central would read them, not taken from the peripheral's own state.
    QByteArray slot(int i) { return central.read(P::ACCESS_POINTS_CHARACTERISTIC_UUID[i]); }
    QByteArray slotFlags(int i)
    {
        return central.readDescriptor(P::ACCESS_POINTS_CHARACTERISTIC_UUID[i],
                                      P::FLAGS_DESCRIPTOR_UUID);
    }
    QByteArray deviceSlot(int i)
    {
        return central.read(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[i]);
    }
    QByteArray deviceFlags(int i)
    {
        return central.readDescriptor(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[i],
                                      P::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID);
    }
};
} // namespace

class TestDeviceLists : public QObject
{
    Q_OBJECT
private slots:
    void records();

    void accessPointSlots();
    void twelveNetworksPublishTen();
    void shrinkingListLeavesOldSlots();
    void slotsWrittenBeforeTheCount();
    void deviceSlots();
    void flagsAreReadOnlyForTheCentral_data();
    void flagsAreReadOnlyForTheCentral();

    void wifiRequests_data();
    void wifiRequests();
    void passwordIsUsedOnce();
    void passwordNeverLeavesTheNode();
    void passwordForgottenOnDisconnect();

    void deviceRequests_data();
    void deviceRequests();
};

void TestDeviceLists::records()
{
    QVERIFY(!accessPoint("open").passwordRequired());
    // Non-zero flags of either kind, WPA or RSN, are enough to require a password.
    QVERIFY(accessPoint("wpa", 50, 0x188).passwordRequired());
    QVERIFY(accessPoint("rsn", 50, 0, 0x188).passwordRequired());

    VAccessPoint a = accessPoint("net", 40, 1, 2, true, false);
    a.accessPointPath = QDBusObjectPath("/org/freedesktop/NetworkManager/AccessPoint/1");
    // The copy is equal until a single field differs, here only the device path; equality must
    // therefore cover that path too.
    VAccessPoint b = a;
    QVERIFY(a == b);
    b.devicePath = QDBusObjectPath("/org/freedesktop/NetworkManager/Devices/3");
    QVERIFY(a != b);

    VFoundBluetoothDevice d;
    QVERIFY(d.address.isNull());
    // A default record is a braille display with a null address and no flag set.
    QCOMPARE(d.type, VFoundBluetoothDevice::BrailleDisplay);
    QVERIFY(!d.paired && !d.active && !d.discovered);
    VFoundBluetoothDevice e = d;
    e.discovered = true;
    QVERIFY(d != e);

    const QDateTime used = QDateTime::fromSecsSinceEpoch(1700000000);
    const QDBusObjectPath path("/org/freedesktop/NetworkManager/Settings/4");
    QVERIFY(VWiFiConnection("home", used, true, path) == VWiFiConnection("home", used, true, path));
    QVERIFY(VWiFiConnection("home", used, true, path) !=
            VWiFiConnection("home", used, false, path));
}

void TestDeviceLists::accessPointSlots()
{
    ListBench bench;
    bench.peripheral.setVisibleAccessPoints({accessPoint("Home", 87, 0, 0x188, true, true),
                                             accessPoint("Café", 300, 0x10),
                                             accessPoint(QString(), 5)});
    // One update gives one count notification, however many slots it fills.
    QCOMPARE(bench.central.notificationsOf(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID),
             QList<QByteArray>{hex("03")});
    QCOMPARE(bench.slot(0), QByteArray("Home"));
    // Four bytes: the first two cover saved and active, the third tells that a password is
    // required, and the last is the strength, 87 = 0x57.
    QCOMPARE(bench.slotFlags(0), hex("01010157"));
    QCOMPARE(bench.slot(1), QString::fromUtf8("Café").toUtf8());
    // 300 is 0x12c, so 2c remains. The 01 before it is the password byte, set by the WPA flags,
    // and not a carry from the strength.
    QCOMPARE(bench.slotFlags(1), hex("0000012c")); // 300 keeps its lowest byte
    // A network without a name still takes a slot, so the count and the slot numbers match the
    // list.
    QCOMPARE(bench.slot(2), QByteArray());
    QCOMPARE(bench.slotFlags(2), hex("00000005"));
}

void TestDeviceLists::flagsAreReadOnlyForTheCentral_data()
{
    QTest::addColumn<QBluetoothUuid>("slot");
    QTest::addColumn<QBluetoothUuid>("flags");
    QTest::addColumn<QByteArray>("published");

    QTest::newRow("access point") << P::ACCESS_POINTS_CHARACTERISTIC_UUID[0]
                                  << P::FLAGS_DESCRIPTOR_UUID << hex("01010157");
    QTest::newRow("device") << P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[0]
                            << P::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID
                            << hex("554433221100000001000001");
}

void TestDeviceLists::flagsAreReadOnlyForTheCentral()
{
    QFETCH(QBluetoothUuid, slot);
    QFETCH(QBluetoothUuid, flags);
    QFETCH(QByteArray, published);
    ListBench bench;
    // Both lists are published in every row, so each row finds its own slot filled.
    bench.peripheral.setVisibleAccessPoints({accessPoint("Home", 87, 0, 0x188, true, true)});
    bench.peripheral.setDetectedBluetoothdevices({device(
        "Focus", "00:11:22:33:44:55", VFoundBluetoothDevice::BrailleDisplay, true, false, true)});

    QString error;
    // The value has the same length as the published flags, so its size cannot be the reason for
    // the refusal.
    QVERIFY(
        !bench.central.writeDescriptor(slot, flags, QByteArray(published.size(), '\0'), &error));
    QCOMPARE(error, QStringLiteral("descriptor is not writable"));
    QCOMPARE(bench.central.readDescriptor(slot, flags), published);
    // The refused write must not reach the peripheral's handling of descriptor writes either.
    QVERIFY(bench.peripheral.otherDescriptorWrites.isEmpty());
}

void TestDeviceLists::twelveNetworksPublishTen()
{
    ListBench bench;
    QList<VAccessPoint> networks;
    for (int i = 0; i < 12; ++i)
        networks.append(accessPoint(QString("net-%1").arg(i), i));
    bench.peripheral.setVisibleAccessPoints(networks);
    // The count is cut together with the list: 0a is 10, the number of slots, not the 12 networks
    // found.
    QCOMPARE(bench.central.notificationsOf(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID),
             QList<QByteArray>{hex("0a")});
    for (int i = 0; i < 10; ++i)
        QCOMPARE(bench.slot(i), QString("net-%1").arg(i).toUtf8());
    // Looks through every write of the node, so the two surplus networks may not turn up in any
    // other characteristic either.
    for (const auto& write : bench.controller()->nodeWrites())
        QVERIFY(!write.value.contains("net-10") && !write.value.contains("net-11"));
}

void TestDeviceLists::shrinkingListLeavesOldSlots()
{
    ListBench bench;
    bench.peripheral.setVisibleAccessPoints(
        {accessPoint("a", 10), accessPoint("b", 20), accessPoint("c", 30)});
    bench.peripheral.setVisibleAccessPoints({accessPoint("z", 40)});
    // The count tells how many slots are current; the ones beyond it keep their old content.
    QCOMPARE(bench.central.notificationsOf(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID),
             (QList<QByteArray>{hex("03"), hex("01")}));
    QCOMPARE(bench.slot(0), QByteArray("z"));
    QCOMPARE(bench.slot(1), QByteArray("b"));
    QCOMPARE(bench.slot(2), QByteArray("c"));
    // The old flags stay along with the old name: strength 30 is 0x1e.
    QCOMPARE(bench.slotFlags(2), hex("0000001e"));

    // An empty list writes the count alone, and even slot 0 keeps its last network.
    bench.peripheral.setVisibleAccessPoints({});
    QCOMPARE(bench.central.notificationsOf(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID).last(),
             hex("00"));
    QCOMPARE(bench.slot(0), QByteArray("z"));
}

void TestDeviceLists::slotsWrittenBeforeTheCount()
{
    ListBench bench;
    bench.peripheral.setDetectedBluetoothdevices(
        {device("Focus 40", "00:11:22:33:44:55", VFoundBluetoothDevice::BrailleDisplay, true, true,
                true),
         device("Flip", "AA:BB:CC:DD:EE:FF", VFoundBluetoothDevice::Speaker, false, false, false)});
    QStringList order;
    // nodeWrites() keeps the order of writing, and the filter leaves only the device count and the
    // five device slots.
    for (const auto& write : bench.controller()->nodeWrites()) {
        if (write.characteristic == P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID)
            order.append("count");
        for (int i = 0; i < 5; ++i) {
            if (write.characteristic == P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[i])
                order.append(
                    QString("%1 %2").arg(i).arg(write.descriptor.isNull() ? "name" : "flags"));
        }
    }
    // The count is the value that is notified, so it goes last: a central that reads the slots as
    // soon as it arrives gets the new ones.
    QCOMPARE(order, (QStringList{"0 flags", "0 name", "1 flags", "1 name", "count"}));
}

void TestDeviceLists::deviceSlots()
{
    ListBench bench;
    QList<VFoundBluetoothDevice> devices = {
        device("Focus 40", "00:11:22:33:44:55", VFoundBluetoothDevice::BrailleDisplay, true, true,
               true),
        device("Flip", "AA:BB:CC:DD:EE:FF", VFoundBluetoothDevice::Speaker, false, false, false)};
    // Two devices and five extras make seven for five slots, so the last one published is "extra
    // 2" in slot 4.
    for (int i = 0; i < 5; ++i)
        devices.append(device(QString("extra %1").arg(i), "01:02:03:04:05:06",
                              VFoundBluetoothDevice::Speaker, false, false, true));
    bench.peripheral.setDetectedBluetoothdevices(devices);
    QCOMPARE(bench.central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID),
             QList<QByteArray>{hex("05")});
    QCOMPARE(bench.deviceSlot(0), QByteArray("Focus 40"));
    // Twelve bytes. The first eight are the address as a little-endian 64-bit number, so
    // 00:11:22:33:44:55 starts with 55 and ends in three zero bytes. Byte 9 is active and byte 10
    // the type, 0 for a braille display and 1 for a speaker; bytes 8 and 11 carry paired and
    // discovered.
    QCOMPARE(bench.deviceFlags(0), hex("554433221100000001010001"));
    QCOMPARE(bench.deviceSlot(1), QByteArray("Flip"));
    // The opposite case: only the type byte is set, as a speaker that is not paired, active or
    // discovered.
    QCOMPARE(bench.deviceFlags(1), hex("ffeeddccbbaa000000000100"));
    QCOMPARE(bench.deviceSlot(4), QByteArray("extra 2"));
}

void TestDeviceLists::wifiRequests_data()
{
    QTest::addColumn<QBluetoothUuid>("characteristic");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("request");

    QTest::newRow("activate") << P::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID << QByteArray("Home")
                              << "activateWiFi Home";
    // The length 5 takes in the literal's terminating zero, which must not become part of the
    // name.
    QTest::newRow("activate with trailing zero") << P::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID
                                                 << QByteArray("Home", 5) << "activateWiFi Home";
    // An empty name is not filtered out here; the request is made with an empty string.
    QTest::newRow("activate empty")
        << P::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID << QByteArray() << "activateWiFi ";
    QTest::newRow("remove UTF-8") << P::CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID
                                  << QString::fromUtf8("Кафе").toUtf8()
                                  << QString::fromUtf8("removeWiFi Кафе");
    // 41 00 42 42 is "A", a zero and "BB": the name ends at the first zero and the rest is
    // dropped.
    QTest::newRow("remove stops at the zero")
        << P::CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID << hex("41004242") << "removeWiFi A";
    // A network can be added without a password written first; the request then carries an empty
    // one.
    QTest::newRow("add without password") << P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID
                                          << QByteArray("Open") << "addWiFi Open password=";
}

void TestDeviceLists::wifiRequests()
{
    QFETCH(QBluetoothUuid, characteristic);
    QFETCH(QByteArray, value);
    QFETCH(QString, request);
    ListBench bench;
    // Declared after the bench, so it is destroyed before the peripheral it points to.
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.central.write(characteristic, value));
    QCOMPARE(log.lines, QStringList{request});
}

void TestDeviceLists::passwordIsUsedOnce()
{
    ListBench bench;
    RequestLog log(&bench.peripheral);
    // Seven characters and the terminating zero, which is cut off as it is for names.
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, QByteArray("s3cret!", 8)));
    // The password alone asks for nothing; it waits for the next network to add.
    QVERIFY(log.lines.isEmpty());
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Home"));
    // The first request used the password up, so the same write now yields an empty one.
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Home"));
    QCOMPARE(log.lines, (QStringList{"addWiFi Home password=s3cret!", "addWiFi Home password="}));
}

void TestDeviceLists::passwordNeverLeavesTheNode()
{
    ListBench bench;
    // Subscribed so that a password sent out on either stream would end up among the recorded
    // notifications.
    for (const QBluetoothUuid& c :
         {P::TEXT_STREAM_CHARACTERISTIC_UUID, P::TELEMETRY_CHARACTERISTIC_UUID})
        QVERIFY(bench.central.subscribe(c));
    const QByteArray password = "correct horse battery";
    {
        // Captures messages while the password arrives, is used and telemetry goes out; the block
        // ends the capture before the other checks.
        MessageLog log;
        bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, password);
        bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Home");
        bench.peripheral.updateTelemetry();
        QVERIFY(!log.anyContains(password));
    }
    for (const auto& n : bench.central.notifications())
        QVERIFY(!n.value.contains(password));
    QString error;
    // The central may write the password but not read it back.
    bench.central.read(P::PASSWORD_CHARACTERISTIC_UUID, &error);
    QVERIFY(!error.isEmpty());
    // Even the node's own table must not keep the value, since reading is merely refused to the
    // central.
    QCOMPARE(bench.peripheral.characteristicValue(P::PASSWORD_CHARACTERISTIC_UUID), QByteArray());
}

void TestDeviceLists::passwordForgottenOnDisconnect()
{
    ListBench bench;
    RequestLog log(&bench.peripheral);
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, "left-behind"));
    // No network was added, so the password is still pending when the connection ends. It must not
    // go to whoever connects next.
    bench.disconnectHalvex();
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Rogue"));
    QCOMPARE(log.lines, QStringList{"addWiFi Rogue password="});
}

void TestDeviceLists::deviceRequests_data()
{
    QTest::addColumn<QBluetoothUuid>("characteristic");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");

    const QBluetoothUuid activate = P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID;
    const QBluetoothUuid add = P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID;
    const QBluetoothUuid remove = P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID;
    // The address 00:11:22:33:44:55 as eight bytes, lowest first; the log prints it as a hex
    // number without leading zeros, 1122334455.
    const QByteArray address = hex("5544332211000000");

    // Activation needs ten bytes. Byte 8 is ignored, here 07, and byte 9 is the choice to remove
    // on disconnect, where any non-zero value counts as 1.
    QTest::newRow("activate, keep")
        << activate << address + hex("0700") << QStringList{"activateDisplay 1122334455 0"};
    QTest::newRow("activate, remove on disconnect")
        << activate << address + hex("0002") << QStringList{"activateDisplay 1122334455 1"};
    QTest::newRow("activate too short") << activate << address + hex("00") << QStringList();
    QTest::newRow("activate empty") << activate << QByteArray() << QStringList();
    // Bytes after the tenth are ignored and do not make the request invalid.
    QTest::newRow("activate longer")
        << activate << address + hex("0001ffff") << QStringList{"activateDisplay 1122334455 1"};
    // For adding, byte 8 is the type, 00 for a display and 01 for a speaker; byte 9 matters only
    // for a display.
    QTest::newRow("add display") << add << address + hex("0001")
                                 << QStringList{"addDisplay 1122334455 1"};
    QTest::newRow("add speaker ignores byte 9")
        << add << address + hex("0101") << QStringList{"addSpeaker 1122334455"};
    // A type other than these two makes no request at all, rather than being taken for a display.
    QTest::newRow("add unknown type") << add << address + hex("0201") << QStringList();
    QTest::newRow("add too short") << add << address + hex("00") << QStringList();
    QTest::newRow("add one byte") << add << hex("01") << QStringList();
    // Removal has no option byte, so nine bytes are enough: the address and the type.
    QTest::newRow("remove display")
        << remove << address + hex("00") << QStringList{"removeDisplay 1122334455"};
    QTest::newRow("remove speaker")
        << remove << address + hex("01") << QStringList{"removeSpeaker 1122334455"};
    QTest::newRow("remove unknown type") << remove << address + hex("ff") << QStringList();
    QTest::newRow("remove too short") << remove << address << QStringList();
    // The address is handled as a full 64-bit number, although Bluetooth addresses have 48 bits:
    // 01 first and 80 last become 8000000000000001.
    QTest::newRow("high bytes of the address travel")
        << remove << hex("0100000000000080") + hex("01")
        << QStringList{"removeSpeaker 8000000000000001"};
}

void TestDeviceLists::deviceRequests()
{
    QFETCH(QBluetoothUuid, characteristic);
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    ListBench bench;
    RequestLog log(&bench.peripheral);
    // The write succeeds even for malformed values; these show only in the log, which stays empty.
    QVERIFY(bench.central.write(characteristic, value));
    QCOMPARE(log.lines, requests);
}

QTEST_GUILESS_MAIN(TestDeviceLists)
#include "tst_device_lists.moc"

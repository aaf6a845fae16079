// The node controller's braille displays and speakers: when the Bluetooth
// manager scans and why, what the central is shown, and the central's add,
// activate and remove requests. The manager is the real one on a classic
// radio whose inquiries find nothing, so that the test hands it the
// discoveries; no BlueZ answers here, so every display counts as unpaired.

#include "bluetooth/v_bluetooth_manager.h"
#include "bluetooth/v_classic_radio.h"
#include "found_device.h"
#include "test_node.h"
#include "thread_message_log.h"

#include <QtTest>
#include <thread>

using P = VHalvexPeripheral;

namespace
{
// The addresses share their upper bytes, so a case fails if the last byte is mixed up. SEARCHED
// reads 00:07:80:4A:11:22 in logs and 7804a1122 in hooks, where the leading zeros are dropped.
const quint64 SEARCHED = 0x0007804A1122;
const QString SEARCHED_NAME = QStringLiteral("Focus 40 BT 1234");
const quint64 OTHER = 0x0007804A1133;
const quint64 SPEAKER = 0x001A7DDA7113;

// scanLines() compares these texts with the log for equality, so they must match the node's
// messages letter for letter. STOPPED is expected when the end of the search ends the scan too,
// NOT_MORE when the scan goes on for the central.
const QString STARTING = QStringLiteral("Starting initial search for Braille display");
const QString STOPPED =
    QStringLiteral("Bluetooth scan stoped. Not more searching for Braille display");
const QString NOT_MORE = QStringLiteral("Not more searching for Braille display");

// An adapter that can inquire, and finds nothing in range.
class EmptyRadio : public VClassicRadio
{
public:
    QBluetoothAddress defaultAdapter() override { return QBluetoothAddress("02:00:00:00:00:01"); }
    int deviceId(const QBluetoothAddress&) override { return 0; }
    // The assignment is intended: opening succeeds for whatever device it is given, and isOpen()
    // reports it until close().
    bool open(int) override { return opened = true; }
    bool isOpen() const override { return opened; }
    void close() override { opened = false; }
    std::optional<QList<QBluetoothAddress>> inquiry(int, int, int) override
    {
        // Gives an inquiry some duration, so that a caller repeating inquiries for as long as it
        // scans does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // An empty list is an inquiry that succeeded without finding a device; std::nullopt would
        // be no result at all. The scan can therefore go on while the test alone decides what is
        // discovered.
        return QList<QBluetoothAddress>();
    }
    std::optional<QString> readRemoteName(const QBluetoothAddress&) override
    {
        return std::nullopt;
    }

private:
    bool opened = false;
};

// A test node with a central, started and brought to a scan state: 1 and 3
// with the central watching the accessories, 2 and 3 searching the saved
// display `Focus 40 BT 1234`.
struct AccessoryBench : NodeBench {
    // The state is made of two bits, 1 for the watching central and 2 for the search, so 3 is
    // both. The saved display has to be registered before start(), which is what begins the
    // search. With `start` false the node is neither started nor connected and nobody watches,
    // whatever the state, which lets a test register other parameters first.
    explicit AccessoryBench(int state, bool start = true)
    {
        if (state >= 2)
            node.registerInitialParameters(SEARCHED_NAME, SEARCHED, QString(), 0, false, 1,
                                           QString(), QString(), QString(), false, QDateTime());
        if (!start)
            return;
        node.start(true);
        connectHalvex();
        if (state == 1 || state == 3)
            watch();
        // Drops what the setup itself reported, so that a test compares only the hooks its own
        // steps cause.
        node.hooks.clear();
    }

    // Subscribing to the count is how the central asks for monitoring, and unsubscribing is how it
    // ends it. The result tells only whether the write was accepted, so tests check the scan state
    // separately.
    bool watch(bool on = true)
    {
        return central.subscribe(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID, on);
    }
    bool scanning() const { return node.bluetooth()->scanning(); }
    // The total includes notifications from the setup, such as the one that answers a
    // subscription. Tests therefore take the number before a step and compare the difference.
    int publications() const
    {
        return central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID).size();
    }
    // Speaks for the manager by emitting its signal, chosen by the type in the record. Tests look
    // at the node right after the call, so they rely on the signal being handled before emit
    // returns.
    void discover(const VFoundBluetoothDevice& found)
    {
        if (found.type == VFoundBluetoothDevice::Speaker)
            emit node.bluetooth()->speakerFound(found);
        else
            emit node.bluetooth()->brailleDisplayFound(found);
    }
    // What the central reads of the list: per record the name, then the
    // flags descriptor in hexadecimal.
    QStringList shown() const
    {
        QStringList records;
        const QList<QByteArray> counts =
            central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID);
        // The latest notification tells how many records are valid, and without one the list
        // counts as empty. The characteristics are not read beyond that number, so leftovers in
        // the later ones do not show.
        const int count = counts.isEmpty() ? 0 : counts.last().at(0);
        for (int i = 0; i < count; ++i) {
            // Record i lives in the i-th characteristic of the array, so the published count must
            // not exceed the array's length.
            const QBluetoothUuid uuid = P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[size_t(i)];
            records << QString::fromUtf8(central.read(uuid)) + ' ' +
                           central.readDescriptor(uuid, P::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID)
                               .toHex();
        }
        return records;
    }
    // A request of the central: address, device type and remove-on-disconnect.
    bool request(const QBluetoothUuid& characteristic, quint64 address, char type,
                 char removeOnDisconnect = 0)
    {
        // The address goes out as eight bytes, lowest first: 0x0007804A1122 becomes 22 11 4a 80 07
        // 00 00 00. The type follows, 0 for a display and 1 for a speaker. Requests to add or
        // activate end with the remove-on-disconnect byte, which makes ten bytes; a removal has
        // nine, and `removeOnDisconnect` is ignored for it.
        QByteArray value;
        for (int i = 0; i < 8; ++i)
            value.append(char((address >> (8 * i)) & 0xFF));
        value.append(type);
        if (characteristic != P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID)
            value.append(removeOnDisconnect);
        return central.write(characteristic, value);
    }
};

// Of the scan's own lines, those logged, in order.
QStringList scanLines(const ThreadMessageLog& log)
{
    // Only whole messages count, so other lines may come and go without breaking a case. Order and
    // repetitions are kept, so a line logged twice fails the comparison.
    QStringList lines;
    for (const QString& message : log.messages()) {
        if (message == STARTING || message == STOPPED || message == NOT_MORE)
            lines << message;
    }
    return lines;
}
} // namespace

// Qt Test calls initTestCase() first and cleanupTestCase() last, and runs each other slot once per
// row of the `_data` slot named after it, or once if there is none. Every run builds its own
// AccessoryBench, so no state of a node passes from one row to the next.
class TestHalvexAccessories : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void scanTransitions_data();
    void scanTransitions();
    void discoveryByScanState_data();
    void discoveryByScanState();
    void foundDeviceUpdatesList_data();
    void foundDeviceUpdatesList();
    void savedDevicesFollowTheDiscovered_data();
    void savedDevicesFollowTheDiscovered();
    void displayRequests_data();
    void displayRequests();
    void speakerRequests_data();
    void speakerRequests();
    void removeWhileAddingCancelsIt();
};

void TestHalvexAccessories::initTestCase()
{
    // Has to be in place before the first bench is built, since the real Bluetooth manager inside
    // the node would otherwise not get the empty radio.
    VClassicRadio::setFactory([] { return std::make_unique<EmptyRadio>(); });
}

void TestHalvexAccessories::cleanupTestCase()
{
    // The factory is shared by the whole process, so it is taken out again once the last test has
    // run.
    VClassicRadio::setFactory({});
}

// The rows treat the state as two independent bits. Monitoring sets bit 1, and a stop or a
// disconnection clears it; an activated display clears bit 2. So 2 becomes 3 on monitoring, and 3
// becomes 2 on a stop but 1 on activation. The scan runs as long as either bit is set.
void TestHalvexAccessories::scanTransitions_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("scanning");
    QTest::addColumn<QStringList>("lines");
    // Whether the device found before the event is still listed after it.
    QTest::addColumn<bool>("listed");
    // Counts only the notifications the event itself causes, not those of the setup.
    QTest::addColumn<int>("publications");

    const QStringList none;
    // The node has a saved display but has not been started, hence state 0 before the event. No
    // central is connected, so nothing can be published.
    QTest::newRow("0 start") << 0 << "start" << 2 << true << QStringList{STARTING} << false << 0;
    QTest::newRow("0 monitor") << 0 << "monitor" << 1 << true << none << false << 1;
    // Subscribing again while already watching is not ignored: the list is emptied, which is why
    // the device found before is no longer listed, and the empty list is published once.
    QTest::newRow("1 monitor") << 1 << "monitor" << 1 << true << none << false << 1;
    QTest::newRow("2 monitor") << 2 << "monitor" << 3 << true << none << false << 1;
    QTest::newRow("3 monitor") << 3 << "monitor" << 3 << true << none << false << 1;
    // Losing the connection must have the same effect as unsubscribing, so both events share the
    // same four expectations.
    for (const QString& stop : {QStringLiteral("stop monitoring"), QStringLiteral("disconnect")}) {
        QTest::addRow("0 %s", qPrintable(stop)) << 0 << stop << 0 << false << none << false << 0;
        // With no search to keep the scan going, the end of monitoring stops it and the list is
        // dropped.
        QTest::addRow("1 %s", qPrintable(stop)) << 1 << stop << 0 << false << none << false << 0;
        QTest::addRow("2 %s", qPrintable(stop)) << 2 << stop << 2 << true << none << false << 0;
        // The search keeps the scan alive, and the device found earlier stays in the list although
        // nobody watches any more.
        QTest::addRow("3 %s", qPrintable(stop)) << 3 << stop << 2 << true << none << true << 0;
    }
    // Without a search there is nothing to end, so in states 0 and 1 an activation changes neither
    // the scan nor the list and logs none of the scan's lines.
    QTest::newRow("0 activated") << 0 << "activated" << 0 << false << none << false << 0;
    QTest::newRow("1 activated") << 1 << "activated" << 1 << true << none << true << 0;
    QTest::newRow("2 activated") << 2 << "activated" << 0 << false << QStringList{STOPPED} << false
                                 << 0;
    // The search ends but the central still watches, so the scan continues, the list stays as it
    // is and nothing is published again.
    QTest::newRow("3 activated") << 3 << "activated" << 1 << true << QStringList{NOT_MORE} << true
                                 << 0;
}

void TestHalvexAccessories::scanTransitions()
{
    QFETCH(int, from);
    QFETCH(QString, event);
    QFETCH(int, to);
    QFETCH(bool, scanning);
    QFETCH(QStringList, lines);
    QFETCH(bool, listed);
    QFETCH(int, publications);

    // For the start event the bench is prepared as for state 2 but left unstarted, so that the
    // display is registered and start() itself can be observed. The other events begin from a
    // running node in state `from`.
    AccessoryBench bench(event == "start" ? 2 : from, event != "start");
    if (event == "start")
        QCOMPARE(bench.node.scanState(), 0);
    else
        QCOMPARE(bench.node.scanState(), from);
    QVERIFY(bench.node.bluetooth()->scanning() == (from != 0));
    // Only a watching central gets discoveries listed, so in states 0 and 2 there would be nothing
    // for the event to keep or drop.
    if (from == 1 || from == 3)
        bench.discover(foundDevice(OTHER, "Focus 14 BT 7"));
    // Taken after the discovery above, which publishes the list once itself.
    const int before = bench.publications();

    // Created after the setup, because starting a node with a saved display logs STARTING, which
    // belongs to the start event alone.
    ThreadMessageLog log;
    if (event == "start")
        bench.node.start(true);
    else if (event == "monitor")
        QVERIFY(bench.watch());
    else if (event == "stop monitoring")
        QVERIFY(bench.watch(false));
    else if (event == "disconnect")
        bench.central.disconnectFromPeripheral();
    else
        bench.node.processBrailleDisplayActivated();

    QCOMPARE(bench.node.scanState(), to);
    QCOMPARE(bench.scanning(), scanning);
    QCOMPARE(scanLines(log), lines);
    QCOMPARE(bench.node.detected().size(), listed ? 1 : 0);
    QCOMPARE(bench.publications() - before, publications);
    // Holds from every state: 0 and 1 had no display to search for, while 2 and 3 must give up
    // theirs.
    if (event == "activated")
        QCOMPARE(bench.node.searchedDisplay(), quint64(0));
}

// The watching bit decides whether a discovery is listed, the searching bit whether the saved
// display is acted upon. State 3 does both for the same device, and state 0 does neither.
void TestHalvexAccessories::discoveryByScanState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<VFoundBluetoothDevice>("found");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<int>("after");
    // The display the Bluetooth manager is asked to add, 0 for none.
    QTest::addColumn<quint64>("adding");

    using D = VFoundBluetoothDevice;
    const D searched = foundDevice(SEARCHED, SEARCHED_NAME);
    const D speaker = foundDevice(SPEAKER, "Kitchen speaker", true, false, D::Speaker);
    QTest::newRow("0 display dropped") << 0 << searched << false << 0 << quint64(0);
    QTest::newRow("0 speaker dropped") << 0 << speaker << false << 0 << quint64(0);
    QTest::newRow("1 display listed")
        << 1 << foundDevice(OTHER, "Focus 14 BT") << true << 1 << quint64(0);
    QTest::newRow("1 speaker listed") << 1 << speaker << true << 1 << quint64(0);
    QTest::newRow("2 other display")
        << 2 << foundDevice(OTHER, "Focus 14 BT") << false << 2 << quint64(0);
    // A matching address is not enough: the device must have been reported as a display, so the
    // search goes on.
    QTest::newRow("2 speaker of the searched address")
        << 2 << foundDevice(SEARCHED, "Kitchen speaker", false, false, D::Speaker) << false << 2
        << quint64(0);
    // Once the manager has accepted the display the search is over at once, without waiting for
    // the pairing to finish, so 2 becomes 0 and the scan stops.
    QTest::newRow("2 searched, unpaired: added") << 2 << searched << false << 0 << SEARCHED;
    // The address matches, but the manager does not accept a display of this name. The refusal
    // must leave the search running, so the state stays 2.
    QTest::newRow("2 searched, unsupported: add refused")
        << 2 << foundDevice(SEARCHED, "Braille Sense") << false << 2 << quint64(0);
    // BlueZ does not know it paired: the manager refuses to activate it.
    QTest::newRow("2 searched, paired: activate refused")
        << 2 << foundDevice(SEARCHED, SEARCHED_NAME, true) << false << 2 << quint64(0);
    // A display already in use needs neither adding nor activating. The discovery alone does not
    // end the search; that takes processBrailleDisplayActivated().
    QTest::newRow("2 searched, paired and active: left alone")
        << 2 << foundDevice(SEARCHED, SEARCHED_NAME, true, true) << false << 2 << quint64(0);
    QTest::newRow("3 other display listed")
        << 3 << foundDevice(OTHER, "Focus 14 BT") << true << 3 << quint64(0);
    QTest::newRow("3 speaker listed") << 3 << speaker << true << 3 << quint64(0);
    // Both bits apply: the central sees the display in its list and the manager is asked to add
    // it. The search bit then goes and the watching bit stays, so 3 becomes 1.
    QTest::newRow("3 searched: listed and added") << 3 << searched << true << 1 << SEARCHED;
}

void TestHalvexAccessories::discoveryByScanState()
{
    QFETCH(int, state);
    QFETCH(VFoundBluetoothDevice, found);
    QFETCH(bool, listed);
    QFETCH(int, after);
    QFETCH(quint64, adding);

    AccessoryBench bench(state);
    const int before = bench.publications();
    ThreadMessageLog log;
    bench.discover(found);

    // The discovery is logged in every state, even when the node drops the device, so the log
    // shows that the signal arrived before the list is checked.
    const QString kind = found.type == VFoundBluetoothDevice::Speaker
                             ? QStringLiteral("Speaker discovered: ")
                             : QStringLiteral("Braille display discovered: ");
    // This is one message containing line breaks, not several messages. Only a display's message
    // ends with the "is active" part; for a speaker it stops after "is paired".
    QString announced = kind + found.name + "\naddress: " + found.address.toString() +
                        "\nis paired: " + (found.paired ? "true" : "false");
    if (found.type == VFoundBluetoothDevice::BrailleDisplay)
        announced += QStringLiteral("\nis active: ") + (found.active ? "true" : "false");
    QVERIFY2(log.contains(announced), qPrintable(log.messages().join('|')));
    QCOMPARE(bench.node.detected(),
             listed ? QList<VFoundBluetoothDevice>{found} : QList<VFoundBluetoothDevice>());
    // A listed discovery publishes the list exactly once, and one that is not listed causes no
    // notification.
    QCOMPARE(bench.publications() - before, listed ? 1 : 0);
    QCOMPARE(bench.node.scanState(), after);
    QCOMPARE(bench.scanning(), after != 0);
    QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), adding);
    // The searched address is cleared as soon as the manager takes the display. Otherwise it stays
    // SEARCHED in states 2 and 3, and is 0 in states 0 and 1, where the bench registered no
    // display.
    QCOMPARE(bench.node.searchedDisplay(), adding ? quint64(0) : (state >= 2 ? SEARCHED : 0));
    // Only the node's program learns of a display added at the central's
    // request; the search adds the display the program saved.
    QVERIFY(bench.node.hooks.isEmpty());
}

// Each row reports a second device after the first. The address decides whether it is the same
// one; a change of name, paired, active or discovered then counts as an update.
void TestHalvexAccessories::foundDeviceUpdatesList_data()
{
    QTest::addColumn<VFoundBluetoothDevice>("again");
    // The expected log line also selects the expected outcome: empty for no change, otherwise an
    // update or an addition.
    QTest::addColumn<QString>("line");

    using D = VFoundBluetoothDevice;
    const D listed = foundDevice(OTHER, "Focus 14 BT", true, false);
    QTest::newRow("the same") << listed << QString();
    D otherType = listed;
    otherType.type = D::Speaker;
    // A different type alone is no reason to update: nothing is logged or published and the listed
    // record keeps its first type.
    QTest::newRow("other type only") << otherType << QString();
    D renamed = listed;
    renamed.name = "Focus 14 BT 2";
    QTest::newRow("renamed") << renamed << "Parameters of the device were updated.";
    D unpaired = listed;
    unpaired.paired = false;
    QTest::newRow("unpaired") << unpaired << "Parameters of the device were updated.";
    D active = listed;
    active.active = true;
    active.type = D::Speaker;
    // Once another field differs, the whole record is replaced, and the new type comes with it.
    QTest::newRow("active, and another type") << active << "Parameters of the device were updated.";
    D saved = listed;
    saved.discovered = false;
    QTest::newRow("not discovered") << saved << "Parameters of the device were updated.";
    // The name, paired and active values are those of the first device, so only the address makes
    // this a new entry.
    QTest::newRow("another address")
        << foundDevice(SPEAKER, "Focus 14 BT", true, false) << "New device added to list";
}

void TestHalvexAccessories::foundDeviceUpdatesList()
{
    QFETCH(VFoundBluetoothDevice, again);
    QFETCH(QString, line);

    AccessoryBench bench(1);
    const VFoundBluetoothDevice first = foundDevice(OTHER, "Focus 14 BT", true, false);
    bench.discover(first);
    QCOMPARE(bench.node.detected(), QList<VFoundBluetoothDevice>{first});
    const int before = bench.publications();

    ThreadMessageLog log;
    // Emitted directly instead of through discover(), which would send the rows of type Speaker to
    // speakerFound(). Here every row has to arrive on the display signal, whatever its type says.
    emit bench.node.bluetooth()->brailleDisplayFound(again);
    const bool added = line == "New device added to list";
    const bool updated = line == "Parameters of the device were updated.";
    // Both lines are checked in every row, so that an update logged as an addition as well, or the
    // reverse, fails.
    QCOMPARE(log.contains("New device added to list"), added);
    QCOMPARE(log.contains("Parameters of the device were updated."), updated);
    QCOMPARE(bench.publications() - before, line.isEmpty() ? 0 : 1);
    // An added device goes to the end, and an updated one keeps its position, so the order the
    // central sees does not shift.
    QList<VFoundBluetoothDevice> expected{first};
    if (added)
        expected.append(again);
    else if (updated)
        expected[0] = again;
    QCOMPARE(bench.node.detected(), expected);
}

// The central is shown at most five records: the discovered devices first, in order of discovery,
// then the saved display, then the saved speaker. Saved devices that no longer fit are left out.
void TestHalvexAccessories::savedDevicesFollowTheDiscovered_data()
{
    QTest::addColumn<int>("discovered");
    QTest::addColumn<bool>("savedDisplayDiscovered");
    QTest::addColumn<QStringList>("shown");

    // The name, then the flags: the address in eight bytes, little-endian,
    // then paired, active, type and discovered.
    const QString savedDisplay = "Focus 40 BT 1234 22114a8007000000"
                                 "00010000";
    // The address 0x001A7DDA7113 reads 13 71 da 7d 1a 00 00 00. The flags after it are not paired,
    // active, type 1 for a speaker, and not discovered.
    const QString savedSpeaker = "Flip 1371da7d1a000000"
                                 "00010100";
    // Expects the device with address i. For 1 the result is "Focus 14 BT 1 01", seven zero bytes
    // to complete the address, and the flags 00 00 00 01: a display that is only discovered. The
    // first byte is written in decimal, which equals the hexadecimal text only up to 9.
    auto found = [](int i) {
        return QString("Focus 14 BT %1 %2").arg(i).arg(i, 2, 10, QChar('0')) + "00000000000000"
                                                                               "00000001";
    };
    QTest::newRow("none discovered") << 0 << false << QStringList{savedDisplay, savedSpeaker};
    QTest::newRow("three discovered")
        << 3 << false << QStringList{found(1), found(2), found(3), savedDisplay, savedSpeaker};
    // Four discoveries leave a single place, which goes to the display, so the speaker disappears
    // from the list.
    QTest::newRow("four discovered")
        << 4 << false << QStringList{found(1), found(2), found(3), found(4), savedDisplay};
    QTest::newRow("five discovered")
        << 5 << false << QStringList{found(1), found(2), found(3), found(4), found(5)};
    // A saved display that is also discovered appears once, at its place among the discoveries. It
    // carries the flags of the discovery, 00 00 00 01, instead of the active flag of a saved
    // record. The speaker still follows.
    QTest::newRow("saved display discovered") << 1 << true
                                              << QStringList{found(1),
                                                             "Focus 40 BT 1234 22114a8007000000"
                                                             "00000001",
                                                             savedSpeaker};
}

void TestHalvexAccessories::savedDevicesFollowTheDiscovered()
{
    QFETCH(int, discovered);
    QFETCH(bool, savedDisplayDiscovered);
    QFETCH(QStringList, shown);

    // The bench is left unstarted because this test needs a saved speaker besides the display, and
    // both have to be registered before the node starts.
    AccessoryBench bench(1, false);
    bench.node.registerInitialParameters(SEARCHED_NAME, SEARCHED, "Flip", SPEAKER, false, 1,
                                         QString(), QString(), QString(), false, QDateTime());
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.watch());
    // The initial search is over: the saved display is only shown.
    bench.node.processBrailleDisplayActivated();
    for (int i = 1; i <= discovered; ++i)
        bench.discover(foundDevice(quint64(i), QString("Focus 14 BT %1").arg(i)));
    if (savedDisplayDiscovered)
        bench.discover(foundDevice(SEARCHED, SEARCHED_NAME));
    QCOMPARE(bench.shown(), shown);
    // The saved devices are added only to what the central is shown; the node's own list of
    // detected devices holds the discoveries alone.
    QCOMPARE(bench.node.detected().size(), discovered + (savedDisplayDiscovered ? 1 : 0));
}

// Each row is one request made in state 3, or in state 1 when the manager is busy, since the
// pairing that occupies it has already ended the search. A refused request shows in missing hooks
// and an unchanged saved display, not in the write, which succeeds in every row.
void TestHalvexAccessories::displayRequests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<bool>("removeOnDisconnect");
    // Whether the Bluetooth manager is busy adding another display.
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("hooks");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("removesOnDisconnect");
    QTest::addColumn<int>("stateAfter");

    // Written as savedDisplay() returns it: the name, a space, then the address. A forgotten
    // display has no name, so its text begins with the space.
    const QString saved = "Focus 40 BT 1234 00:07:80:4A:11:22";
    const QString other = "Focus 14 BT 00:07:80:4A:11:33";
    const QString forgotten = " 00:00:00:00:00:00";
    // The new display replaces the saved one and ends the search for it, so the state goes from 3
    // to 1 while the central keeps watching.
    QTest::newRow("add")
        << "add" << OTHER << true << false
        << QStringList{"Add Braille display: 00:07:80:4A:11:33. Remove on disconnect: true",
                       NOT_MORE}
        << QStringList{"displaySet 7804a1133 Focus 14 BT"} << other << true << 1;
    QTest::newRow("add, kept")
        << "add" << OTHER << false << false
        << QStringList{"Add Braille display: 00:07:80:4A:11:33. Remove on disconnect: false",
                       NOT_MORE}
        << QStringList{"displaySet 7804a1133 Focus 14 BT"} << other << false << 1;
    // The address belongs to the listed speaker, but the request gives type 0. The device is
    // found, so no "not found" line appears, yet its name is not one the manager takes as a
    // display. The saved display and the search remain.
    QTest::newRow("add an unsupported display")
        << "add" << SPEAKER << true << false
        << QStringList{"Add Braille display: 00:1A:7D:DA:71:13. Remove on disconnect: true"}
        << QStringList() << saved << false << 3;
    QTest::newRow("add while adding another")
        << "add" << OTHER << true << true
        << QStringList{"Add Braille display: 00:07:80:4A:11:33. Remove on disconnect: true"}
        << QStringList() << saved << false << 1;
    QTest::newRow("add an unlisted display")
        << "add" << quint64(0x0007804A1144) << false << false
        << QStringList{"Add Braille display: 00:07:80:4A:11:44. Remove on disconnect: false",
                       "Address was not found"}
        << QStringList() << saved << false << 3;
    // Here no BlueZ answers, so the activation fails. The remove-on-disconnect wish must not stick
    // after a failure, hence false although the request said true.
    QTest::newRow("activate an unpaired display")
        << "activate" << OTHER << true << false
        << QStringList{"Activate Braille display: 00:07:80:4A:11:33. Remove on disconnect: true",
                       "Failed to activate braille display"}
        << QStringList() << saved << false << 3;
    QTest::newRow("activate an unlisted display")
        << "activate" << quint64(0x0007804A1144) << false << false
        << QStringList{"Activate Braille display: 00:07:80:4A:11:44. Remove on disconnect: false",
                       "Address was not found"}
        << QStringList() << saved << false << 3;
    // The display is only listed, not saved. The program is told of the removal, and the saved
    // display stays.
    QTest::newRow("remove a listed display")
        << "remove" << OTHER << false << false
        << QStringList{"Remove Braille display: 00:07:80:4A:11:33"}
        << QStringList{"displayRemoved 7804a1133"} << saved << false << 3;
    // The saved display has not been discovered in this bench, yet it can be removed: a removal
    // also looks at the saved address, not only at the list.
    QTest::newRow("remove the saved display")
        << "remove" << SEARCHED << false << false
        << QStringList{"Remove Braille display: 00:07:80:4A:11:22"}
        << QStringList{"displayRemoved 7804a1122"} << forgotten << false << 3;
    // A busy manager refuses the removal, and as this is not the saved display there is nothing to
    // forget, so no hook is called.
    QTest::newRow("remove a listed display while adding another")
        << "remove" << OTHER << false << true
        << QStringList{"Remove Braille display: 00:07:80:4A:11:33"} << QStringList() << saved
        << false << 1;
    // Out of range, and the manager busy: it is forgotten all the same.
    QTest::newRow("remove the unlisted saved display while adding another")
        << "remove" << SEARCHED << false << true
        << QStringList{"Remove Braille display: 00:07:80:4A:11:22"}
        << QStringList{"displayRemoved 7804a1122"} << forgotten << false << 1;
    QTest::newRow("remove an unknown display")
        << "remove" << quint64(0x0007804A1144) << false << false
        << QStringList{"Remove Braille display: 00:07:80:4A:11:44", "Address was not found"}
        << QStringList() << saved << false << 3;
}

void TestHalvexAccessories::displayRequests()
{
    QFETCH(QString, request);
    QFETCH(quint64, address);
    QFETCH(bool, removeOnDisconnect);
    QFETCH(bool, busy);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, hooks);
    QFETCH(QString, saved);
    QFETCH(bool, removesOnDisconnect);
    QFETCH(int, stateAfter);

    // The saved display is searched for, not in range yet; the central
    // watches and sees another display and a speaker.
    AccessoryBench bench(3);
    bench.discover(foundDevice(OTHER, "Focus 14 BT"));
    bench.discover(
        foundDevice(SPEAKER, "Kitchen speaker", false, false, VFoundBluetoothDevice::Speaker));
    // Occupies the manager with a third display, since a pairing that has begun does not finish
    // during the test. That add also ends the search, which is why the busy rows expect state 1.
    if (busy) {
        bench.discover(foundDevice(0x0007804A1155, "Focus 14 BT 5"));
        QVERIFY(bench.request(P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID, 0x0007804A1155, 0));
        QCOMPARE(bench.node.bluetooth()->pairingState(), VBluetoothManager::PairingDisplay);
        // Its own success is not this case's.
        bench.node.registerInitialParameters(SEARCHED_NAME, SEARCHED, QString(), 0, false, 1,
                                             QString(), QString(), QString(), false, QDateTime());
        // Drops the "displaySet" of the third display, which would otherwise appear before the
        // hooks of the request under test.
        bench.node.hooks.clear();
    }
    // Taken after the setup, so it already holds the display, the speaker and, when busy, the
    // third device. The request must leave all of them in place.
    const QList<VFoundBluetoothDevice> listed = bench.node.detected();
    const int before = bench.publications();

    ThreadMessageLog log;
    const QBluetoothUuid characteristic =
        request == "add"        ? P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID
        : request == "activate" ? P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID
                                : P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID;
    // The type is 0 in every row, even where the address is a speaker's. For a removal the last
    // argument is not sent.
    QVERIFY(bench.request(characteristic, address, 0, removeOnDisconnect));

    QStringList logged = log.messages();
    // Keeps the expected lines and any other line that speaks of displays, searching or an address
    // not found, so an unexpected one of those fails the comparison while unrelated messages do
    // not. "Failed to activate braille display" has a small b and passes only by being listed in
    // `lines`.
    logged.erase(std::remove_if(logged.begin(), logged.end(),
                                [&lines](const QString& line) {
                                    return !lines.contains(line) &&
                                           !line.contains("Braille display") &&
                                           !line.contains("not found") &&
                                           !line.contains("searching");
                                }),
                 logged.end());
    QCOMPARE(logged, lines);
    QCOMPARE(bench.node.hooks, hooks);
    QCOMPARE(bench.node.savedDisplay(), saved);
    QCOMPARE(bench.node.removesDisplayOnDisconnect(), removesOnDisconnect);
    QCOMPARE(bench.node.scanState(), stateAfter);
    // Only a successful activation republishes; a removal leaves the record.
    QCOMPARE(bench.node.detected(), listed);
    QCOMPARE(bench.publications(), before);
}

// The saved speaker ends in 71:99 and is never discovered, while the kitchen speaker ends in 71:13
// and is listed. The rows can thus tell a lookup in the list from one among the saved devices.
void TestHalvexAccessories::speakerRequests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("hooks");
    QTest::addColumn<QString>("saved");

    const QString saved = "Flip 00:1A:7D:DA:71:99";
    const QString kitchen = "Kitchen speaker 00:1A:7D:DA:71:13";
    const QString forgotten = " 00:00:00:00:00:00";
    QTest::newRow("add") << "add" << SPEAKER << false
                         << QStringList{"Add Speaker: 00:1A:7D:DA:71:13"}
                         << QStringList{"speakerAdded 1a7dda7113 Kitchen speaker"} << kitchen;
    QTest::newRow("add while busy")
        << "add" << SPEAKER << true << QStringList{"Add Speaker: 00:1A:7D:DA:71:13"}
        << QStringList() << saved;
    // Adding looks only at the discovered devices, so even the speaker already saved is not found
    // while it is out of range.
    QTest::newRow("add an unlisted speaker")
        << "add" << quint64(0x001A7DDA7199) << false
        << QStringList{"Add Speaker: 00:1A:7D:DA:71:99", "Address was not found"} << QStringList()
        << saved;
    // Removing a speaker that is listed but not saved unpairs it and tells the program, and leaves
    // the saved one alone.
    QTest::newRow("remove a listed speaker")
        << "remove" << SPEAKER << false
        << QStringList{"Remove speaker: 00:1A:7D:DA:71:13", "UNPAIRING_SPEAKER"}
        << QStringList{"speakerRemoved 1a7dda7113"} << saved;
    // A removal also accepts the saved address, so a speaker out of range can still be forgotten.
    QTest::newRow("remove the unlisted saved speaker")
        << "remove" << quint64(0x001A7DDA7199) << false
        << QStringList{"Remove speaker: 00:1A:7D:DA:71:99", "UNPAIRING_SPEAKER"}
        << QStringList{"speakerRemoved 1a7dda7199"} << forgotten;
    // Unlike the saved display, which is forgotten even while the manager is busy, the saved
    // speaker stays and the program is not told.
    QTest::newRow("remove while busy")
        << "remove" << quint64(0x001A7DDA7199) << true
        << QStringList{"Remove speaker: 00:1A:7D:DA:71:99"} << QStringList() << saved;
    QTest::newRow("remove an unknown speaker")
        << "remove" << quint64(0x001A7DDA7177) << false
        << QStringList{"Remove speaker: 00:1A:7D:DA:71:77", "Address was not found"}
        << QStringList() << saved;
}

void TestHalvexAccessories::speakerRequests()
{
    QFETCH(QString, request);
    QFETCH(quint64, address);
    QFETCH(bool, busy);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, hooks);
    QFETCH(QString, saved);

    // Left unstarted so that a speaker can be saved first. No display is registered with it, so no
    // search starts and the node scans only for the watching central.
    AccessoryBench bench(1, false);
    bench.node.registerInitialParameters(QString(), 0, "Flip", 0x001A7DDA7199, false, 1, QString(),
                                         QString(), QString(), false, QDateTime());
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.watch());
    bench.discover(
        foundDevice(SPEAKER, "Kitchen speaker", false, false, VFoundBluetoothDevice::Speaker));
    // A display being paired is enough to block requests for speakers, since the manager handles
    // one pairing at a time.
    if (busy) {
        bench.discover(foundDevice(OTHER, "Focus 14 BT"));
        QVERIFY(bench.request(P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID, OTHER, 0));
        QCOMPARE(bench.node.bluetooth()->pairingState(), VBluetoothManager::PairingDisplay);
    }
    // When busy, the setup has added a display, and its "displaySet" must not count as a result of
    // the speaker request.
    bench.node.hooks.clear();

    ThreadMessageLog log;
    // Type 1 marks the address as a speaker's; a display is added through the same characteristic
    // with type 0.
    QVERIFY(bench.request(request == "add" ? P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID
                                           : P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID,
                          address, 1));
    QStringList logged = log.messages();
    // Lines about the busy display fall away here. "peaker" matches both spellings, "Speaker" and
    // "speaker", and "UNPAIRING_SPEAKER" needs its own test because it is all capitals.
    logged.erase(std::remove_if(logged.begin(), logged.end(),
                                [](const QString& line) {
                                    return !line.contains("peaker") && !line.contains("SPEAKER") &&
                                           !line.contains("not found");
                                }),
                 logged.end());
    QCOMPARE(logged, lines);
    QCOMPARE(bench.node.hooks, hooks);
    QCOMPARE(bench.node.savedSpeaker(), saved);
}

void TestHalvexAccessories::removeWhileAddingCancelsIt()
{
    // The central adds a display for this connection only, then removes it
    // while the manager still pairs it: the pairing is canceled and the
    // display forgotten, and nothing is left to remove when the central goes.
    AccessoryBench bench(1);
    bench.discover(foundDevice(OTHER, "Focus 14 BT"));
    QVERIFY(bench.request(P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID, OTHER, 0, 1));
    // The wish is recorded when the request is accepted, while the pairing is still running, so
    // the removal below has to take it back.
    QVERIFY(bench.node.removesDisplayOnDisconnect());
    QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), OTHER);
    // Differs from a removal refused by a busy manager: here the display being paired is the very
    // one to remove, so the request cancels the pairing.
    QVERIFY(bench.request(P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID, OTHER, 0));
    QVERIFY(!bench.node.removesDisplayOnDisconnect());
    QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), quint64(0));
    // A default QBluetoothAddress prints as 00:00:00:00:00:00, so this is the text of a display
    // without name or address.
    QCOMPARE(bench.node.savedDisplay(), " " + QBluetoothAddress().toString());
    // The program hears of the display as soon as the add is accepted, not when the pairing
    // succeeds. It therefore needs the removal as well, and in this order, to end up with nothing
    // saved.
    QCOMPARE(bench.node.hooks,
             (QStringList{"displaySet 7804a1133 Focus 14 BT", "displayRemoved 7804a1133"}));
}

// Runs the tests with a QCoreApplication, so no display server is needed. The moc output has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHalvexAccessories)
#include "tst_halvex_accessories.moc"

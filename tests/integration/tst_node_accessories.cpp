// The node controller's braille displays with BlueZ as python-dbusmock's
// bluez5 template plays it on a private system bus; the displays in range as
// the simulated radio lists them; brltty as a recording program of a sandbox
// root.

#include "bluetooth/v_bluetooth_manager.h"
#include "bluetooth/v_classic_radio.h"
#include "bluetooth/v_sim_classic_radio.h"
#include "bluez_bench.h"
#include "found_device.h"
#include "platform/v_termination_signals.h"
#include "test_node.h"
#include "thread_message_log.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>
#include <memory>

using P = VHalvexPeripheral;

namespace
{
const QString DISPLAY = QStringLiteral("00:07:80:4A:11:22");
const QString DISPLAY_NAME = QStringLiteral("Focus 40 BT 1234");
const QString OTHER_DISPLAY = QStringLiteral("00:07:80:4A:11:33");
const QString OTHER_NAME = QStringLiteral("Focus 14 BT 77");

quint64 number(const QString& address)
{
    return QBluetoothAddress(address).toUInt64();
}

// An address as the characteristics that name a display take it: eight bytes,
// least significant first.
QByteArray addressBytes(const QString& address)
{
    QByteArray bytes;
    for (int i = 0; i < 8; ++i)
        bytes.append(char((number(address) >> (8 * i)) & 0xFF));
    return bytes;
}

// Starts the node with the Halvex connected to it, told of every change of
// the displays' count.
bool startWithHalvex(NodeBench& bench)
{
    bench.node.start(true);
    return bench.connectHalvex() &&
           bench.central.subscribe(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID);
}
// The hooks, without the Bluetooth manager's announcements that brltty does
// not run: it makes them whenever it makes sure of that.
QStringList withoutBrlttyStops(const QStringList& hooks)
{
    QStringList kept = hooks;
    kept.removeAll(QStringLiteral("brltty 0"));
    return kept;
}

// The hooks, without brltty's starts and stops: while BlueZ pairs a display
// that it already reports paired, the manager may start brltty for it twice.
QStringList withoutBrlttyStarts(const QStringList& hooks)
{
    QStringList kept = withoutBrlttyStops(hooks);
    kept.removeAll(QStringLiteral("brltty 1"));
    return kept;
}
} // namespace

class TestNodeAccessories : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialSearchTakesTheSavedDisplay_data();
    void initialSearchTakesTheSavedDisplay();
    void activationMarksOneDisplayActive();
    void displayForOneConnectionGoesWithTheCentral_data();
    void displayForOneConnectionGoesWithTheCentral();
    void brlttyStoppedAsItStartsLeavesTheProgramRunning();

private:
    // A display BlueZ knows, paired or not.
    bool addDevice(const QString& address, const QString& name, bool paired);

    std::unique_ptr<BluezBench> bluez;
};

void TestNodeAccessories::initTestCase()
{
    bluez = std::make_unique<BluezBench>();
    const QString calls = bluez->root.filePath(QStringLiteral("brltty.calls"));
    QVERIFY2(bluez->start(QStringLiteral("tst_node_accessories"),
                          QStringLiteral("#!/bin/sh\n"
                                         "printf '%s\\n' \"$*\" >> '%1'\n"
                                         "exec sleep 600\n")
                              .arg(calls)
                              .toUtf8()),
             qPrintable(bluez->error()));
    // No BrlAPI server listens there: the display driver only retries.
    qputenv("BRLAPI_HOST", ":59997");
}

void TestNodeAccessories::init()
{
    QVERIFY2(bluez->reset(), qPrintable(bluez->error()));
    const QString directory = bluez->radio.path();
    VClassicRadio::setFactory([directory] {
        return std::make_unique<VSimClassicRadio>(directory,
                                                  QBluetoothAddress("02:00:00:00:00:01"));
    });
}

void TestNodeAccessories::cleanup()
{
    VClassicRadio::setFactory({});
}

bool TestNodeAccessories::addDevice(const QString& address, const QString& name, bool paired)
{
    // The agent has tests of its own.
    return !bluez->addDevice(address, name, BluezBench::Pairing::Unasked).isEmpty() &&
           (!paired || bluez->pairDevice(address, 7936));
}

void TestNodeAccessories::initialSearchTakesTheSavedDisplay_data()
{
    QTest::addColumn<bool>("pairedBefore");
    QTest::newRow("unpaired: paired again") << false;
    QTest::newRow("paired: activated") << true;
}

void TestNodeAccessories::initialSearchTakesTheSavedDisplay()
{
    QFETCH(bool, pairedBefore);
    QVERIFY(addDevice(DISPLAY, DISPLAY_NAME, pairedBefore));
    QVERIFY(addDevice(OTHER_DISPLAY, OTHER_NAME, false));
    QVERIFY(bluez->writeClassic({QJsonObject{{"address", OTHER_DISPLAY}, {"name", OTHER_NAME}},
                                 QJsonObject{{"address", DISPLAY}, {"name", DISPLAY_NAME}}}));

    NodeBench bench;
    bench.node.registerInitialParameters(DISPLAY_NAME, number(DISPLAY), QString(), 0, false, 1,
                                         QString(), QString(), QString(), false, QDateTime());
    ThreadMessageLog log;
    bench.node.start(true);
    QCOMPARE(bench.node.scanState(), 2);
    QVERIFY(log.contains("Starting initial search for Braille display"));

    QTRY_VERIFY_WITH_TIMEOUT(bench.node.hooks.contains("brltty 1"), PROCESS_WAIT_MS);
    QVERIFY(log.contains("Bluetooth scan stoped. Not more searching for Braille display"));
    QCOMPARE(bench.node.scanState(), 0);
    QVERIFY(!bench.node.bluetooth()->scanning());
    QCOMPARE(bench.node.searchedDisplay(), quint64(0));
    QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), number(DISPLAY));
    QVERIFY(bluez->paired(DISPLAY));
    QVERIFY(!bluez->paired(OTHER_DISPLAY));
    QCOMPARE(
        bluez->mock.methodCalls(BluezBench::devicePath(DISPLAY), QStringLiteral("Pair")).size(),
        pairedBefore ? 0 : 1);
    // Once or twice: the manager may start it again when BlueZ confirms the
    // pairing.
    // The recording program writes its arguments once it runs.
    QTRY_VERIFY_WITH_TIMEOUT(!bluez->brlttyCalls().isEmpty(), PROCESS_WAIT_MS);
    for (const QString& call : bluez->brlttyCalls())
        QVERIFY2(call.contains("-d bluetooth:00:07:80:4a:11:22 -b fs"), qPrintable(call));
    // The program keeps the display it had saved; nobody asked for another.
    QCOMPARE(withoutBrlttyStarts(bench.node.hooks), QStringList());
    QCOMPARE(bench.node.savedDisplay(), DISPLAY_NAME + ' ' + DISPLAY);
}

void TestNodeAccessories::activationMarksOneDisplayActive()
{
    QVERIFY(addDevice(DISPLAY, DISPLAY_NAME, true));
    QVERIFY(addDevice(OTHER_DISPLAY, OTHER_NAME, true));
    NodeBench bench;
    QVERIFY(startWithHalvex(bench));
    // The manager's record of the display in use: another one.
    emit bench.node.bluetooth()->brailleDisplayFound(
        foundDevice(number(OTHER_DISPLAY), OTHER_NAME, true, true));
    emit bench.node.bluetooth()->brailleDisplayFound(
        foundDevice(number(DISPLAY), DISPLAY_NAME, true));
    const int publications =
        bench.central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID).size();
    bench.node.hooks.clear();

    QVERIFY(bench.central.write(P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID,
                                addressBytes(DISPLAY) + QByteArray("\0\0", 2)));

    QCOMPARE(bench.central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID).size(),
             publications + 1);
    QCOMPARE(bench.central.readDescriptor(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[0],
                                          P::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID),
             hex("3311"
                 "4a8007000000"
                 "01000001"));
    QCOMPARE(bench.central.readDescriptor(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[1],
                                          P::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID),
             hex("2211"
                 "4a8007000000"
                 "01010001"));
    QCOMPARE(withoutBrlttyStops(bench.node.hooks),
             QStringList{"displaySet 7804a1122 " + DISPLAY_NAME});
    QCOMPARE(bench.node.savedDisplay(), DISPLAY_NAME + ' ' + DISPLAY);
    QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), number(DISPLAY));
    // The scan for the central runs on; brltty waits for its end.
    QVERIFY(bench.node.bluetooth()->scanning());
    QVERIFY(bluez->brlttyCalls().isEmpty());
    QVERIFY(bench.central.subscribe(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID, false));
    QTRY_VERIFY_WITH_TIMEOUT(bench.node.hooks.contains("brltty 1"), PROCESS_WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!bluez->brlttyCalls().isEmpty(), PROCESS_WAIT_MS);
    QVERIFY(bluez->brlttyCalls().first().contains("-d bluetooth:00:07:80:4a:11:22 -b fs"));
}

void TestNodeAccessories::displayForOneConnectionGoesWithTheCentral_data()
{
    QTest::addColumn<bool>("pairedFirst");
    QTest::addColumn<bool>("centralBack");
    QTest::newRow("central gone while pairing") << false << false;
    QTest::newRow("central gone while pairing, and back") << false << true;
    QTest::newRow("central gone once paired") << true << false;
}

void TestNodeAccessories::displayForOneConnectionGoesWithTheCentral()
{
    QFETCH(bool, pairedFirst);
    QFETCH(bool, centralBack);
    QVERIFY(addDevice(DISPLAY, DISPLAY_NAME, false));
    NodeBench bench;
    QVERIFY(startWithHalvex(bench));
    emit bench.node.bluetooth()->brailleDisplayFound(
        foundDevice(number(DISPLAY), DISPLAY_NAME, false));

    QVERIFY(bench.central.write(P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID,
                                addressBytes(DISPLAY) + QByteArray("\0\1", 2)));
    QVERIFY(bench.node.removesDisplayOnDisconnect());
    QCOMPARE(bench.node.bluetooth()->pairingState(), VBluetoothManager::PairingDisplay);
    if (pairedFirst) {
        QTRY_COMPARE_WITH_TIMEOUT(bench.node.bluetooth()->pairingState(), VBluetoothManager::Idle,
                                  PROCESS_WAIT_MS);
        QVERIFY(bluez->paired(DISPLAY));
    }
    bench.central.disconnectFromPeripheral();
    QVERIFY(!bench.node.removesDisplayOnDisconnect());
    if (centralBack) {
        // The peripheral builds its next service once the last one is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(bench.connectHalvex());
    }

    const QStringList before{"connected", "displaySet 7804a1122 " + DISPLAY_NAME};
    if (centralBack) {
        QTRY_VERIFY_WITH_TIMEOUT(bench.node.hooks.contains("brltty 1"), PROCESS_WAIT_MS);
        QCOMPARE(withoutBrlttyStarts(bench.node.hooks),
                 before + QStringList({"disconnected", "connected"}));
        QVERIFY(bluez->paired(DISPLAY));
        QCOMPARE(bench.node.savedDisplay(), DISPLAY_NAME + ' ' + DISPLAY);
        QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), number(DISPLAY));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!bluez->paired(DISPLAY), PROCESS_WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(bench.node.bluetooth()->pairingState(), VBluetoothManager::Idle,
                              PROCESS_WAIT_MS);
    // Once paired it goes with the central; else brltty ran for it once it
    // was paired, and it went then.
    QCOMPARE(withoutBrlttyStarts(bench.node.hooks),
             before + (pairedFirst ? QStringList({"displayRemoved 7804a1122", "disconnected"})
                                   : QStringList({"disconnected", "displayRemoved 7804a1122"})));
    if (!pairedFirst)
        QVERIFY(bench.node.hooks.indexOf("brltty 1") <
                bench.node.hooks.indexOf("displayRemoved 7804a1122"));
    QCOMPARE(bench.node.hooks.filter("brltty").last(), QStringLiteral("brltty 0"));
    QCOMPARE(bench.node.savedDisplay(), " " + QBluetoothAddress().toString());
    QCOMPARE(bench.node.bluetooth()->activeDisplayAddress(), quint64(0));
}

void TestNodeAccessories::brlttyStoppedAsItStartsLeavesTheProgramRunning()
{
    // The program's own handling of SIGTERM, as the node programs have it.
    VTerminationSignals termination(0);
    QSignalSpy stopRequested(&termination, &VTerminationSignals::terminationRequested);
    QVERIFY(addDevice(DISPLAY, DISPLAY_NAME, true));
    NodeBench bench;
    QVERIFY(startWithHalvex(bench));
    emit bench.node.bluetooth()->brailleDisplayFound(
        foundDevice(number(DISPLAY), DISPLAY_NAME, true));
    const QByteArray address = addressBytes(DISPLAY);
    QVERIFY(bench.central.write(P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID,
                                address + QByteArray("\0\0", 2)));

    // The scan's end starts brltty for the display, whose removal stops it
    // before it has even begun to run.
    QVERIFY(bench.central.subscribe(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID, false));
    QVERIFY(bench.central.write(P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID,
                                address + QByteArray(1, '\0')));
    QVERIFY(bench.node.hooks.contains("displayRemoved 7804a1122"));
    QTRY_VERIFY_WITH_TIMEOUT(!bluez->paired(DISPLAY), PROCESS_WAIT_MS);
    QCoreApplication::processEvents();
    QCOMPARE(stopRequested.count(), 0);
}

QTEST_GUILESS_MAIN(TestNodeAccessories)
#include "tst_node_accessories.moc"

#include "bluetooth/v_bluetooth_manager.h"
#include "braille/v_braille_display.h"
#include "braille/v_braille_usb_monitor.h"
#include "message_log.h"
#include "test_node.h"
#include "wifi/v_wifi_manager.h"

#include <QTimer>

using P = VHalvexPeripheral;

class TestHalvexBase : public QObject
{
    Q_OBJECT
private slots:
    void startAdvertisesOnlyWhenAsked();
    void startSearchesSavedDisplay();
    void registerInitialParametersDoesNotNotify();

    // Qt Test pairs a slot with its _data slot by name: the _data slot fills a table first, and
    // the slot then runs once per row. Renaming one without the other cuts the link, and QFETCH
    // then finds no data.
    void centralRequests_data();
    void centralRequests();
    void roleRequests();
    void refusedMinFreeSpaceKeepsTelemetry();
    void installRequest_data();
    void installRequest();

    void connectPublishesTelemetryAtOnce();
    void disconnectReachesHook();
    void gattErrorReachesHook();
    void forwarders();

    void usbDisplays();
    void brlttyStartRestartsAdvertisingWhenIdle_data();
    void brlttyStartRestartsAdvertisingWhenIdle();
    void brailleInputReachesHooks();

    void localAlarmWithCentral();
    void localAlarmWithoutCentral();
    void localAlarmEndsProgramWhenPeersKnown_data();
    void localAlarmEndsProgramWhenPeersKnown();

    void accessoryListShowsSavedDevices();
    void accessoryRequestsForUnknownAddresses_data();
    void accessoryRequestsForUnknownAddresses();
    void savedAccessoriesRemovedWhileNotListed_data();
    void savedAccessoriesRemovedWhileNotListed();
    void wifiRequestsAgainstEmptyList();
};

void TestHalvexBase::startAdvertisesOnlyWhenAsked()
{
    NodeBench bench;
    bench.node.start(false);
    // start(false) still builds a controller but keeps it off the air, so its state remains
    // UnconnectedState and the central's attempt to connect must fail.
    QVERIFY(bench.controller());
    QCOMPARE(bench.controller()->state(), QLowEnergyController::UnconnectedState);
    QVERIFY(!bench.central.connectTo(bench.controller()));
}

void TestHalvexBase::startSearchesSavedDisplay()
{
    {
        // With no saved display there is nothing to search for, so start() must advertise without
        // announcing a search. The inner block destroys this bench and its log before the second
        // half builds its own.
        NodeBench bench;
        MessageLog log;
        bench.node.start(true);
        QCOMPARE(bench.controller()->state(), QLowEnergyController::AdvertisingState);
        QVERIFY(!log.anyContains("Starting initial search"));
    }
    NodeBench bench;
    bench.node.registerInitialParameters("Focus", 0x001122334455, QString(), 0, false, 1, "1.0",
                                         QString(), QString(), false, QDateTime());
    // Without an adapter that can inquire the Bluetooth manager cannot scan:
    // no search is claimed, and none is waited for.
    MessageLog log;
    bench.node.start(true);
    QVERIFY(!log.anyContains("Starting initial search"));
    QVERIFY(log.messages.contains(
        "No initial search for Braille display: Bluetooth scanning is not available"));
    QCOMPARE(bench.node.scanState(), 0);
}

void TestHalvexBase::registerInitialParametersDoesNotNotify()
{
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.central.connectTo(bench.controller()));
    // Subscribing for text before the restore gives a wrongly sent update message a place to show
    // up. Without it, the empty notification list below would prove little.
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QSignalSpy changed(bench.node.adapter, &P::telemetryChanged);
    bench.node.registerInitialParameters("Focus", 0x001122334455, "Flip", 0xAABBCCDDEEFF, true, 2,
                                         "1.0", "1.1", "Update ready", true, QDateTime());
    QCOMPARE(changed.count(), 0);
    QVERIFY(bench.node.adapter->installAutomatically);
    // Restored settings are stored without being announced: the setting itself is on, but
    // installAutomaticallyNotified stays false. roleRequests() expects the opposite when the
    // change is requested over the adapter.
    QVERIFY(!bench.node.adapter->installAutomaticallyNotified);
    QCOMPARE(bench.node.adapter->updateStatus, 2);
    QVERIFY(bench.node.adapter->sendingLogsEnabled());
    QVERIFY(bench.central.notifications().isEmpty());

    // The restored state reaches the next central.
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    // The telemetry subscription makes the central count as connected, so the saved versions can
    // now be read as installed|available. Byte 1 of the telemetry record carries the restored
    // log-sending flag.
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.0|1.1"));
    QCOMPARE(bench.telemetry().last().at(1), '\x01');
}

void TestHalvexBase::centralRequests_data()
{
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<QStringList>("hooks");

    // A configuration value is read by position: byte 0 asks for the alarm, byte 1 for
    // identification, byte 2 is the minimum free space in percent and byte 3 the language. A zero
    // byte asks for nothing and a value may end early, so 00001e makes a single request, 0x1e = 30
    // percent.
    QTest::newRow("alarm") << hex("01") << QStringList{"Alarm requested"} << QStringList{"alarm"};
    QTest::newRow("identification")
        << hex("0001") << QStringList{"Identification requested"} << QStringList{"identification"};
    QTest::newRow("free space") << hex("00001e")
                                << QStringList{"Set min free space percent requested: 30"}
                                << QStringList{"minFreeSpace 30"};
    QTest::newRow("language") << hex("000000ff") << QStringList{"Set user language: 255"}
                              << QStringList{"language 255"};
    QTest::newRow("all four") << hex("01010203")
                              << QStringList{"Alarm requested", "Identification requested",
                                             "Set min free space percent requested: 2",
                                             "Set user language: 3"}
                              << QStringList{"alarm", "identification", "minFreeSpace 2",
                                             "language 3"};
}

void TestHalvexBase::centralRequests()
{
    QFETCH(QByteArray, configuration);
    QFETCH(QStringList, logLines);
    QFETCH(QStringList, hooks);
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    // Connecting has already recorded a hook, so the list is emptied to leave just what the write
    // causes.
    bench.node.hooks.clear();
    for (const QString& line : logLines)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(line));
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, configuration));
    QCOMPARE(bench.node.hooks, hooks);
    // An accepted free space value also shows in telemetry, at byte 3. Rows that lack byte 2 or
    // have zero there have set nothing, so they skip the check. The size test comes first to keep
    // at(2) in range.
    if (configuration.size() > 2 && configuration.at(2))
        QCOMPARE(bench.telemetry().last().at(3), configuration.at(2));
}

void TestHalvexBase::roleRequests()
{
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    bench.node.hooks.clear();
    TestPeripheral* adapter = bench.node.adapter;

    QTest::ignoreMessage(QtDebugMsg, "Send logs requested: true");
    // The adapter's signals are emitted directly, which tests the node's reaction without any
    // bytes being parsed. The log-sending flag is expected back in telemetry byte 1 at once.
    emit adapter->setSendingLogsRequested(true);
    QCOMPARE(bench.telemetry().last().at(1), '\x01');

    QTest::ignoreMessage(QtDebugMsg, "Set install updates automatically: true");
    emit adapter->setInstallUpdatesAutomaticallyRequested(true);
    QVERIFY(adapter->installAutomatically);
    QVERIFY(adapter->installAutomaticallyNotified);

    QTest::ignoreMessage(QtDebugMsg, "Audio module mac address received: 00:11:22:33:44:55");
    emit adapter->audioModuleAddressGot(QBluetoothAddress("00:11:22:33:44:55"));

    QCOMPARE(bench.node.hooks, (QStringList{"sendLogs 1", "installAutomatically 1",
                                            "audioModule 00:11:22:33:44:55"}));
}

void TestHalvexBase::refusedMinFreeSpaceKeepsTelemetry()
{
    NodeBench bench;
    bench.node.acceptMinFreeSpace = false;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    // The record count is taken before the write so that silence can be proved. 0x50 reaches the
    // hook as 80, the hook refuses it, and no further record may go out.
    const int records = bench.telemetry().size();
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, hex("000050")));
    QVERIFY(bench.node.hooks.contains("minFreeSpace 80"));
    QCOMPARE(bench.telemetry().size(), records);
    // Forces a record out to show that the refused 80 was not kept for later either: byte 3 still
    // holds 0xff, its value before any setting.
    bench.node.adapter->updateTelemetry();
    QCOMPARE(bench.telemetry().last().at(3), '\xff');
}

void TestHalvexBase::installRequest_data()
{
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted") << true;
    QTest::newRow("refused") << false;
}

void TestHalvexBase::installRequest()
{
    QFETCH(bool, accepted);
    NodeBench bench;
    bench.node.acceptInstall = accepted;
    bench.node.registerInitialParameters(QString(), 0, QString(), 0, false, 2, "1.0", "1.1",
                                         "Update ready", false, QDateTime());
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QTest::ignoreMessage(QtDebugMsg, "Install update");
    emit bench.node.adapter->installUpdateRequested();
    QVERIFY(bench.node.hooks.contains("installUpdate"));
    // Acceptance moves the status from 2 to 3 and drops the available version from the record,
    // giving 1.0| with the separator kept. A refusal must leave both as they were, so the central
    // still reads 1.0|1.1.
    QCOMPARE(bench.node.adapter->updateStatus, accepted ? 3 : 2);
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID),
             QByteArray(accepted ? "1.0|" : "1.0|1.1"));
}

void TestHalvexBase::connectPublishesTelemetryAtOnce()
{
    NodeBench bench;
    // Set before the start, so the first record has to bring the stored 42 without a later change
    // to trigger it.
    bench.node.setPowerLevel(42);
    bench.node.start(true);
    QVERIFY(bench.central.connectTo(bench.controller()));
    // Announced after the link is up: the message has to come from the telemetry subscription and
    // not from the connection itself.
    QTest::ignoreMessage(QtDebugMsg, "halvex connected");
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QCOMPARE(bench.telemetry().size(), 1);
    QCOMPARE(bench.telemetry()[0].at(0), char(42));
    QCOMPARE(bench.node.hooks, QStringList{"connected"});
}

void TestHalvexBase::disconnectReachesHook()
{
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QTest::ignoreMessage(QtDebugMsg, "halvex disconnected");
    bench.central.disconnectFromPeripheral();
    // The exact list also shows that a single disconnect raises no gattError hook.
    QCOMPARE(bench.node.hooks, (QStringList{"connected", "disconnected"}));
}

void TestHalvexBase::gattErrorReachesHook()
{
    NodeBench bench;
    bench.node.start(true);
    bench.controller()->raiseError(QLowEnergyController::AdvertisingError);
    QCOMPARE(bench.node.hooks, QStringList{"gattError"});
}

void TestHalvexBase::forwarders()
{
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    bench.node.setPowerLevel(77);
    bench.node.setCurrentIpAddress(0x0A000001);
    // 77 is 0x4d in byte 0, bytes 1 and 2 are the log and alarm flags, and 0xff in byte 3 is a
    // free space limit not yet set. The address 0x0A000001 follows with its low byte first, as 01
    // 00 00 0a.
    QCOMPARE(bench.telemetry().last().left(8), hex("4d0000ff0100000a"));
    bench.node.setUpdateStatus(4, "2.0", "2.1", QString());
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("2.0|2.1"));
    QCOMPARE(bench.node.adapter->updateStatus, 4);
    // The answers are this machine's.
    const VWiFiManager wifi(nullptr);
    QCOMPARE(bench.node.currentWiFiIpAddress(), wifi.currentWiFiIpAddress());
    QCOMPARE(bench.node.ethernetConnected(), wifi.ethernetConnected());
}

void TestHalvexBase::usbDisplays()
{
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    VBrailleUsbMonitor* usb = bench.node.usb();

    QTest::ignoreMessage(QtDebugMsg,
                         "USB Braille display connected path=/dev/bus/usb/001/004 driver=fs");
    // The first display becomes the one in use, and telemetry byte 8 reports it. Later events are
    // judged by their path against this one.
    emit usb->brailleDisplayConnected("fs", "/dev/bus/usb/001/004");
    QCOMPARE(bench.telemetry().last().at(8), '\x01');
    const int records = bench.telemetry().size();

    QTest::ignoreMessage(QtDebugMsg,
                         "USB Braille display connected path=/dev/bus/usb/001/005 driver=hw");
    QTest::ignoreMessage(QtDebugMsg, "Ignoring. Other Braille display is already connected.");
    // A second display is logged and ignored, and so is its removal. Neither may add a record,
    // since the first display is still in use.
    emit usb->brailleDisplayConnected("hw", "/dev/bus/usb/001/005");
    QTest::ignoreMessage(QtDebugMsg, "USB Braille display disconnected path=/dev/bus/usb/001/005");
    QTest::ignoreMessage(QtDebugMsg, "Ignoring. Display is not active.");
    emit usb->brailleDisplayRemoved("/dev/bus/usb/001/005");
    QCOMPARE(bench.telemetry().size(), records);

    // The path matches the display in use, so this removal counts and byte 8 falls back to 0.
    emit usb->brailleDisplayRemoved("/dev/bus/usb/001/004");
    QCOMPARE(bench.telemetry().last().at(8), '\x00');
    // With none in use, a removal is not taken for the one in use.
    QTest::ignoreMessage(QtDebugMsg, "USB Braille display disconnected path=");
    QTest::ignoreMessage(QtDebugMsg, "Ignoring. Display is not active.");
    emit usb->brailleDisplayRemoved(QString());
}

void TestHalvexBase::brlttyStartRestartsAdvertisingWhenIdle_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("usbDisplay");
    QTest::addColumn<bool>("central");
    QTest::addColumn<bool>("restarts");

    // A restart needs three things together: brltty has started, no USB display is in use and no
    // central is connected. Each of the later rows breaks one of them.
    QTest::newRow("idle") << true << false << false << true;
    QTest::newRow("stopped") << false << false << false << false;
    QTest::newRow("USB display in use") << true << true << false << false;
    QTest::newRow("central connected") << true << false << true << false;
}

void TestHalvexBase::brlttyStartRestartsAdvertisingWhenIdle()
{
    QFETCH(bool, started);
    QFETCH(bool, usbDisplay);
    QFETCH(bool, central);
    QFETCH(bool, restarts);
    NodeBench bench;
    bench.node.start(true);
    if (usbDisplay)
        emit bench.node.usb()->brailleDisplayConnected("fs", "/dev/bus/usb/001/004");
    if (central)
        QVERIFY(bench.connectHalvex());
    // The node's start has already advertised once, so the expectation is relative to the count at
    // this point. The hook must be called in each row, whether advertising restarts or not.
    const int starts = bench.controller()->advertisingStarts();
    emit bench.node.bluetooth()->brlttyStarted(started);
    QCOMPARE(bench.controller()->advertisingStarts(), starts + (restarts ? 1 : 0));
    QVERIFY(bench.node.hooks.contains(QString("brltty %1").arg(started)));
}

void TestHalvexBase::brailleInputReachesHooks()
{
    NodeBench bench;
    // The node is not started here: the display's signals have to reach the hooks from
    // construction on. Text still being typed and finished input arrive as separate hooks.
    emit bench.node.display()->currentBrailleInputTextChanged("hel");
    emit bench.node.display()->newUserInput("hello");
    QCOMPARE(bench.node.hooks, (QStringList{"typing hel", "input hello"}));
}

void TestHalvexBase::localAlarmWithCentral()
{
    NodeBench bench;
    // Known peers are the fallback that ends the program. Setting them here shows that a connected
    // central comes first: the alarm goes out in telemetry byte 2, and the peers are not even
    // asked about.
    bench.node.otherPeripheralsKnown = true;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    bench.node.sendLocalAlarmRequest();
    QCOMPARE(bench.telemetry().last().at(2), '\x01');
    QVERIFY(!bench.node.hooks.contains("otherPeripheralsAreKnown"));
}

void TestHalvexBase::localAlarmWithoutCentral()
{
    NodeBench bench;
    bench.node.start(true);
    QTest::ignoreMessage(QtDebugMsg, "Halvex is not connected");
    QTest::ignoreMessage(QtDebugMsg, "Addresses of other perpherals are not known.");
    bench.node.sendLocalAlarmRequest();
    // With neither a central nor known peers the alarm has nowhere to go: the node asks about the
    // peers once, logs the result and keeps running.
    QCOMPARE(bench.node.hooks, QStringList{"otherPeripheralsAreKnown"});
}

void TestHalvexBase::localAlarmEndsProgramWhenPeersKnown_data()
{
    QTest::addColumn<bool>("advertise");
    QTest::addColumn<bool>("centralWithoutSubscription");
    // A central that is linked but has not subscribed to telemetry counts as absent, and so does
    // one that cannot connect because the node is silent, so these rows share one outcome.
    QTest::newRow("advertising, no central") << true << false;
    QTest::newRow("a central that never subscribed") << true << true;
    QTest::newRow("not advertising") << false << false;
}

void TestHalvexBase::localAlarmEndsProgramWhenPeersKnown()
{
    QFETCH(bool, advertise);
    QFETCH(bool, centralWithoutSubscription);
    NodeBench bench;
    bench.node.otherPeripheralsKnown = true;
    bench.node.start(advertise);
    if (centralWithoutSubscription)
        QVERIFY(bench.central.connectTo(bench.controller()));
    // The request is queued because QCoreApplication::exit() has no effect before exec() runs.
    // Called directly, it would be lost and the loop would go on until the safety net.
    QTimer::singleShot(0, &bench.node, [&bench] { bench.node.sendLocalAlarmRequest(); });
    // A safety net only: the alarm ends the loop long before. It goes with the
    // node, so that it never reaches the loop of a later row.
    QTimer::singleShot(30000, &bench.node, [] { QCoreApplication::exit(-1); });
    // Exit code 3 shows that the alarm itself ended the loop; the safety net's -1 would fail the
    // comparison.
    QCOMPARE(QCoreApplication::exec(), 3);
}

void TestHalvexBase::accessoryListShowsSavedDevices()
{
    NodeBench bench;
    // One display and one speaker, both saved and neither discovered, already make a list of two.
    bench.node.registerInitialParameters("Focus", 0x001122334455, "Flip", 0xAABBCCDDEEFF, false, 1,
                                         QString(), QString(), QString(), false, QDateTime());
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.subscribe(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID));
    QCOMPARE(bench.central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID),
             QList<QByteArray>{hex("02")});
    QCOMPARE(bench.central.read(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[0]), QByteArray("Focus"));
    // The flags begin with the address as eight bytes, low byte first: AABBCCDDEEFF becomes ff ee
    // dd cc bb aa 00 00. Four more bytes complete the twelve.
    QCOMPARE(bench.central.readDescriptor(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[1],
                                          P::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID),
             hex("ffeeddccbbaa000000010100"));

    // A discovered speaker joins the list while the central watches.
    VFoundBluetoothDevice speaker;
    speaker.name = "Boom";
    speaker.address = QBluetoothAddress("01:02:03:04:05:06");
    speaker.type = VFoundBluetoothDevice::Speaker;
    speaker.discovered = true;
    QTest::ignoreMessage(QtDebugMsg, "New device added to list");
    emit bench.node.bluetooth()->speakerFound(speaker);
    QCOMPARE(bench.central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID).last(),
             hex("03"));
    // The newcomer is expected at index 0, where Focus was before. An index can therefore change
    // as the list grows and does not identify a device.
    QCOMPARE(bench.central.read(P::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[0]), QByteArray("Boom"));
    // The same record again publishes nothing.
    emit bench.node.bluetooth()->speakerFound(speaker);
    QCOMPARE(bench.central.notificationsOf(P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID).size(),
             2);
}

void TestHalvexBase::accessoryRequestsForUnknownAddresses_data()
{
    QTest::addColumn<QBluetoothUuid>("characteristic");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("announced");

    // The address 00:00:00:00:00:01, which no device in the list has, then
    // the device type and the remove-on-disconnect flag.
    const QByteArray unknown = hex("0100000000000000");
    // Requests to add or activate carry ten bytes: the address, the type (0 for a display, 1 for a
    // speaker) and the flag. Requests to remove carry nine, as no flag follows the type.
    QTest::newRow("add display")
        << P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID << unknown + hex("0000")
        << "Add Braille display: 00:00:00:00:00:01. Remove on disconnect: false";
    QTest::newRow("activate display")
        << P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID << unknown + hex("0001")
        << "Activate Braille display: 00:00:00:00:00:01. Remove on disconnect: true";
    QTest::newRow("remove display")
        << P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID << unknown + hex("00")
        << "Remove Braille display: 00:00:00:00:00:01";
    QTest::newRow("add speaker") << P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID
                                 << unknown + hex("0100") << "Add Speaker: 00:00:00:00:00:01";
    QTest::newRow("remove speaker") << P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID
                                    << unknown + hex("01") << "Remove speaker: 00:00:00:00:00:01";
}

void TestHalvexBase::accessoryRequestsForUnknownAddresses()
{
    QFETCH(QBluetoothUuid, characteristic);
    QFETCH(QByteArray, request);
    QFETCH(QString, announced);
    NodeBench bench;
    bench.node.registerInitialParameters("Focus", 0x001122334455, "Flip", 0xAABBCCDDEEFF, false, 1,
                                         QString(), QString(), QString(), false, QDateTime());
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QTest::ignoreMessage(QtDebugMsg, qPrintable(announced));
    QTest::ignoreMessage(QtDebugMsg, "Address was not found");
    QVERIFY(bench.central.write(characteristic, request));
    // The connection's own hook must remain the sole entry: a request for an unknown address ends
    // in the log and changes no saved device, although two are registered.
    QCOMPARE(bench.node.hooks, QStringList{"connected"});
}

void TestHalvexBase::savedAccessoriesRemovedWhileNotListed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("hooks");

    // A saved accessory out of range may still be removed.
    QTest::newRow("display") << hex("554433221100000000")
                             << QStringList{"connected", "displayRemoved 1122334455"};
    QTest::newRow("speaker") << hex("ffeeddccbbaa000001")
                             << QStringList{"connected", "speakerRemoved aabbccddeeff"};
}

void TestHalvexBase::savedAccessoriesRemovedWhileNotListed()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, hooks);
    NodeBench bench;
    bench.node.registerInitialParameters("Focus", 0x001122334455, "Flip", 0xAABBCCDDEEFF, false, 1,
                                         QString(), QString(), QString(), false, QDateTime());
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    // Capturing starts after the connection, so the log covers the removal alone.
    MessageLog log;
    QVERIFY(bench.central.write(P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID, request));
    QVERIFY(!log.anyContains("Address was not found"));
    QCOMPARE(bench.node.hooks, hooks);
}

void TestHalvexBase::wifiRequestsAgainstEmptyList()
{
    NodeBench bench;
    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    QTest::ignoreMessage(QtDebugMsg, "Activate Wi-Fi connection: Home");
    QTest::ignoreMessage(QtDebugMsg, "SSID was not found");
    QVERIFY(bench.central.write(P::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID, "Home"));
    QTest::ignoreMessage(QtDebugMsg, "Add new Wi-Fi connection: Home");
    QTest::ignoreMessage(QtDebugMsg, "SSID was not found");
    // Adding a network takes two writes, the password first and the network's name second.
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, "secret-pass"));
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Home"));
    QTest::ignoreMessage(QtDebugMsg, "Remove Wi-Fi connection: Away");
    QTest::ignoreMessage(QtDebugMsg, "Failed to delete connection");
    QVERIFY(bench.central.write(P::CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID, "Away"));

    QTest::ignoreMessage(QtDebugMsg, "Start monitoring Wi-Fi: true");
    // Subscribing to the count doubles as the request to monitor, and the count is published at
    // once, even when it is zero.
    QVERIFY(bench.central.subscribe(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID));
    QCOMPARE(bench.central.notificationsOf(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID),
             QList<QByteArray>{hex("00")});
}

// Provides a QCoreApplication without a GUI, which localAlarmEndsProgramWhenPeersKnown() needs for
// its event loop. The moc output is included afterwards because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(TestHalvexBase)
#include "tst_halvex_base.moc"

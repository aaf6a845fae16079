/*
 * Tests the program side of a recognition module: how requests from a central become calls of its
 * hooks and how accepted values come back as telemetry. A bench writes bytes into the
 * configuration record, the BLE adapter decodes them, and the node asks the matching hook. If the
 * hook accepts a value that differs from the current one, a new telemetry record goes out; a
 * refusal or an equal value sends none. Tests therefore count the records before and after an
 * action and then look at single bytes of the last one.
 */
#include "recognition/v_recognition_module_base.h"
#include "recognition/v_recognition_module_ble_adapter.h"
#include "recording_role_node.h"
#include "test_peripheral.h"
#include "wifi/v_wifi_manager.h"

#include <QTimer>

using P = VHalvexPeripheral;

namespace
{
// A recognition-module program that records its hooks and accepts or refuses
// every value request as the test says.
class TestRecognitionNode : public RecordingRoleNode<VRecognitionModuleBase>
{
    Q_OBJECT
public:
    // The number 12 becomes part of the advertised name, as the construction test checks.
    TestRecognitionNode()
        : RecordingRoleNode(12, QStringLiteral("test-module"), 512, QString(), 16000,
                            std::chrono::minutes(5), QStringLiteral("xmpp-secret"),
                            QStringLiteral("/tmp/recognition-module.log"))
    {
    }

    // This accessor and the next open the node's inner timer to the tests.
    bool ethernetPolling() const { return ethernetTimer->isActive(); }
    int ethernetInterval() const { return ethernetTimer->interval(); }

protected:
    void processAlarmRequest() override { hooks << "alarm"; }
    void processNewAudioModuleAddressReceived(const QBluetoothAddress&) override {}
    // The value hooks return what record answers, and that decides whether the node takes the
    // value over. A bool is written as 1 or 0, which gives texts such as "externalMicrophone 1".
    bool processSetUseExternalMicrophoneRequested(bool v) override
    {
        return record(QString("externalMicrophone %1").arg(v));
    }
    bool processSetPushToRecognizeRequested(bool v) override
    {
        return record(QString("pushToRecognize %1").arg(v));
    }
    bool processSetFontsScaleRequested(double v) override
    {
        return record(QString("fontsScale %1").arg(v));
    }
    bool processSetUseDemoModeRequested(bool v) override
    {
        return record(QString("demoMode %1").arg(v));
    }
    bool processSetSaveSoundRequested(bool v) override
    {
        return record(QString("saveSound %1").arg(v));
    }
    bool processSetEnableOnlineChatRequested(bool v) override
    {
        return record(QString("onlineChat %1").arg(v));
    }
    bool processSetEnableOnlineChatCommentsRequested(bool v) override
    {
        return record(QString("onlineChatComments %1").arg(v));
    }
    // The hooks without a result just note the call, since the node has nothing to accept or
    // refuse.
    void processNewSmartCaneAddressReceived(const QBluetoothAddress& a) override
    {
        hooks << "smartCane " + a.toString();
    }
    void processUserTextReceived(const QString& text) override { hooks << "userText " + text; }
    void processClearScreen() override { hooks << "clearScreen"; }
};

using ModuleBench = RoleNodeBench<TestRecognitionNode>;
} // namespace

class TestRecognitionModuleBase : public QObject
{
    Q_OBJECT
private slots:
    void construction();
    void valueRequests_data();
    void valueRequests();
    void sameValueCallsHookWithoutPublishing();
    void smartCaneAddressAndUserText();
    void clearScreenReachesTheProgram();
    void registrationPublishesOnMicrophoneChangeOnly_data();
    void registrationPublishesOnMicrophoneChangeOnly();
    void settersPublishOnChange();
};

void TestRecognitionModuleBase::construction()
{
    // Declared before the node and therefore destroyed after it.
    VMemoryRadio radio;
    TestRecognitionNode node;
    QCOMPARE(node.getBleAdapter()->parent(), &node);
    // Building the node must not start the polling; start does that below. The interval of 5000
    // milliseconds is set already.
    QVERIFY(!node.ethernetPolling());
    QCOMPARE(node.ethernetInterval(), 5000);
    node.start(true);
    QVERIFY(node.ethernetPolling());
    QCOMPARE(radio.peripheral()->advertisingData().localName(), QStringLiteral("speech-module-12"));
}

void TestRecognitionModuleBase::valueRequests_data()
{
    // The offset counts bytes in the configuration record, whereas telemetryByte counts them in
    // the telemetry record; the two layouts differ.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("hook");
    QTest::addColumn<int>("telemetryByte");
    QTest::addColumn<int>("telemetryValue");

    // A flag byte of 02 asks for true and 01 for false, which leaves 00 free to mean no request.
    QTest::newRow("external microphone") << 6 << hex("02") << "Set use external microphone: true"
                                         << "externalMicrophone 1" << 11 << 1;
    QTest::newRow("push to recognize") << 7 << hex("02") << "New 'push to recognize': true"
                                       << "pushToRecognize 1" << 12 << 1;
    // The request counts hundredths in two bytes, low byte first: 96 00 is 150, or 1.5. Telemetry
    // counts tenths in one byte, so 15 comes back.
    QTest::newRow("fonts scale") << 9 << hex("9600") << "New fonts scale from BLE: 1.5"
                                 << "fontsScale 1.5" << 14 << 15;
    QTest::newRow("demo mode") << 11 << hex("02") << "New Use Demo Mode: true"
                               << "demoMode 1" << 16 << 1;
    QTest::newRow("online chat") << 13 << hex("02") << "New Enable Online Chat: true"
                                 << "onlineChat 1" << 15 << 1;
    // Comments are bit 2 of byte 15, whose bit 1 is online chat. Saving sound shares byte 16 with
    // demo mode in the same way.
    QTest::newRow("online chat comments")
        << 14 << hex("02") << "New Enable Online Chat Comments: true"
        << "onlineChatComments 1" << 15 << 2;
    QTest::newRow("save sound") << 16 << hex("02") << "New Save Sound: true"
                                << "saveSound 1" << 16 << 2;
}

void TestRecognitionModuleBase::valueRequests()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logLine);
    QFETCH(QString, hook);
    QFETCH(int, telemetryByte);
    QFETCH(int, telemetryValue);

    for (const bool accept : {false, true}) {
        // A new bench for each answer, so that the hook list starts empty and the value is again
        // the initial one.
        ModuleBench bench;
        bench.node.accept = accept;
        const int records = bench.telemetry().size();
        // Qt Test fails the test if this message does not appear, so the line also checks the log
        // text.
        QTest::ignoreMessage(QtDebugMsg, qPrintable(logLine));
        QVERIFY(bench.configure(offset, bytes));
        QCOMPARE(bench.node.hooks, QStringList{hook});
        if (!accept) {
            // The hook was asked and refused, so the old value stands and there is nothing to
            // publish.
            QCOMPARE(bench.telemetry().size(), records);
            continue;
        }
        QCOMPARE(bench.telemetry().size(), records + 1);
        // Through uchar, because a plain char may be signed and would turn bytes above 127
        // negative.
        QCOMPARE(int(uchar(bench.telemetry().last().at(telemetryByte))), telemetryValue);
    }
}

void TestRecognitionModuleBase::sameValueCallsHookWithoutPublishing()
{
    ModuleBench bench;
    QVERIFY(bench.configure(7, hex("02")));
    // Counted after the first request, which was a change and has published its record.
    const int records = bench.telemetry().size();
    QVERIFY(bench.configure(7, hex("02")));
    // The hook runs again for an equal value; only the record is saved.
    QCOMPARE(bench.node.hooks, (QStringList{"pushToRecognize 1", "pushToRecognize 1"}));
    QCOMPARE(bench.telemetry().size(), records);
}

void TestRecognitionModuleBase::smartCaneAddressAndUserText()
{
    ModuleBench bench;
    QTest::ignoreMessage(QtDebugMsg, "Smart cane mac address received: 00:11:22:33:44:55");
    // The address travels low byte first in eight bytes, so 55 44 33 22 11 00 and two zero bytes
    // read as 00:11:22:33:44:55.
    QVERIFY(bench.central.write(P::PERIPHERALS_ADDRESSES_UUID, hex("5544332211000000")));
    QTest::ignoreMessage(QtDebugMsg, "User text: Hi there");
    // Length 9 includes the terminating zero of the literal. The hook must get the text without
    // it.
    QVERIFY(
        bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, QByteArray("Hi there", 9)));
    QCOMPARE(bench.node.hooks, (QStringList{"smartCane 00:11:22:33:44:55", "userText Hi there"}));
}

void TestRecognitionModuleBase::clearScreenReachesTheProgram()
{
    ModuleBench bench;
    // Clearing is a one-shot request without a value, so 01 triggers it and is not read as false.
    QVERIFY(bench.configure(12, hex("01")));
    QCOMPARE(bench.node.hooks, QStringList{"clearScreen"});
}

void TestRecognitionModuleBase::registrationPublishesOnMicrophoneChangeOnly_data()
{
    QTest::addColumn<bool>("useExternalMicrophone");
    QTest::addColumn<bool>("publishes");
    QTest::newRow("unchanged") << false << false;
    QTest::newRow("changed") << true << true;
}

void TestRecognitionModuleBase::registrationPublishesOnMicrophoneChangeOnly()
{
    QFETCH(bool, useExternalMicrophone);
    QFETCH(bool, publishes);
    ModuleBench bench;
    const int records = bench.telemetry().size();
    // Restores many values at once. Just the microphone flag differs between the two rows, so it
    // alone accounts for a record being published or not.
    bench.node.registerInitialParameters(80, true, 20, useExternalMicrophone, 1.5, true, true,
                                         0x001122334455, "Focus", 300, true, true, 1, true, false,
                                         "1.0", QString(), QString(), QDateTime());
    QCOMPARE(bench.telemetry().size(), records + (publishes ? 1 : 0));
    // Every restored value is in the record the change published, and in the
    // next one, in its place.
    QByteArray expected = hex("50010014000000000001010001000f01032c0100");
    expected[11] = char(useExternalMicrophone);
    // The wired link is this machine's.
    expected[19] = char(VWiFiManager(nullptr).ethernetConnected());
    if (publishes)
        QCOMPARE(bench.telemetry().last().toHex(), expected.toHex());
    // Forces a record out, so that the row which published nothing also shows that its values were
    // stored.
    bench.node.getBleAdapter()->updateTelemetry();
    QCOMPARE(bench.telemetry().last().toHex(), expected.toHex());
}

void TestRecognitionModuleBase::settersPublishOnChange()
{
    ModuleBench bench;
    const int records = bench.telemetry().size();
    bench.node.setFontsScale(1.0);
    bench.node.setFontsScale(1.0);
    bench.node.setConnectionsCount(7);
    bench.node.setSaveSound(true);
    bench.node.setOnlineChatCommentsEnabled(true);
    // Five calls but four records, because the second font scale equals the first.
    QCOMPARE(bench.telemetry().size(), records + 4);
    const QByteArray last = bench.telemetry().last();
    // 1.0 is ten tenths. In the next two bytes only the second bit is set, as online chat and demo
    // mode were left off.
    QCOMPARE(uchar(last.at(14)), uchar(10));
    QCOMPARE(uchar(last.at(15)), uchar(2));
    QCOMPARE(uchar(last.at(16)), uchar(2));
    QCOMPARE(uchar(last.at(17)), uchar(7));
}

QTEST_GUILESS_MAIN(TestRecognitionModuleBase)
#include "tst_recognition_module_base.moc"

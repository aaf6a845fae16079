/*
 * Drives a cane node through an in-memory radio and checks its answer to what a central writes:
 * the log lines, the hooks called with their arguments, and the telemetry or other values
 * published afterwards. CaneBench holds the node and the central; its configure() places bytes at
 * an offset of the configuration record, and node.accept sets what the hooks answer. That answer
 * decides whether a volume or an object mask is published, while button functions are published
 * regardless. The logs are started after the bench, so that messages of its start-up stay out of
 * the comparisons.
 */
#include "message_log.h"
#include "smartcane/v_smart_cane_base.h"
#include "smartcane/v_smart_cane_ble_adapter.h"
#include "test_cane_node.h"
#include "test_peripheral.h"

#include <QFile>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

using P = VHalvexPeripheral;
using A = VSmartCaneBleAdapter;

namespace
{
QBluetoothUuid uuid(const char* text)
{
    return QBluetoothUuid(QString::fromLatin1(text));
}

const QBluetoothUuid IMAGE_ID = uuid("D25C8045-DD6B-4CFA-BB87-D6E292FB625B");
const QBluetoothUuid SET_OBJECTS = uuid("6984DDC0-1A11-11EC-9621-0242AC130002");
const QBluetoothUuid GET_OBJECTS = uuid("6984E022-1A11-11EC-9621-0242AC130002");
const QBluetoothUuid SOS_PHONES = uuid("C73E8099-19CA-4BC5-9668-A743A7896B33");
const QBluetoothUuid TIME = uuid("2553499B-5565-4CAD-A072-EF17071A37B5");

// The names of the object classes in the log, bit 0 first.
const QStringList OBJECT_NAMES = {
    "BUS:",
    "CAR:",
    "ORANGE:",
    "BANANA:",
    "GLASS:",
    "BOTTLE:",
    "VASE:",
    "BICYCLE:",
    "FORK:",
    "SOFA:",
    "UMBRELLA:",
    "TOOTHBRUSH:",
    "KEYBOARD:",
    "BOOK:",
    "CAT:",
    "BED:",
    "CUP:",
    "SPOON:",
    "MICROWAVE_OVEN:",
    "MOBILE_PHONE:",
    "MONITOR:",
    "CARROT:",
    "COMPUTER_MOUSE:",
    "SOFT_TOY:",
    "BALL:",
    "KNIFE:",
    "SCISSORS:",
    "LAPTOP:",
    "OVEN:",
    "REMOTE:",
    "SINK:",
    "BACKPACK:",
    "TRAFFIC_LIGHT:",
    "BENCH:",
    "DOG:",
    "TABLE:",
    "CHAIR:",
    "BAG:",
    "SANDWICH:",
    "PLATE:",
    "TOILET_HAIR:",
    "DRYER:",
    "REFRIGERATOR:",
    "FLOWER:",
    "CLOCK:",
    "MAN:",
    "SUITCASE:",
    "APPLE:",
};

// The adapter is a child of the node, so the pointer is good for as long as the bench lives.
struct CaneBench : RoleNodeBench<TestCaneNode> {
    using RoleNodeBench::RoleNodeBench;
    A* adapter() const { return node.getBleAdapter(); }
};

// The log block that a mask must produce: the mask in decimal, a frame of 58 asterisks, one line
// for each of the 48 named bits, and the frame again. Bits 48 to 63 have no name, so they show up
// in the decimal number alone.
QStringList objectLines(qulonglong mask)
{
    const QString frame(58, '*');
    QStringList lines = {"set recognizing objects: " + QString::number(mask), frame};
    // The shift binds tighter than the &: for the mask 0x800000000000 the term is 1 at bit 47
    // alone, so APPLE is the one enabled class.
    for (int bit = 0; bit < OBJECT_NAMES.size(); ++bit)
        lines << OBJECT_NAMES[bit] + (mask >> bit & 1 ? " enabled" : " disabled");
    lines << frame;
    return lines;
}
} // namespace

class TestSmartCaneBase : public QObject
{
    Q_OBJECT
private slots:
    void construction();
    void acceptingHandlers_data();
    void acceptingHandlers();
    void voiceType_data();
    void voiceType();
    void buttonsFollowTheRequestWhateverTheHook_data();
    void buttonsFollowTheRequestWhateverTheHook();
    void recognizingObjects_data();
    void recognizingObjects();
    void hooksThatOnlyHearOfIt();
    void sosPhonesAreNotWrittenBack();
    void smsTextIsEchoed();
    void systemTimeScript();
    void registration_data();
    void registration();
    void programSetters();
    void noImageServerNoDownload();
};

void TestSmartCaneBase::construction()
{
    // Declared before the node and therefore destroyed after it, so the radio is there during the
    // node's whole life.
    VMemoryRadio radio;
    TestCaneNode node;
    QCOMPARE(node.getBleAdapter()->parent(), &node);
    node.start(true);
    QCOMPARE(radio.peripheral()->advertisingData().localName(), QStringLiteral("smart-cane-7"));
}

void TestSmartCaneBase::acceptingHandlers_data()
{
    // The offset and bytes describe the write into the configuration record. The last two columns
    // name one byte of the telemetry record and the value it must have once the hook has accepted.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("hook");
    QTest::addColumn<int>("telemetryByte");
    QTest::addColumn<int>("telemetryValue");

    QTest::newRow("ranger field") << 4 << hex("05") << "Set rangerField: 5"
                                  << "rangerField 5" << 9 << 5;
    // A switch is coded as 2 for on and 1 for off, which leaves 0 free to mean that nothing is
    // asked.
    QTest::newRow("debug mode on") << 5 << hex("02") << "Set debug mode: true"
                                   << "debugMode 1" << 10 << 1;
    QTest::newRow("debug mode off") << 5 << hex("01") << "Set debug mode: false"
                                    << "debugMode 0" << 10 << 0;
    // Telemetry byte 10 is shared: debug mode is its bit 0 and the embedded speaker its bit 1,
    // hence the value 2 with debug mode off.
    QTest::newRow("embedded speaker") << 17 << hex("02") << "Use embedded speaker: true"
                                      << "embeddedSpeaker 1" << 10 << 2;
    // The volume already stored is published all the same.
    QTest::newRow("volume 0") << 6 << hex("01") << "Set audio volume: 0"
                              << "audioVolume 0" << 11 << 0;
    // A volume is written one higher than it is meant: 0x2b is 43 and asks for 42.
    QTest::newRow("volume 42") << 6 << hex("2b") << "Set audio volume: 42"
                               << "audioVolume 42" << 11 << 42;
    // Above the highest volume the Halvex is shown the volume the cane uses.
    QTest::newRow("volume 200") << 6 << hex("c9") << "Set audio volume: 200"
                                << "audioVolume 200" << 11 << 100;
    QTest::newRow("voice type") << 9 << hex("02") << "Set voice type: 2"
                                << "voiceType 2" << 14 << 2;
    // The speed is a little-endian 16-bit number: 2c 01 is 0x012c, or 300. Telemetry byte 12 holds
    // its low half, 0x2c.
    QTest::newRow("speech speed") << 7 << hex("2c01") << "Set speech speed: 300"
                                  << "speechSpeed 300" << 12 << 0x2c;
    QTest::newRow("read instruction") << 13 << hex("02") << "Set read instruction on start: true"
                                      << "readInstruction 1" << 18 << 1;
    QTest::newRow("clear added faces") << 10 << hex("01") << "Clear added faces"
                                       << "clearAddedFaces" << 15 << 0;
}

void TestSmartCaneBase::acceptingHandlers()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logLine);
    QFETCH(QString, hook);
    QFETCH(int, telemetryByte);
    QFETCH(int, telemetryValue);

    // Both answers of the hook are tried on a fresh bench, so the refused round leaves nothing
    // behind for the accepted one.
    for (const bool accept : {false, true}) {
        CaneBench bench;
        // Gives the clearing of the faces something to change: the accepted round must bring
        // telemetry byte 15 from 5 down to 0.
        bench.adapter()->setAddedFacesCount(5, true);
        bench.node.accept = accept;
        // Taken after the count of faces was published, so that record is not mistaken for an
        // effect of the write.
        const QList<QByteArray> before = bench.telemetry();
        MessageLog log;
        QVERIFY(bench.configure(offset, bytes));
        QCOMPARE(log.messages, QStringList{logLine});
        QCOMPARE(bench.node.hooks, QStringList{hook});
        if (!accept) {
            // A refused request is logged and reaches its hook, but no record goes out, not even
            // one with the old value.
            QCOMPARE(bench.telemetry(), before);
            continue;
        }
        QCOMPARE(bench.telemetry().size(), before.size() + 1);
        QCOMPARE(int(uchar(bench.telemetry().last().at(telemetryByte))), telemetryValue);
    }
}

void TestSmartCaneBase::voiceType_data()
{
    QTest::addColumn<uchar>("type");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QStringList>("hooks");
    // Types 1 and 2 are known to the node. Anything else, here the next number and the largest
    // byte, is logged as unknown and reaches neither the hook nor the telemetry.
    QTest::newRow("1") << uchar(1) << "Set voice type: 1" << QStringList{"voiceType 1"};
    QTest::newRow("2") << uchar(2) << "Set voice type: 2" << QStringList{"voiceType 2"};
    QTest::newRow("3") << uchar(3) << "Unknown voice type: 3" << QStringList();
    QTest::newRow("255") << uchar(255) << "Unknown voice type: 255" << QStringList();
}

void TestSmartCaneBase::voiceType()
{
    QFETCH(uchar, type);
    QFETCH(QString, logLine);
    QFETCH(QStringList, hooks);
    CaneBench bench;
    const int records = bench.telemetry().size();
    MessageLog log;
    QVERIFY(bench.configure(9, QByteArray(1, char(type))));
    QCOMPARE(log.messages, QStringList{logLine});
    QCOMPARE(bench.node.hooks, hooks);
    // The number of expected hooks serves as the number of expected records: one for a known type,
    // none for an unknown one.
    QCOMPARE(bench.telemetry().size(), records + hooks.size());
}

void TestSmartCaneBase::buttonsFollowTheRequestWhateverTheHook_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<QStringList>("hooks");
    // Telemetry bytes 10 and 19 put together, since the three functions are spread over them: byte
    // 19 has button 0 in the low half and button 1 in the high half, byte 10 has button 2 from bit
    // 2 upwards.
    QTest::addColumn<QByteArray>("bytes10And19");

    QTest::newRow("0x30: button 1")
        << 14 << hex("30") << QStringList{"set buttons function: 3 for index: 1"}
        << QStringList{"buttons 3 1"} << hex("0030");
    QTest::newRow("0x03: button 0")
        << 14 << hex("03") << QStringList{"set buttons function: 3 for index: 0"}
        << QStringList{"buttons 3 0"} << hex("0003");
    // One byte with two requests: the low half is handled first, so 0x21 gives function 1 to
    // button 0 and then function 2 to button 1.
    QTest::newRow("0x21: both") << 14 << hex("21")
                                << QStringList{"set buttons function: 1 for index: 0",
                                               "set buttons function: 2 for index: 1"}
                                << QStringList{"buttons 1 0", "buttons 2 1"} << hex("0021");
    // Button 2 has a configuration byte of its own. Its function 5 shifted left by two is 20, the
    // 0x14 expected in byte 10.
    QTest::newRow("button 2") << 18 << hex("05")
                              << QStringList{"set buttons function: 5 for index: 2"}
                              << QStringList{"buttons 5 2"} << hex("1400");
}

void TestSmartCaneBase::buttonsFollowTheRequestWhateverTheHook()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, logLines);
    QFETCH(QStringList, hooks);
    QFETCH(QByteArray, bytes10And19);

    CaneBench bench;
    // The refusal must make no difference here: the functions asked for are published all the
    // same, with one record for each button.
    bench.node.accept = false;
    const int records = bench.telemetry().size();
    MessageLog log;
    QVERIFY(bench.configure(offset, bytes));
    QCOMPARE(log.messages, logLines);
    QCOMPARE(bench.node.hooks, hooks);
    QCOMPARE(bench.telemetry().size(), records + hooks.size());
    const QByteArray last = bench.telemetry().last();
    QCOMPARE((last.mid(10, 1) + last.mid(19, 1)).toHex(), bytes10And19.toHex());
}

void TestSmartCaneBase::recognizingObjects_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qulonglong>("mask");
    QTest::addColumn<bool>("accept");

    // The mask travels as eight bytes, lowest first, so bit 47 is the top bit of the sixth byte.
    QTest::newRow("bit 47 only") << hex("0000000000800000") << 0x800000000000ULL << true;
    QTest::newRow("bit 0 and unnamed bits")
        << hex("01000000000001ff") << 0xff01000000000001ULL << true;
    QTest::newRow("refused") << hex("ffffffffffffffff") << 0xffffffffffffffffULL << false;
    QTest::newRow("nothing") << hex("0000000000000000") << 0ULL << true;
}

void TestSmartCaneBase::recognizingObjects()
{
    QFETCH(QByteArray, value);
    QFETCH(qulonglong, mask);
    QFETCH(bool, accept);
    CaneBench bench;
    // A mask unlike those of the rows, so that a refused write can be told from an accepted one:
    // after a refusal 0x55 must still be there.
    bench.adapter()->setRecognizingObjects(0x55);
    QVERIFY(bench.central.subscribe(GET_OBJECTS));
    // Subscribing already published the mask held at that time; without this it would be counted
    // among the results.
    bench.central.clearNotifications();
    bench.node.accept = accept;

    MessageLog log;
    QVERIFY(bench.central.write(SET_OBJECTS, value));
    QCOMPARE(log.messages, objectLines(mask));
    QCOMPARE(bench.node.hooks, QStringList{QString("recognizingObjects %1").arg(mask, 0, 16)});
    if (accept) {
        QCOMPARE(bench.central.notificationsOf(GET_OBJECTS), QList<QByteArray>{value});
        QCOMPARE(bench.adapter()->currentRecognizingObjects(), mask);
    } else {
        QVERIFY(bench.central.notificationsOf(GET_OBJECTS).isEmpty());
        QCOMPARE(bench.adapter()->currentRecognizingObjects(), 0x55ULL);
    }
}

void TestSmartCaneBase::hooksThatOnlyHearOfIt()
{
    CaneBench bench;
    MessageLog log;
    // Each address takes eight bytes, lowest byte first, of which six count: 55 44 33 22 11 00 is
    // read as 00:11:22:33:44:55.
    QVERIFY(bench.central.write(P::PERIPHERALS_ADDRESSES_UUID,
                                hex("5544332211000000ab89674523010000")));
    QVERIFY(bench.configure(16, hex("01")));
    QCOMPARE(log.messages,
             (QStringList{"Recognition module mac address received: 00:11:22:33:44:55",
                          "Audio module mac address received: 01:23:45:67:89:AB",
                          "restore previous software version"}));
    QCOMPARE(bench.node.hooks, (QStringList{"recognitionModule 00:11:22:33:44:55",
                                            "audioModule 01:23:45:67:89:AB", "restore"}));
}

void TestSmartCaneBase::sosPhonesAreNotWrittenBack()
{
    CaneBench bench;
    // Three slots of six bytes, lowest byte first, then a byte of flags in which bit 0 stands for
    // a plus before the first number: 7b is 123, c8 01 is 456, and the third slot is empty.
    const QByteArray value = hex("7b0000000000"
                                 "c80100000000"
                                 "000000000000"
                                 "ff");
    MessageLog log;
    QVERIFY(bench.central.write(SOS_PHONES, value));
    QCOMPARE(log.messages, QStringList{"SOS phone numbers: (\"+123\", \"+456\")"});
    QCOMPARE(bench.node.hooks, QStringList{"sos +123,+456"});
    // The flags tell who wrote the value last. The node would publish 03 for its two numbers with
    // a plus, so reading ff shows that the central's own bytes are still there.
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), value.toHex());
    QCOMPARE(bench.adapter()->currentSosPhones(), (QStringList{"+123", "+456"}));
}

void TestSmartCaneBase::smsTextIsEchoed()
{
    CaneBench bench;
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // Subscribing sends the current SMS text at once. It is empty here, so just the prefix
    // arrives: two backslashes and an s.
    QCOMPARE(collectTexts(bench.central), QStringList{"\\\\s"});
    bench.central.clearNotifications();

    MessageLog log;
    const QString text = QString::fromUtf8("Буду в 5 \"у входа\"");
    // The zero byte closes the text on the wire; it must not turn up in the hook or in the echo.
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, text.toUtf8() + '\0'));
    // The first message alone is compared, and value() gives an empty string instead of failing an
    // assertion if nothing was logged. Quotes inside the text are escaped in the log.
    QCOMPARE(log.messages.value(0), QString::fromUtf8("SMS text: \"Буду в 5 \\\"у входа\\\"\""));
    QCOMPARE(bench.node.hooks, QStringList{"sms " + text});
    QCOMPARE(collectTexts(bench.central), QStringList{"\\\\s" + text});
}

// The script is the device's own; here a stand-in in the sandbox root
// records its argument.
void TestSmartCaneBase::systemTimeScript()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath("usr/local/bin"));
    QFile script(root.filePath("usr/local/bin/set_time.sh"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Each argument is appended with a bar after it, so the file shows how many arguments came and
    // where each one ended. The exit status 3 checks that a failing script adds nothing to the
    // log.
    script.write("#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/arguments\"\nexit 3\n");
    // Closed before it is run, because Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("TESSARY_ROOT", root.path().toUtf8());

    CaneBench bench;
    MessageLog log;
    QVERIFY(bench.central.write(TIME, hex("80e3f26900000000")));
    // Shows that the time is unsigned throughout: read as a signed number it would reach the log
    // and the script as -1.
    QVERIFY(bench.central.write(TIME, hex("ffffffffffffffff")));
    // One byte is too short for a time, so it appears neither in the log nor among the script's
    // arguments.
    QVERIFY(bench.central.write(TIME, hex("01")));
    qunsetenv("TESSARY_ROOT");
    QCOMPARE(log.messages, (QStringList{"Set new system timestamp: 1777525632",
                                        "Set new system timestamp: 18446744073709551615"}));
    QFile arguments(root.filePath("usr/local/bin/arguments"));
    // Read without waiting: the test relies on the script having finished by the time the write
    // returns.
    QVERIFY(arguments.open(QIODevice::ReadOnly));
    QCOMPARE(arguments.readAll(), QByteArray("1777525632|18446744073709551615|"));

    // Without the script the request is only logged.
    QTemporaryDir empty;
    qputenv("TESSARY_ROOT", empty.path().toUtf8());
    QVERIFY(bench.central.write(TIME, hex("0100000000000000")));
    qunsetenv("TESSARY_ROOT");
    QCOMPARE(log.messages.last(), QStringLiteral("Set new system timestamp: 1"));
}

void TestSmartCaneBase::registration_data()
{
    QTest::addColumn<uchar>("volume");
    QTest::newRow("volume already stored") << uchar(0);
    QTest::newRow("new volume") << uchar(42);
}

// Everything restored goes out in the one record that the volume publishes.
void TestSmartCaneBase::registration()
{
    QFETCH(uchar, volume);
    CaneBench bench;
    QVERIFY(bench.central.subscribe(GET_OBJECTS));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    bench.central.write(P::TEXT_RECEIVED_CHARACTERISTIC_UUID, hex("01"));
    // Drops what the subscriptions and the start sent, so that the single record expected below is
    // the registration's own.
    bench.central.clearNotifications();

    bench.node.registerInitialParameters(80, true, 20, 3, true, volume, "Focus 40", 0x001122334455,
                                         "Flip", 0x0a0b0c0d0e0f, 2, 300, 4, true, 2, "1.0", "1.1",
                                         QString(), true, {3, 5, 5}, QDateTime(), true, 0x8001,
                                         {"+123", "456", "789", "1"}, "on my way");

    // The restored values at their places in the record. Byte 10 is 0x17: debug mode 1, speaker 2,
    // and function 5 of button 2 shifted to 20. The last byte 0x53 holds function 5 of button 1
    // above function 3 of button 0.
    QByteArray expected = hex("50010014"
                              "00000000"
                              "00"
                              "03"
                              "17"
                              "00"
                              "2c01"
                              "02"
                              "04"
                              "01"
                              "02"
                              "01"
                              "53");
    // The volume is the one byte that differs between the rows.
    expected[11] = char(volume);
    QCOMPARE(bench.telemetry().size(), 1);
    QCOMPARE(bench.telemetry()[0].toHex(), expected.toHex());
    QCOMPARE(bench.central.notificationsOf(GET_OBJECTS),
             QList<QByteArray>{hex("0180000000000000")});
    // Of the four numbers given three are kept. 15 03 is 0x0315, or 789, and the flags are 01
    // because the first number alone has a plus.
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), QByteArray("7b0000000000"
                                                                "c80100000000"
                                                                "150300000000"
                                                                "01"));
    // The update message, empty here, goes to a connected central first.
    QCOMPARE(collectTexts(bench.central), (QStringList{QString(), "\\\\son my way"}));
}

void TestSmartCaneBase::programSetters()
{
    CaneBench bench;
    const int records = bench.telemetry().size();
    MessageLog log;
    bench.node.setAudioVolumeApp(9);
    // The same volume again: it is logged and published a second time. These two records, one for
    // the faces and one for the button make the four expected below.
    bench.node.setAudioVolumeApp(9);
    QCOMPARE(log.messages, (QStringList{"Set audio volume: 9", "Set audio volume: 9"}));
    bench.node.setAddedFacesCount(6);
    bench.node.setButtonsFunctions(7, 1);
    QCOMPARE(bench.telemetry().size(), records + 4);
    const QByteArray last = bench.telemetry().last();
    QCOMPARE(int(last.at(11)), 9);
    QCOMPARE(int(last.at(15)), 6);
    // Function 7 of button 1 sits in the high half of the byte, hence 0x70.
    QCOMPARE(int(uchar(last.at(19))), 0x70);
}

void TestSmartCaneBase::noImageServerNoDownload()
{
    CaneBench bench;
    MessageLog log;
    // The id is written in the order in which it is printed, unlike the numbers, which go lowest
    // byte first.
    QVERIFY(bench.central.write(IMAGE_ID, hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")));
    QCOMPARE(log.messages,
             (QStringList{"New image id got: {0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
                          "No image server is set: image {0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0} "
                          "is not downloaded"}));
    // The id is just logged: no download waits, and no hook hears of the image.
    QVERIFY(bench.node.pendingImages().isEmpty());
    QVERIFY(bench.node.hooks.isEmpty());
}

QTEST_GUILESS_MAIN(TestSmartCaneBase)
#include "tst_smart_cane_base.moc"

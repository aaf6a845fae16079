/*
 * Checks the cane's BLE adapter by itself, with no node above it: what it advertises, how it lays
 * out its service, how it fills its part of the telemetry record, and how it turns written values
 * into requests. The setters stand in for the node, a central on an in-memory radio for the
 * Halvex, and a request log writes each request down as a line of text to compare. A central that
 * is merely connected is not yet the node's Halvex; its subscription to the telemetry makes it so,
 * and several tests look at the adapter before and after that step.
 */
#include "expected_gatt_layout.h"
#include "message_log.h"
#include "role_adapter_rows.h"
#include "smart_cane_request_log.h"
#include "smartcane/v_smart_cane_ble_adapter.h"
#include "test_peripheral.h"

#include <QLowEnergyCharacteristic>
#include <QTimer>
#include <QtEndian>
#include <ctime>
#include <iterator>

using P = VHalvexPeripheral;
using A = VSmartCaneBleAdapter;
using Props = QLowEnergyCharacteristic::PropertyTypes;

namespace
{
// The descriptor to which a central writes to switch the notifications of a characteristic on or
// off.
const QBluetoothUuid CCCD(QBluetoothUuid::ClientCharacteristicConfiguration);
const QBluetoothUuid IMAGE_ID = uuid("D25C8045-DD6B-4CFA-BB87-D6E292FB625B");
const QBluetoothUuid SET_OBJECTS = uuid("6984DDC0-1A11-11EC-9621-0242AC130002");
const QBluetoothUuid GET_OBJECTS = uuid("6984E022-1A11-11EC-9621-0242AC130002");
const QBluetoothUuid SOS_PHONES = uuid("C73E8099-19CA-4BC5-9668-A743A7896B33");
const QBluetoothUuid TIME = uuid("2553499B-5565-4CAD-A072-EF17071A37B5");

// The base bytes of a record in which no base field was set.
const QByteArray BASE_TELEMETRY = hex("ff0000ff0000000000");

// The smart cane's service as the Halvex knows it, written out independently
// of the classes: the base layout, then the cane's five characteristics.
QList<ExpectedCharacteristic> expectedLayout()
{
    const Props notify = QLowEnergyCharacteristic::Notify;
    const Props write = QLowEnergyCharacteristic::Write;
    const Props read = QLowEnergyCharacteristic::Read;
    const QList<ExpectedDescriptor> cccd = expectedClientConfiguration();

    QList<ExpectedCharacteristic> layout = expectedBaseLayout();
    layout.append({uuid("D25C8045-DD6B-4CFA-BB87-D6E292FB625B"), write, {}});
    layout.append({uuid("6984DDC0-1A11-11EC-9621-0242AC130002"), write, {}});
    layout.append({uuid("6984E022-1A11-11EC-9621-0242AC130002"), notify, cccd});
    // Without notifications there is no descriptor either: a central learns of new numbers by
    // reading the value.
    layout.append({uuid("C73E8099-19CA-4BC5-9668-A743A7896B33"), read | write, {}});
    // The time goes both ways, written by a central that sets it and notified by the adapter's
    // clock, so this one needs the descriptor as well.
    layout.append({uuid("2553499B-5565-4CAD-A072-EF17071A37B5"), write | notify, cccd});
    return layout;
}

// The id shows in the advertised name; tests that do not look at the name take the default.
struct CaneBench : GattBench<A> {
    explicit CaneBench(uint id = 7) : GattBench(id, nullptr) {}
};

// One telemetry setter of the cane, with the value it is driven to and the
// role share (bytes 9 to 19) it then shows.
struct FieldSetter {
    const char* name;
    // A plain function pointer is enough because the lambdas of the table capture nothing. The
    // caller chooses whether the new value is published.
    void (*set)(A& adapter, bool notify);
    // Eleven bytes as hexadecimal text, compared as text so that a failure prints readable bytes.
    const char* share;
};

// Every share is that of a fresh adapter with this one field set, so the bytes other than the
// field's own are zero. The speed 300 is 0x012c and shows as 2c 01; the function 4 shows as 04, as
// 40 or, shifted by two bits for button 2, as 10.
const FieldSetter FIELD_SETTERS[] = {
    {"ranger field", [](A& a, bool notify) { a.setCurrentRangerField(3, notify); },
     "0300000000000000000000"},
    {"debug mode", [](A& a, bool notify) { a.setDebugMode(true, notify); },
     "0001000000000000000000"},
    {"embedded speaker", [](A& a, bool notify) { a.setUseEmbeddedSpeaker(true, notify); },
     "0002000000000000000000"},
    {"audio volume", [](A& a, bool notify) { a.setCurrentAudioVolume(42, notify); },
     "00002a0000000000000000"},
    {"speech speed", [](A& a, bool notify) { a.setCurrentSpeechSpeed(300, notify); },
     "0000002c01000000000000"},
    {"voice type", [](A& a, bool notify) { a.setCurrentVoiceType(2, notify); },
     "0000000000020000000000"},
    {"added faces", [](A& a, bool notify) { a.setAddedFacesCount(9, notify); },
     "0000000000000900000000"},
    {"install automatically",
     [](A& a, bool notify) { a.setInstallUpdatesAutomatically(true, notify); },
     "0000000000000001000000"},
    {"read instruction", [](A& a, bool notify) { a.setReadInstructionOnStart(true, notify); },
     "0000000000000000000100"},
    {"button 0", [](A& a, bool notify) { a.setButtonsFunctions(4, 0, notify); },
     "0000000000000000000004"},
    {"button 1", [](A& a, bool notify) { a.setButtonsFunctions(4, 1, notify); },
     "0000000000000000000040"},
    {"button 2", [](A& a, bool notify) { a.setButtonsFunctions(4, 2, notify); },
     "0010000000000000000000"},
};

// The cane's sixteen bytes of the RFC 4122 form of this id, most significant first.
const QUuid IMAGE_UUID(QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
} // namespace

class TestSmartCaneBleAdapter : public QObject
{
    Q_OBJECT
private slots:
    void advertising_data();
    void advertising();
    void serviceLayout();

    void telemetryShare_data();
    void telemetryShare();
    void shortRecordIsPaddedNotOverrun();
    void settersPublishEvenUnchanged_data();
    void settersPublishEvenUnchanged();
    void buttonIndexBeyondTheThreeIsIgnored();
    void updateStatusTravelsUnmarked();

    void configurationShare_data();
    void configurationShare();
    void peripheralsAddresses_data();
    void peripheralsAddresses();
    void imageId_data();
    void imageId();
    void newRecognizingObjects_data();
    void newRecognizingObjects();
    void recognizingObjectsDescriptor_data();
    void recognizingObjectsDescriptor();
    void recognizingObjectsPublishedWhileConnected();
    void newTime_data();
    void newTime();
    void clockPublishedWhileConnected();

    void sosPhonesPublished_data();
    void sosPhonesPublished();
    void sosPhonesParsed_data();
    void sosPhonesParsed();
    void sosPhonesOnEveryConnection();
    void smsTextEchoed_data();
    void smsTextEchoed();

private:
    void requestsOfWrite(const QBluetoothUuid& characteristic);
};

void TestSmartCaneBleAdapter::advertising_data()
{
    QTest::addColumn<uint>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0u << "smart-cane-0";
    QTest::newRow("7") << 7u << "smart-cane-7";
    // The largest unsigned id; printed through a signed type it would come out as -1.
    QTest::newRow("largest") << 4294967295u << "smart-cane-4294967295";
}

void TestSmartCaneBleAdapter::advertising()
{
    QFETCH(uint, id);
    QFETCH(QString, name);
    CaneBench bench(id);
    const QLowEnergyAdvertisingData data = bench.controller()->advertisingData();
    QCOMPARE(data.localName(), name);
    QCOMPARE(data.services(), QList<QBluetoothUuid>{uuid("0000183B-0000-1000-8000-00805F9B34FB")});
    QVERIFY(data.includePowerLevel());
    // No test step starts the advertising: it is running once the bench is built.
    QCOMPARE(bench.controller()->state(), QLowEnergyController::AdvertisingState);
}

void TestSmartCaneBleAdapter::serviceLayout()
{
    CaneBench bench;
    // A plain connection is enough to see the service; the layout does not wait for the central to
    // become the node's Halvex.
    QVERIFY(bench.central.connectTo(bench.controller()));
    const QVector<VGattDatabase::Service> services = bench.central.services();
    QCOMPARE(services.size(), 1);
    QCOMPARE(services[0].uuid, uuid("0000183b-0000-1000-8000-00805f9b34fb"));

    compareLayout(services[0].characteristics, expectedLayout());
}

void TestSmartCaneBleAdapter::telemetryShare_data()
{
    QTest::addColumn<uchar>("rangerField");
    QTest::addColumn<bool>("debugMode");
    QTest::addColumn<bool>("embeddedSpeaker");
    QTest::addColumn<uchar>("volume");
    QTest::addColumn<ushort>("speed");
    QTest::addColumn<uchar>("voice");
    QTest::addColumn<uchar>("faces");
    QTest::addColumn<bool>("installAutomatically");
    QTest::addColumn<uchar>("updateStatus");
    QTest::addColumn<bool>("readInstruction");
    QTest::addColumn<uchar>("button0");
    QTest::addColumn<uchar>("button1");
    QTest::addColumn<uchar>("button2");
    QTest::addColumn<QByteArray>("share");

    // The table checks the type of each cell against its column, and a bare 0 would be an int;
    // these two give zero the types of the byte and speed columns.
    const uchar o = 0;
    const ushort none = 0;
    QTest::newRow("initial") << o << false << false << o << none << o << o << false << o << false
                             << o << o << o << hex("0000000000000000000000");
    // Three fields meet in byte 10: debug mode adds 1, the speaker 2 and function 5 of button 2,
    // shifted by two bits, 20. Together that is 23, or 0x17.
    QTest::newRow("byte 10 is 0x17")
        << o << true << true << o << none << o << o << false << o << false << o << o << uchar(5)
        << hex("0017000000000000000000");
    // In byte 10 debug mode 1 and function 15 shifted to 60 make 61, or 0x3d. The speed 0x1234
    // goes low byte first. The last byte is 9 for button 1 above 7 for button 0.
    QTest::newRow("everything") << uchar(4) << true << false << uchar(80) << ushort(0x1234)
                                << uchar(2) << uchar(12) << true << uchar(3) << true << uchar(7)
                                << uchar(9) << uchar(15)
                                << hex("04"
                                       "3d"
                                       "50"
                                       "3412"
                                       "02"
                                       "0c"
                                       "01"
                                       "03"
                                       "01"
                                       "97");
    // The upper half of a function is dropped so that it cannot spill into its neighbour's bits:
    // 0x1a leaves a and 0xf2 leaves 2, which make 2a, and 0x31 leaves 1, which shifted by two bits
    // is 04.
    QTest::newRow("only low nibbles of the buttons fit")
        << o << false << false << o << none << o << o << false << o << false << uchar(0x1a)
        << uchar(0xf2) << uchar(0x31) << hex("000400000000000000002a");
    // The adapter shows the volume 255 as it is given; the limit of 100 seen with a whole node is
    // not applied here.
    QTest::newRow("largest values")
        << uchar(255) << false << false << uchar(255) << ushort(65535) << uchar(255) << uchar(255)
        << false << uchar(255) << false << o << o << o << hex("ff00ffffffffff00ff0000");
}

void TestSmartCaneBleAdapter::telemetryShare()
{
    QFETCH(uchar, rangerField);
    QFETCH(bool, debugMode);
    QFETCH(bool, embeddedSpeaker);
    QFETCH(uchar, volume);
    QFETCH(ushort, speed);
    QFETCH(uchar, voice);
    QFETCH(uchar, faces);
    QFETCH(bool, installAutomatically);
    QFETCH(uchar, updateStatus);
    QFETCH(bool, readInstruction);
    QFETCH(uchar, button0);
    QFETCH(uchar, button1);
    QFETCH(uchar, button2);
    QFETCH(QByteArray, share);

    CaneBench bench;
    A& a = bench.peripheral;
    // Set without publishing and before a connection, so the record that the Halvex gets at first
    // must already hold all of these values.
    a.setCurrentRangerField(rangerField, false);
    a.setDebugMode(debugMode, false);
    a.setUseEmbeddedSpeaker(embeddedSpeaker, false);
    a.setCurrentAudioVolume(volume, false);
    a.setCurrentSpeechSpeed(speed, false);
    a.setCurrentVoiceType(voice, false);
    a.setAddedFacesCount(faces, false);
    a.setInstallUpdatesAutomatically(installAutomatically, false);
    a.setUpdateStatus(updateStatus, QString(), QString(), QString(), false);
    a.setReadInstructionOnStart(readInstruction, false);
    a.setButtonsFunctions(button0, 0, false);
    a.setButtonsFunctions(button1, 1, false);
    a.setButtonsFunctions(button2, 2, false);
    QVERIFY(bench.connectHalvex());

    const QByteArray record = bench.telemetry();
    // Nine bytes of the base and eleven of the cane.
    QCOMPARE(record.size(), 20);
    // The cane's setters must leave the base part of the record alone.
    QCOMPARE(record.left(9), BASE_TELEMETRY);
    QCOMPARE(record.mid(9).toHex(), share.toHex());
}

void TestSmartCaneBleAdapter::shortRecordIsPaddedNotOverrun()
{
    A adapter(3, nullptr);
    adapter.setButtonsFunctions(2, 0, false);
    adapter.setReadInstructionOnStart(true, false);
    // One byte where the base would have put nine. The cane's fields have fixed places counted
    // from the start of the record, so the gap has to be filled first.
    QByteArray record = hex("ff");
    adapter.appendTelemetry(record);
    // The given byte is kept, bytes 1 to 17 are zero, and the instruction flag and the button land
    // at their usual places 18 and 19. The record is again twenty bytes long.
    QCOMPARE(record.toHex(), (hex("ff") + QByteArray(17, '\0') + hex("0102")).toHex());
}

void TestSmartCaneBleAdapter::settersPublishEvenUnchanged_data()
{
    // The row carries an index into the table, since a struct with a function pointer is not a
    // type that a test column takes as it is.
    QTest::addColumn<int>("setter");
    for (int i = 0; i < int(std::size(FIELD_SETTERS)); ++i)
        QTest::newRow(FIELD_SETTERS[i].name) << i;
}

// Each setter publishes with notify, the second time with the same value too;
// without notify the value waits for the next record.
void TestSmartCaneBleAdapter::settersPublishEvenUnchanged()
{
    QFETCH(int, setter);
    const FieldSetter& field = FIELD_SETTERS[setter];
    CaneBench bench;
    QVERIFY(bench.connectHalvex());
    // The connection itself brought a record, which must not count as the setter's.
    bench.central.clearNotifications();

    // Stores the value silently. The two calls that follow therefore both repeat a value already
    // held, and still each must give a record.
    field.set(bench.peripheral, false);
    QVERIFY(bench.telemetryRecords().isEmpty());
    field.set(bench.peripheral, true);
    field.set(bench.peripheral, true);
    const QList<QByteArray> records = bench.telemetryRecords();
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0], records[1]);
    QCOMPARE(records[1].mid(9).toHex(), QByteArray(field.share));
}

void TestSmartCaneBleAdapter::buttonIndexBeyondTheThreeIsIgnored()
{
    CaneBench bench;
    QVERIFY(bench.connectHalvex());
    const QByteArray before = bench.telemetry();
    bench.central.clearNotifications();
    // The first index past the end, some beyond it and the largest unsigned number. The function
    // 0xff would show in whichever byte it was written to.
    for (const uint index : {3u, 4u, 100u, 4294967295u})
        bench.peripheral.setButtonsFunctions(0xff, index, true);
    QVERIFY(bench.telemetryRecords().isEmpty());
    // Neither was a record sent nor did the current one change, so a bad index leaves no trace for
    // a later record to carry.
    QCOMPARE(bench.telemetry(), before);
}

// The cane's update message goes out as it is, with no control prefix, and
// its status code rides in telemetry byte 17.
void TestSmartCaneBleAdapter::updateStatusTravelsUnmarked()
{
    CaneBench bench;
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // Takes off the text that came with the subscription, so that the next texts are those of the
    // update alone.
    bench.receiveTexts();
    bench.central.clearNotifications();

    bench.peripheral.setUpdateStatus(4, "1.2.3", "1.2.4", "Installation failed", true);
    QCOMPARE(bench.telemetryRecords().size(), 1);
    QCOMPARE(bench.telemetryRecords()[0].at(17), '\x04');
    // The two versions share one characteristic, the first and the second joined by a bar.
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.2.3|1.2.4"));
    // The text arrives without the two backslashes and the s that mark an SMS text.
    QCOMPARE(bench.receiveTexts(), QStringList{"Installation failed"});
}

void TestSmartCaneBleAdapter::configurationShare_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");

    // Every byte asks for something. A record that ends inside the speech
    // speed stops there; bytes from 19 on are not read.
    const QByteArray full = hex("01010f07"
                                "05"
                                "02"
                                "2b"
                                "2c01"
                                "02"
                                "01"
                                "01"
                                "01"
                                "02"
                                "53"
                                "01"
                                "01"
                                "02"
                                "0b"
                                "ffff");
    // A request and the shortest record in which it appears.
    struct Request {
        int firstLength;
        const char* line;
    };
    // In the order of the bytes, which is the order the adapter must keep. The length is the
    // offset of the field's last byte plus one: the speed fills bytes 7 and 8 and so needs 9, and
    // byte 14 yields two requests at once. No line has length 8, where just half of the speed is
    // there.
    const Request requests[] = {
        {1, "alarm"},
        {2, "identification"},
        {3, "minFreeSpace 15"},
        {4, "language 7"},
        {5, "rangerField 5"},
        {6, "debugMode 1"},
        {7, "audioVolume 42"},
        {9, "speechSpeed 300"},
        {10, "voiceType 2"},
        {11, "clearAddedFaces"},
        {12, "installUpdate"},
        {13, "installUpdatesAutomatically 0"},
        {14, "readInstructionOnStart 1"},
        {15, "buttonFunction 0 3"},
        {15, "buttonFunction 1 5"},
        {16, "sendingLogs 0"},
        {17, "restorePreviousVersion"},
        {18, "useEmbeddedSpeaker 1"},
        {19, "buttonFunction 2 11"},
    };
    // Cuts the full record at every length from 0 to 21. A shorter record is valid and asks for
    // what it still holds, so a row expects each request whose bytes all fit.
    for (int length = 0; length <= full.size(); ++length) {
        QStringList expected;
        for (const Request& r : requests) {
            if (length >= r.firstLength)
                expected.append(r.line);
        }
        QTest::addRow("length %d", length) << full.left(length) << expected;
    }

    // One three-state or one-shot byte at a time in an otherwise empty record.
    addConfigurationByteRows(
        {
            {5, "debugMode", true},
            {10, "clearAddedFaces", false},
            {11, "installUpdate", false},
            {12, "installUpdatesAutomatically", true},
            {13, "readInstructionOnStart", true},
            {15, "sendingLogs", true},
            {16, "restorePreviousVersion", false},
            {17, "useEmbeddedSpeaker", true},
        },
        19);

    // The value bytes.
    const auto record = [](int length, int offset, const char* bytes) {
        // The rest of the record stays zero, which asks for nothing, so the bytes put in at the
        // offset are the sole source of requests.
        QByteArray value(length, '\0');
        const QByteArray b = hex(bytes);
        value.replace(offset, b.size(), b);
        return value;
    };
    // The wire value is the volume plus one, which lets 0 mean that no volume is asked for. The
    // largest volume that can be asked for is therefore 254.
    QTest::newRow("volume 1 asks for 0") << record(7, 6, "01") << QStringList{"audioVolume 0"};
    QTest::newRow("volume 0 asks nothing") << record(7, 6, "00") << QStringList();
    QTest::newRow("volume ff asks for 254") << record(7, 6, "ff") << QStringList{"audioVolume 254"};
    QTest::newRow("ranger field ff") << record(5, 4, "ff") << QStringList{"rangerField 255"};
    // The low byte comes first, so 00 01 is 0x0100, or 256. A zero low byte alone must not be
    // taken for the absence of a request.
    QTest::newRow("speed 0001") << record(9, 7, "0001") << QStringList{"speechSpeed 256"};
    QTest::newRow("speed ffff") << record(9, 7, "ffff") << QStringList{"speechSpeed 65535"};
    // The speed has no shift like that of the volume: 0 means that nothing is asked, and a speed
    // of 0 cannot be requested.
    QTest::newRow("speed 0000") << record(9, 7, "0000") << QStringList();
    // The byte 2c is the low half of a speed whose high half lies beyond the end. The fields
    // before it are still carried out.
    QTest::newRow("eight bytes: speed half there")
        << record(8, 4, "0402ff2c")
        << QStringList{"rangerField 4", "debugMode 1", "audioVolume 254"};
    // Whether a voice type is known is for the node to judge; the adapter reports the number as it
    // came.
    QTest::newRow("voice type 3 is passed on") << record(10, 9, "03") << QStringList{"voiceType 3"};
    // A half of zero asks nothing of its button, so the function of button 0 is left as it was.
    QTest::newRow("buttons 0x30: button 1 only")
        << record(15, 14, "30") << QStringList{"buttonFunction 1 3"};
    QTest::newRow("buttons 0x03: button 0 only")
        << record(15, 14, "03") << QStringList{"buttonFunction 0 3"};
    QTest::newRow("buttons 0xff") << record(15, 14, "ff")
                                  << QStringList{"buttonFunction 0 15", "buttonFunction 1 15"};
    // 0xf3 is 243. The request keeps the full byte, although the telemetry has room for just the
    // low four bits of this function.
    QTest::newRow("button 2 takes the whole byte")
        << record(19, 18, "f3") << QStringList{"buttonFunction 2 243"};
    // The cane's own fields begin at offset 4, so this record holds those of the base alone, and
    // its last byte is the language.
    QTest::newRow("four bytes reach only the base") << hex("00000003") << QStringList{"language 3"};
    QTest::newRow("zeros") << QByteArray(19, '\0') << QStringList();
    // Beyond the nineteen known bytes each byte is 2, a value that would switch something on if it
    // were read as a setting.
    QTest::newRow("long record") << QByteArray(19, '\0') + QByteArray(1000, '\x02')
                                 << QStringList();
}

// The rows' value written to the characteristic by a Halvex, and the
// requests of the adapter that it caused.
void TestSmartCaneBleAdapter::requestsOfWrite(const QBluetoothUuid& characteristic)
{
    // Fetches from the row of the test that is running, so a test that uses this helper needs
    // columns with exactly these names and types.
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    CaneBench bench;
    // Attached before the Halvex connects: a request caused by the connection itself would fail
    // the comparison too.
    SmartCaneRequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(characteristic, value));
    QCOMPARE(log.lines, requests);
}

void TestSmartCaneBleAdapter::configurationShare()
{
    requestsOfWrite(P::CONFIGURATION_CHARACTERISTIC_UUID);
}

void TestSmartCaneBleAdapter::peripheralsAddresses_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");
    addPeripheralsAddressesRows("recognitionModule 00:11:22:33:44:55");
}

void TestSmartCaneBleAdapter::peripheralsAddresses()
{
    requestsOfWrite(P::PERIPHERALS_ADDRESSES_UUID);
}

void TestSmartCaneBleAdapter::imageId_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("logLine");

    const QByteArray bytes = hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const QString failed = "Failed to get UUID from characteristic of size %1";
    // The sixteen bytes are read in the order in which the id is printed.
    QTest::newRow("id") << bytes << "imageId 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" << QString();
    // Pins down the order of the bytes: read from the other end, the 1 would stand in the first
    // group of the id.
    QTest::newRow("last byte only") << hex("00000000000000000000000000000001")
                                    << "imageId 00000000-0000-0000-0000-000000000001" << QString();
    // The size is right, but a null id names no image, so it is refused with the same message as a
    // wrong size.
    QTest::newRow("null") << QByteArray(16, '\0') << QString() << failed.arg(16);
    QTest::newRow("15 bytes") << bytes.left(15) << QString() << failed.arg(15);
    // One byte too many is refused here, whereas an object mask, a time or a list of phones may be
    // longer than needed.
    QTest::newRow("17 bytes") << bytes + hex("00") << QString() << failed.arg(17);
    QTest::newRow("empty") << QByteArray() << QString() << failed.arg(0);
}

void TestSmartCaneBleAdapter::imageId()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, request);
    QFETCH(QString, logLine);
    CaneBench bench;
    SmartCaneRequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    MessageLog messages;
    QVERIFY(bench.central.write(IMAGE_ID, value));
    // An empty text in the row stands for no request at all, not for a request with an empty line;
    // the log line below is treated alike.
    QCOMPARE(log.lines, request.isEmpty() ? QStringList() : QStringList{request});
    QCOMPARE(messages.messages, logLine.isEmpty() ? QStringList() : QStringList{logLine});
}

void TestSmartCaneBleAdapter::newRecognizingObjects_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("logLines");

    const QString failed = "Failed to get recognizing objects from characteristic of size %1";
    QTest::newRow("bit 0") << hex("0100000000000000") << QStringList{"recognizingObjects 1"}
                           << QStringList();
    // Byte 5 holds bits 40 to 47 and byte 7 bits 56 to 63, so 80 in both sets the top bit of each.
    // Bit 63 shows that the whole 64-bit range gets through.
    QTest::newRow("bit 47 and 63")
        << hex("0000000000800080") << QStringList{"recognizingObjects 8000800000000000"}
        << QStringList();
    // Zero is a request of its own here, to recognize nothing, and not an absent one as in the
    // configuration record.
    QTest::newRow("nothing") << hex("0000000000000000") << QStringList{"recognizingObjects 0"}
                             << QStringList();
    // The first eight bytes, read from the last to the first, give 0123456789abcdef; the request
    // prints it without the leading zero. The two bytes after them are ignored.
    QTest::newRow("longer") << hex("efcdab8967452301ffff")
                            << QStringList{"recognizingObjects 123456789abcdef"} << QStringList();
    // Seven bytes cannot make a mask. The value is dropped, not filled up with zeros, and its size
    // goes to the log.
    QTest::newRow("7 bytes") << hex("01020304050607") << QStringList()
                             << QStringList{failed.arg(7)};
    QTest::newRow("empty") << QByteArray() << QStringList() << QStringList{failed.arg(0)};
}

void TestSmartCaneBleAdapter::newRecognizingObjects()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, logLines);
    CaneBench bench;
    SmartCaneRequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    MessageLog messages;
    QVERIFY(bench.central.write(SET_OBJECTS, value));
    QCOMPARE(log.lines, requests);
    QCOMPARE(messages.messages, logLines);
    // The request is the controller's to accept: nothing is published yet.
    QVERIFY(bench.central.notificationsOf(GET_OBJECTS).isEmpty());
}

void TestSmartCaneBleAdapter::recognizingObjectsDescriptor_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("publishes");
    QTest::newRow("01 00") << hex("0100") << true;
    QTest::newRow("00 00") << hex("0000") << false;
    // By the Bluetooth standard this asks for indications. The adapter looks for the bit of
    // notifications, so nothing is published.
    QTest::newRow("02 00") << hex("0200") << false;
    // A value of one byte is enough, as the bit in question is in the first one.
    QTest::newRow("01") << hex("01") << true;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestSmartCaneBleAdapter::recognizingObjectsDescriptor()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, publishes);
    CaneBench bench;
    // Bits at both ends of the mask, so the bytes 23 01 up front and 80 at the end show that none
    // was lost or turned round.
    bench.peripheral.setRecognizingObjects(0x8000000000000123ULL);
    QVERIFY(bench.connectHalvex());
    // Written directly, not through subscribe(), to be able to send values that a well-behaved
    // central would not.
    QVERIFY(bench.central.writeDescriptor(GET_OBJECTS, CCCD, value));
    const QList<QByteArray> published = bench.central.notificationsOf(GET_OBJECTS);
    if (publishes)
        QCOMPARE(published, QList<QByteArray>{hex("2301000000000080")});
    else
        QVERIFY(published.isEmpty());
    // The other descriptors of the cane's service are not the mask's.
    QVERIFY(bench.central.subscribe(TIME));
    // Subscribing to the time must not publish the mask again: the count stays at what the first
    // descriptor caused.
    QCOMPARE(bench.central.notificationsOf(GET_OBJECTS).size(), publishes ? 1 : 0);
}

void TestSmartCaneBleAdapter::recognizingObjectsPublishedWhileConnected()
{
    CaneBench bench;
    QVERIFY(bench.central.connectTo(bench.controller()));
    // Subscribing publishes the mask held then.
    QVERIFY(bench.central.subscribe(GET_OBJECTS));
    // No mask was set, yet the subscription gets an answer: eight zero bytes.
    QCOMPARE(bench.central.notificationsOf(GET_OBJECTS), QList<QByteArray>{QByteArray(8, '\0')});
    bench.central.clearNotifications();
    bench.peripheral.setRecognizingObjects(0x0102);
    // Not yet the node's Halvex: the mask is kept, not sent.
    QVERIFY(bench.central.notificationsOf(GET_OBJECTS).isEmpty());
    QCOMPARE(bench.peripheral.currentRecognizingObjects(), 0x0102ULL);

    // From here on the central is the node's Halvex, and a new mask is sent as soon as it is set.
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    bench.peripheral.setRecognizingObjects(0xffff000000000000ULL);
    // The set bits are 48 to 63, so they travel in the last two bytes.
    QCOMPARE(bench.central.notificationsOf(GET_OBJECTS),
             QList<QByteArray>{hex("000000000000ffff")});
}

void TestSmartCaneBleAdapter::newTime_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");
    // The seconds come lowest byte first: 80 e3 f2 69 is 0x69f2e380, or 1777525632.
    QTest::newRow("now-ish") << hex("80e3f26900000000") << QStringList{"timestamp 1777525632"};
    QTest::newRow("largest") << hex("ffffffffffffffff")
                             << QStringList{"timestamp 18446744073709551615"};
    // Extra bytes are ignored: read as nine bytes, or from the other end, this would not be 1.
    QTest::newRow("longer") << hex("0100000000000000ff") << QStringList{"timestamp 1"};
    // Too short for a time, so no request is made.
    QTest::newRow("7 bytes") << hex("01000000000000") << QStringList();
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TestSmartCaneBleAdapter::newTime()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    CaneBench bench;
    SmartCaneRequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    MessageLog messages;
    QVERIFY(bench.central.write(TIME, value));
    QCOMPARE(log.lines, requests);
    // A short value is dropped in silence here, unlike a short image id or object mask, which is
    // logged with its size.
    QVERIFY(messages.messages.isEmpty());
}

void TestSmartCaneBleAdapter::clockPublishedWhileConnected()
{
    CaneBench bench;
    // The clock is the adapter's one timer of 5 s (the others: the text
    // stream's acknowledgement, the look for a lost BLE adapter).
    QList<QTimer*> clocks;
    // The timer is found by its interval, as the test has no other handle on it. Just direct
    // children are searched, which leaves out timers that belong to objects further down.
    for (QTimer* timer :
         bench.peripheral.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->interval() == 5000)
            clocks.append(timer);
    }
    QCOMPARE(clocks.size(), 1);
    QTimer* clock = clocks.first();
    QVERIFY(!clock->isSingleShot());
    // Without a Halvex there is nobody to send the time to, so the clock must stand still.
    QVERIFY(!clock->isActive());

    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.subscribe(TIME));
    QVERIFY(clock->isActive());
    // The first publication comes with the first tick, not at the connection.
    QVERIFY(bench.central.notificationsOf(TIME).isEmpty());
    // The second may change while the tick is handled, so the time sent is checked against a
    // reading before and one after it.
    const qint64 before = qint64(std::time(nullptr));
    // Emits the timer's signal by hand, which saves the test a wait of five seconds.
    QMetaObject::invokeMethod(clock, "timeout");
    const qint64 after = qint64(std::time(nullptr));
    const QList<QByteArray> published = bench.central.notificationsOf(TIME);
    QCOMPARE(published.size(), 1);
    QCOMPARE(published[0].size(), 8);
    const qint64 sent = qFromLittleEndian<qint64>(published[0].constData());
    QVERIFY(sent >= before && sent <= after);

    // The clock follows the connection: it stops when the Halvex leaves and starts again for the
    // next one.
    bench.disconnectHalvex();
    QVERIFY(!clock->isActive());
    QVERIFY(bench.connectHalvex());
    QVERIFY(clock->isActive());
}

void TestSmartCaneBleAdapter::sosPhonesPublished_data()
{
    QTest::addColumn<QStringList>("phones");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("kept");

    // 123 is 7b and 456 is 01c8, written low byte first. Bit 0 of the last byte records the plus
    // of the first number; the second has none.
    QTest::newRow("+123 and 456") << QStringList{"+123", "456"}
                                  << hex("7b0000000000"
                                         "c80100000000"
                                         "000000000000"
                                         "01")
                                  << QStringList{"+123", "456"};
    QTest::newRow("none") << QStringList() << QByteArray(19, '\0') << QStringList();
    // The numbers after the third are dropped from the kept list as well as from the value. The
    // flag 02 belongs to the second slot.
    QTest::newRow("five keep three") << QStringList{"1", "+2", "3", "4", "5"}
                                     << hex("010000000000"
                                            "020000000000"
                                            "030000000000"
                                            "02")
                                     << QStringList{"1", "+2", "3"};
    // Long numbers use more of the six bytes, and the three flags 1, 2 and 4 add up to 7.
    QTest::newRow("all three with plus") << QStringList{"+79991234567", "+4930123456", "+1"}
                                         << hex("0760d99f1200"
                                                "c0b6db250100"
                                                "010000000000"
                                                "07")
                                         << QStringList{"+79991234567", "+4930123456", "+1"};
    // Two to the power of 48 less one, the last number that fills six bytes.
    QTest::newRow("largest number") << QStringList{"281474976710655"}
                                    << hex("ffffffffffff"
                                           "000000000000"
                                           "000000000000"
                                           "00")
                                    << QStringList{"281474976710655"};
    // Cut to 48 bits it would be the number 0: another phone.
    QTest::newRow("too large is an empty slot")
        << QStringList{"281474976710656", "+999999999999999", "7"}
        << hex("000000000000"
               "000000000000"
               "070000000000"
               "02")
        << QStringList{"281474976710656", "+999999999999999", "7"};
    // A slot is zero for what cannot be sent as a positive number, an entry with a minus included.
    // The kept list still has the entries as they were given.
    QTest::newRow("not a number is an empty slot")
        << QStringList{"call mum", "", "-5"} << QByteArray(19, '\0')
        << QStringList{"call mum", "", "-5"};
}

void TestSmartCaneBleAdapter::sosPhonesPublished()
{
    QFETCH(QStringList, phones);
    QFETCH(QByteArray, value);
    QFETCH(QStringList, kept);
    CaneBench bench;
    QVERIFY(bench.connectHalvex());
    // Set while the Halvex is connected, so the value can be read at once without a call to
    // publish it.
    bench.peripheral.setSosPhones(phones);
    QCOMPARE(bench.peripheral.currentSosPhones(), kept);
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), value.toHex());
}

void TestSmartCaneBleAdapter::sosPhonesParsed_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("phones");
    // The list as the node publishes it again.
    QTest::addColumn<QByteArray>("published");

    const QByteArray example = hex("7b0000000000"
                                   "c80100000000"
                                   "000000000000"
                                   "01");
    QTest::newRow("+123 and 456") << example << QStringList{"+123", "456"} << example;
    // Of the flags 07 just bit 2 meets a number and gives it its plus. When the node publishes the
    // list, the number moves up to the first slot and its flag to bit 0.
    QTest::newRow("empty slots are skipped") << hex("000000000000"
                                                    "000000000000"
                                                    "ffffffffffff"
                                                    "07")
                                             << QStringList{"+281474976710655"}
                                             << hex("ffffffffffff"
                                                    "000000000000"
                                                    "000000000000"
                                                    "01");
    // Bit 0 of fe is clear, so the one number has no plus; the seven other bits are gone when the
    // node publishes.
    QTest::newRow("flags of empty slots mean nothing") << hex("010000000000"
                                                              "000000000000"
                                                              "000000000000"
                                                              "fe")
                                                       << QStringList{"1"}
                                                       << hex("010000000000"
                                                              "000000000000"
                                                              "000000000000"
                                                              "00");
    // An all-zero value of full length is a valid list without numbers, and it is reported as
    // such.
    QTest::newRow("nothing") << QByteArray(19, '\0') << QStringList() << QByteArray(19, '\0');
    // Nineteen bytes make the list, and what follows is ignored. The flag 04 gives the third
    // number its plus.
    QTest::newRow("longer value") << hex("020000000000"
                                         "030000000000"
                                         "040000000000"
                                         "04"
                                         "ffff")
                                  << QStringList{"2", "3", "+4"}
                                  << hex("020000000000"
                                         "030000000000"
                                         "040000000000"
                                         "04");
}

void TestSmartCaneBleAdapter::sosPhonesParsed()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, phones);
    QFETCH(QByteArray, published);
    CaneBench bench;
    // An earlier list for the write to replace: in the row without numbers these two must be gone
    // afterwards.
    bench.peripheral.setSosPhones({"111", "222"});
    SmartCaneRequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(SOS_PHONES, value));
    QCOMPARE(log.lines, QStringList{"sosPhones " + phones.join(',')});
    QCOMPARE(bench.peripheral.currentSosPhones(), phones);
    // The central's write is the value it reads until the node publishes.
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), value.toHex());
    // Publishing writes the list anew from the numbers, without gaps between the slots and without
    // flags of empty ones.
    bench.peripheral.sendSosPhones();
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), published.toHex());
}

// A short value holds no list: the numbers stay, and the central reads them
// back.
void TestSmartCaneBleAdapter::sosPhonesOnEveryConnection()
{
    CaneBench bench;
    bench.peripheral.setSosPhones({"+123", "456"});
    const QByteArray published = hex("7b0000000000c80100000000000000000000"
                                     "01");
    QVERIFY(bench.central.connectTo(bench.controller()));
    // The numbers were set before the connection and are still held back: until the central is the
    // node's Halvex it reads nothing.
    QVERIFY(bench.central.read(SOS_PHONES).isEmpty());
    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), published.toHex());

    SmartCaneRequestLog log(&bench.peripheral);
    // Lengths 0, 1 and 18, the last just one byte short of the nineteen that a list needs.
    for (const QByteArray& shortValue : {QByteArray(), hex("01"), published.left(18)}) {
        QVERIFY(bench.central.write(SOS_PHONES, shortValue));
        // The short value does not stay in the characteristic either: the central reads the full
        // list again after each attempt.
        QCOMPARE(bench.central.read(SOS_PHONES).toHex(), published.toHex());
    }
    QVERIFY(log.lines.isEmpty());
    QCOMPARE(bench.peripheral.currentSosPhones(), (QStringList{"+123", "456"}));

    // The next central gets the list at once, the one it changed included.
    QVERIFY(bench.central.write(SOS_PHONES, hex("090000000000000000000000000000000000"
                                                "00")));
    bench.disconnectHalvex();
    QVERIFY(bench.connectHalvex());
    // The new connection gets the number 9 that the previous central wrote, so a list received
    // from a central is kept just like one set by the node.
    QCOMPARE(bench.central.read(SOS_PHONES).toHex(), hex("090000000000000000000000000000000000"
                                                         "00")
                                                         .toHex());
}

void TestSmartCaneBleAdapter::smsTextEchoed_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << "Call me at 5";
    // An empty text is sent too, as the bare prefix.
    QTest::newRow("empty") << QString();
    // These letters take two bytes each in UTF-8, so the length in bytes is not the length in
    // characters, and a text cut up for sending must come together whole again.
    QTest::newRow("long, not ASCII") << QString::fromUtf8("Я опоздаю на полчаса, жди у входа");
}

void TestSmartCaneBleAdapter::smsTextEchoed()
{
    QFETCH(QString, text);
    CaneBench bench;
    // Set before a connection exists, so the text has to be kept for the later subscription.
    bench.peripheral.setSmsText(text);
    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // Not the node's Halvex yet: nothing is sent.
    QVERIFY(bench.textChunks().isEmpty());

    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    // The order matters: the central first becomes the node's Halvex by the telemetry, and this
    // second subscription to the texts is then answered with the text.
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QCOMPARE(bench.receiveTexts(), QStringList{"\\\\s" + text});
    bench.central.clearNotifications();

    // With the subscription in place a new text is sent right away.
    bench.peripheral.setSmsText("second " + text);
    QCOMPARE(bench.receiveTexts(), QStringList{"\\\\ssecond " + text});
    bench.central.clearNotifications();
    // Subscribing again repeats the latest text, not the first one.
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QCOMPARE(bench.receiveTexts(), QStringList{"\\\\ssecond " + text});
}

QTEST_GUILESS_MAIN(TestSmartCaneBleAdapter)
#include "tst_smart_cane_ble_adapter.moc"

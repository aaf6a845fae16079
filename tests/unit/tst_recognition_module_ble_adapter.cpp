/*
 * Checks the bytes a recognition module exchanges over Bluetooth: its part of the telemetry
 * record, its part of the configuration record and the marked phrases of the text stream. In one
 * direction setters fill the adapter's fields and a connected central reads the record built from
 * them. In the other the central writes bytes and a request log collects the signals they cause,
 * in order. Expected values are written as hex, so every test depends on the same byte positions.
 * Setters take a notify flag, which lets a test prepare state silently and then watch a single
 * change.
 */
#include "message_log.h"
#include "recognition/v_recognition_module_ble_adapter.h"
#include "role_adapter_rows.h"
#include "test_peripheral.h"

#include <cmath>
#include <iterator>
#include <limits>

using P = VHalvexPeripheral;
using A = VRecognitionModuleBleAdapter;

namespace
{
// Longer than one chunk, and not ASCII, so that it is cut and reassembled.
const QString PASSWORD = QString::fromUtf8("чат-пароль correct horse");

// The base bytes of a record in which no base field was set.
const QByteArray BASE_TELEMETRY = hex("ff0000ff0000000000");

struct ModuleBench : GattBench<A> {
    explicit ModuleBench(uint deviceId = 12) : GattBench(deviceId, PASSWORD, nullptr) {}
};

// The recognition module's requests, after those of the base, one line each.
class ModuleRequestLog : public RequestLog
{
    Q_OBJECT
public:
    // The base class logs the base requests into the same list, so the lines show the order of
    // signals across both groups.
    explicit ModuleRequestLog(A* a) : RequestLog(a)
    {
        // Makes a slot that writes the given name before the value. The name is held as a pointer,
        // which works because the callers pass string literals.
        const auto flag = [this](const char* name) {
            return
                [this, name](bool value) { lines.append(QString("%1 %2").arg(name).arg(value)); };
        };
        connect(a, &A::setUseExternalMicrophoneRequested, this, flag("useExternalMicrophone"));
        connect(a, &A::setPushToRecognizeRequested, this, flag("pushToRecognize"));
        connect(a, &A::setFontsScaleRequested, this,
                [this](double scale) { lines.append("fontsScale " + QString::number(scale)); });
        connect(a, &A::setUseDemoModeRequested, this, flag("useDemoMode"));
        connect(a, &A::setSaveSoundRequested, this, flag("saveSound"));
        connect(a, &A::setEnableOnlineChatRequested, this, flag("onlineChat"));
        connect(a, &A::setEnableOnlineChatCommentsRequested, this, flag("onlineChatComments"));
        connect(a, &A::smartCaneAddressGot, this, [this](const QBluetoothAddress& address) {
            lines.append("smartCane " + address.toString());
        });
        connect(a, &A::clearScreenReceived, this, [this] { lines.append("clearScreen"); });
    }
};

// One telemetry setter of the module, driven between its initial value and
// another one, with the role share it then shows.
struct FieldSetter {
    const char* name;
    // A plain function pointer, which the lambdas of the table can become because they capture
    // nothing. False selects the initial value and true the other one.
    void (*set)(A& adapter, bool changed, bool notify);
    // Counted from the start of the whole record, not from the start of the role share.
    int offset;
    // Hex digits, low byte first where the field has two bytes.
    const char* changedBytes;
};

// Two pairs of entries share an offset, 15 and 16, and differ in the bit they set.
const FieldSetter FIELD_SETTERS[] = {
    {"external microphone",
     [](A& a, bool changed, bool notify) { a.setCurrentUseExternalMicrophone(changed, notify); },
     11, "01"},
    {"push to recognize",
     [](A& a, bool changed, bool notify) { a.setCurrentPushToRecognize(changed, notify); }, 12,
     "01"},
    {"fonts scale",
     [](A& a, bool changed, bool notify) { a.setCurrentFontsScale(changed ? 2.5 : 0.0, notify); },
     14, "19"},
    {"online chat",
     [](A& a, bool changed, bool notify) { a.setOnlineChatEnabled(changed, notify); }, 15, "01"},
    {"online chat comments",
     [](A& a, bool changed, bool notify) { a.setOnlineChatCommentsEnabled(changed, notify); }, 15,
     "02"},
    {"demo mode", [](A& a, bool changed, bool notify) { a.setCurrentUseDemoMode(changed, notify); },
     16, "01"},
    {"save sound", [](A& a, bool changed, bool notify) { a.setCurrentSaveSound(changed, notify); },
     16, "02"},
    {"connections count",
     [](A& a, bool changed, bool notify) {
         // The two bytes differ, so a swapped order would show: 0x0102 has to appear as 02 01.
         a.setCurrentConnectionsCount(changed ? 0x0102 : 0, notify);
     },
     17, "0201"},
    {"ethernet", [](A& a, bool changed, bool notify) { a.setEthernetConnected(changed, notify); },
     19, "01"},
};

// The role share (bytes 9 to 19) of a record with only these bytes set.
QByteArray roleShare(int offset, const QByteArray& bytes)
{
    // Starts as the share of a module whose fields all have their initial value.
    QByteArray share(11, '\0');
    // The share begins at record byte 9, so offset 17 lands on index 8 and two bytes fill 8 and 9.
    // Empty bytes change nothing and leave the share all zero.
    share.replace(offset - 9, bytes.size(), bytes);
    return share;
}
} // namespace

class TestRecognitionModuleBleAdapter : public QObject
{
    Q_OBJECT
private slots:
    void advertising_data();
    void advertising();
    void serviceLayoutIsTheBaseLayout();

    void telemetryShare_data();
    void telemetryShare();
    void shortRecordIsPaddedNotOverrun();
    void settersNotifyOnChangeOnly_data();
    void settersNotifyOnChangeOnly();
    void onlineChatFlagsShareOneByte();
    void installUpdatesAutomaticallyNotifiesAlways();
    void fontsScaleTenths_data();
    void fontsScaleTenths();
    void fontsScaleComparedAsTheSentByte();

    void configurationShare_data();
    void configurationShare();
    void peripheralsAddresses_data();
    void peripheralsAddresses();

    void updateStatusMarksTheMessage_data();
    void updateStatusMarksTheMessage();
    void subscriptionSendsPasswordBeforeUpdateMessage_data();
    void subscriptionSendsPasswordBeforeUpdateMessage();
    void passwordReachesOnlyTheTextStream();
};

void TestRecognitionModuleBleAdapter::advertising_data()
{
    QTest::addColumn<uint>("deviceId");
    QTest::addColumn<QString>("name");

    QTest::newRow("0") << 0u << "speech-module-0";
    QTest::newRow("7") << 7u << "speech-module-7";
    QTest::newRow("120") << 120u << "speech-module-120";
    // The largest 32-bit number; treated as signed it would appear as -1 in the name.
    QTest::newRow("largest") << 4294967295u << "speech-module-4294967295";
}

void TestRecognitionModuleBleAdapter::advertising()
{
    QFETCH(uint, deviceId);
    QFETCH(QString, name);
    ModuleBench bench(deviceId);
    const QLowEnergyAdvertisingData data = bench.controller()->advertisingData();
    QCOMPARE(data.localName(), name);
    // The 16-bit service number 182A written out over the Bluetooth base identifier.
    QCOMPARE(data.services(), QList<QBluetoothUuid>{
                                  QBluetoothUuid(QString("0000182A-0000-1000-8000-00805F9B34FB"))});
    QCOMPARE(bench.controller()->state(), QLowEnergyController::AdvertisingState);
}

void TestRecognitionModuleBleAdapter::serviceLayoutIsTheBaseLayout()
{
    ModuleBench module;
    // A plain peripheral serves as the pattern, so the test follows the base layout when that
    // changes.
    PeripheralBench base;
    QVERIFY(module.central.connectTo(module.controller()));
    QVERIFY(base.central.connectTo(base.controller()));
    const QVector<VGattDatabase::Service> services = module.central.services();
    QCOMPARE(services.size(), 1);
    // Held here: an element of the returned copy would outlive the copy.
    const QVector<VGattDatabase::Service> baseServices = base.central.services();
    const QVector<VGattDatabase::Characteristic>& expected = baseServices[0].characteristics;
    const QVector<VGattDatabase::Characteristic>& actual = services[0].characteristics;
    // Compared before the loop, which uses one index for both lists.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(actual[i].uuid, expected[i].uuid);
        QCOMPARE(actual[i].properties, expected[i].properties);
        // Only the number of descriptors is compared, not what they contain.
        QCOMPARE(actual[i].descriptors.size(), expected[i].descriptors.size());
    }
}

void TestRecognitionModuleBleAdapter::telemetryShare_data()
{
    QTest::addColumn<bool>("installAutomatically");
    QTest::addColumn<uchar>("updateStatus");
    QTest::addColumn<bool>("externalMicrophone");
    QTest::addColumn<bool>("pushToRecognize");
    QTest::addColumn<double>("fontsScale");
    QTest::addColumn<bool>("onlineChat");
    QTest::addColumn<bool>("onlineChatComments");
    QTest::addColumn<bool>("demoMode");
    QTest::addColumn<bool>("saveSound");
    QTest::addColumn<ushort>("connections");
    QTest::addColumn<bool>("ethernet");
    QTest::addColumn<QByteArray>("share");

    // Typed constants, because Qt Test requires the streamed type to match the column exactly, and
    // a bare 0 would be an int.
    const uchar none = 0;
    const ushort zero = 0;
    QTest::newRow("initial") << false << none << false << false << 0.0 << false << false << false
                             << false << zero << false << hex("0000000000000000000000");
    // Read from byte 9 on: install flag 01, status 04, microphone 01, push 01, the unused 00,
    // scale 1.5 as 0f, both chat flags 03, demo and sound 03, 0x1234 as 34 12, and ethernet 01.
    QTest::newRow("everything") << true << uchar(4) << true << true << 1.5 << true << true << true
                                << true << ushort(0x1234) << true
                                << hex("0104010100"
                                       "0f03033412"
                                       "01");
    QTest::newRow("install automatically")
        << true << none << false << false << 0.0 << false << false << false << false << zero
        << false << hex("0100000000000000000000");
    QTest::newRow("update status 2")
        << false << uchar(2) << false << false << 0.0 << false << false << false << false << zero
        << false << hex("0002000000000000000000");
    QTest::newRow("update status 255")
        << false << uchar(255) << false << false << 0.0 << false << false << false << false << zero
        << false << hex("00ff000000000000000000");
    QTest::newRow("microphone and push")
        << false << none << true << true << 0.0 << false << false << false << false << zero << false
        << hex("0000010100000000000000");
    // The largest scale that one byte of tenths can hold: 255 is ff.
    QTest::newRow("fonts scale 25.5") << false << none << false << false << 25.5 << false << false
                                      << false << false << zero << false
                                      << hex("00000000"
                                             "00ff"
                                             "0000000000");
    QTest::newRow("connections 65535") << false << none << false << false << 0.0 << false << false
                                       << false << false << ushort(65535) << false
                                       << hex("0000000000000000"
                                              "ffff"
                                              "00");
}

void TestRecognitionModuleBleAdapter::telemetryShare()
{
    QFETCH(bool, installAutomatically);
    QFETCH(uchar, updateStatus);
    QFETCH(bool, externalMicrophone);
    QFETCH(bool, pushToRecognize);
    QFETCH(double, fontsScale);
    QFETCH(bool, onlineChat);
    QFETCH(bool, onlineChatComments);
    QFETCH(bool, demoMode);
    QFETCH(bool, saveSound);
    QFETCH(ushort, connections);
    QFETCH(bool, ethernet);
    QFETCH(QByteArray, share);

    ModuleBench bench;
    A& a = bench.peripheral;
    // All setters run with notify off and before the connection, so the record read later has to
    // come from stored state.
    a.setInstallUpdatesAutomatically(installAutomatically, false);
    a.setUpdateStatus(updateStatus, QString(), QString(), QString(), false);
    a.setCurrentUseExternalMicrophone(externalMicrophone, false);
    a.setCurrentPushToRecognize(pushToRecognize, false);
    a.setCurrentFontsScale(fontsScale, false);
    a.setOnlineChatEnabled(onlineChat, false);
    a.setOnlineChatCommentsEnabled(onlineChatComments, false);
    a.setCurrentUseDemoMode(demoMode, false);
    a.setCurrentSaveSound(saveSound, false);
    a.setCurrentConnectionsCount(connections, false);
    a.setEthernetConnected(ethernet, false);
    QVERIFY(bench.connectHalvex());

    const QByteArray record = bench.telemetry();
    QCOMPARE(record.size(), 20);
    // The module adds its share behind the base bytes and must leave them as they are.
    QCOMPARE(record.left(9), BASE_TELEMETRY);
    QCOMPARE(record.mid(9), share);
    // Byte 13 has no setter here and stays zero in every row, even when its neighbours are set.
    QCOMPARE(record.at(13), '\0');
}

void TestRecognitionModuleBleAdapter::shortRecordIsPaddedNotOverrun()
{
    A adapter(3, PASSWORD, nullptr);
    adapter.setCurrentConnectionsCount(0x0201, false);
    adapter.setEthernetConnected(true, false);
    QByteArray record = hex("ff");
    // Called directly with a one-byte record, where the base would have filled nine. The share
    // must keep its fixed place all the same.
    adapter.appendTelemetry(record);
    // One byte ff, sixteen zeros up to byte 16, then 0x0201 as 01 02 and ethernet as 01, which
    // makes 20 bytes in all.
    QCOMPARE(record, hex("ff") + QByteArray(16, '\0') + hex("010201"));
}

void TestRecognitionModuleBleAdapter::settersNotifyOnChangeOnly_data()
{
    // The row holds an index into the table, so the struct with its function pointer need not be
    // known to Qt's type system.
    QTest::addColumn<int>("setter");
    for (int i = 0; i < int(std::size(FIELD_SETTERS)); ++i)
        QTest::newRow(FIELD_SETTERS[i].name) << i;
}

void TestRecognitionModuleBleAdapter::settersNotifyOnChangeOnly()
{
    QFETCH(int, setter);
    const FieldSetter& field = FIELD_SETTERS[setter];
    const QByteArray changedShare = roleShare(field.offset, hex(field.changedBytes));
    ModuleBench bench;
    QVERIFY(bench.connectHalvex());
    QSignalSpy changed(&bench.peripheral, &P::telemetryChanged);

    // The value equals the initial one, so asking for a notification sends none.
    field.set(bench.peripheral, false, true);
    QCOMPARE(changed.count(), 0);
    // Stores the new value silently.
    field.set(bench.peripheral, true, false);
    QCOMPARE(changed.count(), 0);
    // The comparison is with the stored value, not with the last one sent, so this call sends
    // nothing although the central has not seen the value.
    field.set(bench.peripheral, true, true);
    QCOMPARE(changed.count(), 0);
    QVERIFY(bench.telemetryRecords().isEmpty());
    QCOMPARE(bench.telemetry().mid(9), changedShare);

    field.set(bench.peripheral, false, true);
    QCOMPARE(changed.count(), 1);
    // One record came from the telemetry() call above and one from this change.
    QCOMPARE(bench.telemetryRecords().size(), 2);
    // The field is back at its initial value, so the whole share is zero again.
    QCOMPARE(bench.telemetryRecords().last().mid(9), roleShare(9, QByteArray()));
    field.set(bench.peripheral, true, true);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(bench.telemetryRecords().last().mid(9), changedShare);
}

void TestRecognitionModuleBleAdapter::onlineChatFlagsShareOneByte()
{
    ModuleBench bench;
    QVERIFY(bench.connectHalvex());
    A& a = bench.peripheral;
    QSignalSpy changed(&a, &P::telemetryChanged);

    a.setOnlineChatEnabled(true, true);
    a.setOnlineChatCommentsEnabled(true, true);
    // Bit 1 for chat and bit 2 for comments together give 3; a setter that wrote the whole byte
    // would lose the other flag.
    QCOMPARE(bench.telemetryRecords().last().at(15), '\x03');
    // Equal to its own bit, so no record follows even though the byte as a whole is 3 and not 1.
    a.setOnlineChatEnabled(true, true);
    QCOMPARE(changed.count(), 2);
    a.setOnlineChatEnabled(false, true);
    // Clearing the chat bit must leave the comments bit standing.
    QCOMPARE(bench.telemetryRecords().last().at(15), '\x02');
    a.setOnlineChatEnabled(false, true);
    QCOMPARE(changed.count(), 3);
    a.setOnlineChatCommentsEnabled(false, true);
    QCOMPARE(bench.telemetryRecords().last().at(15), '\x00');
    QCOMPARE(changed.count(), 4);
}

void TestRecognitionModuleBleAdapter::installUpdatesAutomaticallyNotifiesAlways()
{
    ModuleBench bench;
    QVERIFY(bench.connectHalvex());
    A& a = bench.peripheral;
    QSignalSpy changed(&a, &P::telemetryChanged);

    // Unlike the other setters, this one sends although the value is already false.
    a.setInstallUpdatesAutomatically(false, true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(bench.telemetryRecords().last().at(9), '\x00');
    a.setInstallUpdatesAutomatically(true, true);
    a.setInstallUpdatesAutomatically(true, true);
    // Both calls with true count, which makes three together with the first.
    QCOMPARE(changed.count(), 3);
    QCOMPARE(bench.telemetryRecords().last().at(9), '\x01');
    // The notify flag still holds: the value is stored and no signal is sent.
    a.setInstallUpdatesAutomatically(false, false);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(bench.telemetry().at(9), '\x00');
}

void TestRecognitionModuleBleAdapter::fontsScaleTenths_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<uchar>("tenths");

    const double infinity = std::numeric_limits<double>::infinity();
    QTest::newRow("1.5") << 1.5 << uchar(15);
    // Tenths are cut off and not rounded: 12.5 becomes 12.
    QTest::newRow("1.25 truncated") << 1.25 << uchar(12);
    QTest::newRow("1.0") << 1.0 << uchar(10);
    QTest::newRow("1.1") << 1.1 << uchar(11);
    QTest::newRow("0.09 truncated to nothing") << 0.09 << uchar(0);
    QTest::newRow("25.5 largest") << 25.5 << uchar(255);
    // Only the low byte of the tenths is kept. 256 leaves 0, 269 leaves 13 and 65537 leaves 1.
    QTest::newRow("25.6 wraps") << 25.6 << uchar(0);
    QTest::newRow("26.9 wraps") << 26.9 << uchar(13);
    QTest::newRow("6553.7 wraps") << 6553.7 << uchar(1);
    // Negative scales give 0 and do not wrap around.
    QTest::newRow("negative") << -1.0 << uchar(0);
    QTest::newRow("small negative") << -0.05 << uchar(0);
    // In C++ the conversion of a double too large for the integer type is undefined, and the same
    // goes for the infinities and for a value that is not a number. These rows demand 0 for all of
    // them.
    QTest::newRow("beyond any integer") << 1e300 << uchar(0);
    QTest::newRow("infinite") << infinity << uchar(0);
    QTest::newRow("negative infinite") << -infinity << uchar(0);
    QTest::newRow("not a number") << std::nan("") << uchar(0);
}

void TestRecognitionModuleBleAdapter::fontsScaleTenths()
{
    QFETCH(double, scale);
    QFETCH(uchar, tenths);
    ModuleBench bench;
    QVERIFY(bench.connectHalvex());
    QSignalSpy changed(&bench.peripheral, &P::telemetryChanged);
    bench.peripheral.setCurrentFontsScale(scale, true);
    // The field starts at 0, so a scale whose byte is also 0 is no change. That includes 25.6,
    // which differs as a number but not as the byte sent.
    QCOMPARE(changed.count(), tenths != 0 ? 1 : 0);
    QCOMPARE(uchar(bench.telemetry().at(14)), tenths);
}

void TestRecognitionModuleBleAdapter::fontsScaleComparedAsTheSentByte()
{
    ModuleBench bench;
    QVERIFY(bench.connectHalvex());
    A& a = bench.peripheral;
    QSignalSpy changed(&a, &P::telemetryChanged);
    a.setCurrentFontsScale(1.0, true);
    a.setCurrentFontsScale(1.0, true);
    QCOMPARE(changed.count(), 1);
    // 10.5 tenths are cut to 10, the byte already sent for 1.0, so no record goes out.
    a.setCurrentFontsScale(1.05, true);
    QCOMPARE(changed.count(), 1);
    a.setCurrentFontsScale(1.5, true);
    a.setCurrentFontsScale(1.55, true);
    // 1.5 is a change and 1.55 is not, since both give 15.
    QCOMPARE(changed.count(), 2);
    a.setCurrentFontsScale(27.0, true); // 270 keeps 14, not 15
    QCOMPARE(changed.count(), 3);
    QCOMPARE(bench.telemetryRecords().last().at(14), char(14));
}

void TestRecognitionModuleBleAdapter::configurationShare_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");

    // Every byte asks for something, with the font scale reading 1.5 when the
    // record ends after its low byte and 4.06 when both bytes are there. Byte 8
    // is not used and byte 17 lies beyond the record.
    const QByteArray full = hex("01011907"
                                "01020102"
                                "ff"
                                "9601"
                                "020101020102"
                                "01");
    struct Request {
        // The shortest and longest record for which the line is expected, both included. A field
        // needs its last byte present, so byte 4 first counts at length 5.
        int firstLength;
        int lastLength;
        const char* line;
    };
    // In the order in which the requests have to arrive. The limit 99 lies above the 18 bytes of
    // the full record and so means no upper end.
    const Request requests[] = {
        {1, 99, "alarm"},
        {2, 99, "identification"},
        {3, 99, "minFreeSpace 25"},
        {4, 99, "language 7"},
        {5, 99, "installUpdate"},
        {6, 99, "installUpdatesAutomatically 1"},
        {7, 99, "useExternalMicrophone 0"},
        {8, 99, "pushToRecognize 1"},
        {10, 10, "fontsScale 1.5"},
        {11, 99, "fontsScale 4.06"},
        {12, 99, "useDemoMode 1"},
        {13, 99, "clearScreen"},
        {14, 99, "onlineChat 0"},
        {15, 99, "onlineChatComments 1"},
        {16, 99, "sendingLogs 0"},
        {17, 99, "saveSound 1"},
    };
    // Cuts the record at each possible length, from empty to one byte beyond the layout, so that a
    // read past the end or a request from a missing byte would show.
    for (int length = 0; length <= full.size(); ++length) {
        QStringList expected;
        for (const Request& r : requests) {
            if (length >= r.firstLength && length <= r.lastLength)
                expected.append(r.line);
        }
        QTest::addRow("length %d", length) << full.left(length) << expected;
    }

    // One three-state or one-shot byte at a time in an otherwise empty record.
    addConfigurationByteRows(
        {
            {4, "installUpdate", false},
            {5, "installUpdatesAutomatically", true},
            {6, "useExternalMicrophone", true},
            {7, "pushToRecognize", true},
            {11, "useDemoMode", true},
            {12, "clearScreen", false},
            {13, "onlineChat", true},
            {14, "onlineChatComments", true},
            {15, "sendingLogs", true},
            {16, "saveSound", true},
        },
        17);

    // The font scale pair.
    const auto record = [](int length, uchar low, uchar high) {
        // Zero bytes ask for nothing, so each request in these rows comes from the scale pair
        // alone.
        QByteArray value(length, '\0');
        // The length must be at least 10 for this index to exist.
        value[9] = char(low);
        // A record of ten bytes ends after the low byte, and the high one is dropped.
        if (length > 10)
            value[10] = char(high);
        return value;
    };
    QTest::newRow("scale 96 00") << record(11, 0x96, 0x00) << QStringList{"fontsScale 1.5"};
    // A zero pair means no request, not a scale of zero.
    QTest::newRow("scale 00 00") << record(11, 0x00, 0x00) << QStringList();
    // A low byte of zero alone does not silence the request: the pair is 256 hundredths, or 2.56.
    QTest::newRow("scale 00 01") << record(11, 0x00, 0x01) << QStringList{"fontsScale 2.56"};
    QTest::newRow("scale ff ff") << record(17, 0xff, 0xff) << QStringList{"fontsScale 655.35"};
    QTest::newRow("scale 01 00") << record(11, 0x01, 0x00) << QStringList{"fontsScale 0.01"};
    QTest::newRow("ten bytes, scale 96") << record(10, 0x96, 0) << QStringList{"fontsScale 1.5"};
    QTest::newRow("ten bytes, scale 00") << record(10, 0x00, 0) << QStringList();
    // The value 96 sits at byte 8 here, one place before the scale, and so must be ignored.
    QTest::newRow("nine bytes end after byte 7") << hex("000000000000000096") << QStringList();
    QTest::newRow("byte 8 is not read") << hex("0000000000000000ff0000") << QStringList();

    QTest::newRow("bytes 4 to 16 zero") << QByteArray(17, '\0') << QStringList();
    // The record ends before the module's part begins, and the base still reads its own language
    // byte.
    QTest::newRow("four bytes reach only the base") << hex("00000003") << QStringList{"language 3"};
    // The requests come from the first 17 bytes. Each of these is 02, so the scale is 0x0202, or
    // 514 hundredths, and neither the further 02 bytes nor the ff bytes behind them add a line.
    QTest::newRow("long record") << QByteArray(300, '\x02') + QByteArray(1000, '\xff')
                                 << QStringList{"alarm",
                                                "identification",
                                                "minFreeSpace 2",
                                                "language 2",
                                                "installUpdate",
                                                "installUpdatesAutomatically 1",
                                                "useExternalMicrophone 1",
                                                "pushToRecognize 1",
                                                "fontsScale 5.14",
                                                "useDemoMode 1",
                                                "clearScreen",
                                                "onlineChat 1",
                                                "onlineChatComments 1",
                                                "sendingLogs 1",
                                                "saveSound 1"};
}

void TestRecognitionModuleBleAdapter::configurationShare()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    ModuleBench bench;
    // Connected before the write, because the signals come while the central is writing and would
    // otherwise be missed.
    ModuleRequestLog log(&bench.peripheral);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, value));
    // Compares the order and the absence of further requests, not just that the expected ones
    // occur.
    QCOMPARE(log.lines, requests);
}

void TestRecognitionModuleBleAdapter::peripheralsAddresses_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("requests");
    // The rows come from a shared helper, and the argument is the line that this role logs for an
    // address.
    addPeripheralsAddressesRows("smartCane 00:11:22:33:44:55");
}

void TestRecognitionModuleBleAdapter::peripheralsAddresses()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, requests);
    ModuleBench bench;
    ModuleRequestLog log(&bench.peripheral);
    QSignalSpy cane(&bench.peripheral, &A::smartCaneAddressGot);
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.write(P::PERIPHERALS_ADDRESSES_UUID, value));
    QCOMPARE(log.lines, requests);
    // The log shows the address as text; this compares its number as well. Rows that expect no
    // address leave the spy empty, and there is nothing to index.
    if (!cane.isEmpty())
        QCOMPARE(cane[0][0].value<QBluetoothAddress>().toUInt64(), quint64(0x001122334455));
}

void TestRecognitionModuleBleAdapter::updateStatusMarksTheMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("sent");
    // In the source four backslashes stand for two, so the marker sent before the message is two
    // backslashes and a v.
    QTest::newRow("message") << "Installing the update"
                             << "\\\\vInstalling the update";
    // An empty message is still sent, as the bare marker.
    QTest::newRow("empty") << QString() << "\\\\v";
    QTest::newRow("long, not ASCII")
        << QString::fromUtf8("Обновление установлено, перезапуск")
        << QString::fromUtf8("\\\\vОбновление установлено, перезапуск");
}

void TestRecognitionModuleBleAdapter::updateStatusMarksTheMessage()
{
    QFETCH(QString, message);
    QFETCH(QString, sent);
    ModuleBench bench;
    QVERIFY(bench.connectHalvex());
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // Takes off what the subscription itself has sent, such as the password, so that the last
    // comparison sees the update message alone.
    bench.receiveTexts();
    // Telemetry is counted from zero below, so records from the connection must not remain in the
    // list.
    bench.central.clearNotifications();

    bench.peripheral.setUpdateStatus(3, "1.0", "1.1", message, true);
    // One call gives one record, although it changes the status, both version numbers and the
    // message.
    QCOMPARE(bench.telemetryRecords().size(), 1);
    QCOMPARE(bench.telemetryRecords()[0].at(10), '\x03');
    // The two version numbers are joined with a bar and can be read without a subscription.
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.0|1.1"));
    QCOMPARE(bench.receiveTexts(), QStringList{sent});
}

void TestRecognitionModuleBleAdapter::subscriptionSendsPasswordBeforeUpdateMessage_data()
{
    QTest::addColumn<bool>("statusSet");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("texts");

    // The password has a marker of its own, two backslashes and a p, which tells it apart from an
    // update message.
    const QString password = "\\\\p" + PASSWORD;
    QTest::newRow("no update status") << false << QString() << QStringList{password};
    QTest::newRow("update message")
        << true << "Update 2.1 is ready" << QStringList{password, "\\\\vUpdate 2.1 is ready"};
    // A status set with an empty message differs from no status at all: the first sends a bare
    // marker and the second nothing.
    QTest::newRow("empty update message") << true << QString() << QStringList{password, "\\\\v"};
}

void TestRecognitionModuleBleAdapter::subscriptionSendsPasswordBeforeUpdateMessage()
{
    QFETCH(bool, statusSet);
    QFETCH(QString, message);
    QFETCH(QStringList, texts);
    ModuleBench bench;
    // Set before the connection and without notifying, so the message can reach the central only
    // through the subscription.
    if (statusSet)
        bench.peripheral.setUpdateStatus(2, "2.0", "2.1", message, false);
    QVERIFY(bench.connectHalvex());

    // Each subscription hands both over again, also to the next central.
    for (int round = 0; round < 3; ++round) {
        // Rounds 0 and 1 subscribe twice within one connection, and round 2 does so after a
        // reconnection.
        if (round == 2) {
            bench.disconnectHalvex();
            QVERIFY(bench.connectHalvex());
        }
        bench.central.clearNotifications();
        QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
        // The order in the list matters: the password comes first.
        QCOMPARE(bench.receiveTexts(), texts);
        // Unsubscribing makes the next round a new subscription and not a repeat of a standing
        // one.
        QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID, false));
    }
}

// The password goes to a connected central on the text stream and nowhere
// else: not to a central that has not subscribed to telemetry, not into a
// readable value, not into any log line.
void TestRecognitionModuleBleAdapter::passwordReachesOnlyTheTextStream()
{
    // Declared before the bench, so that it is there before the adapter can write its first line.
    MessageLog log;
    ModuleBench bench;
    bench.peripheral.setUpdateStatus(2, "2.0", "2.1", "ready", false);

    // Connects without the bench's helper, so that the central is not yet subscribed to telemetry
    // when it asks for the text stream.
    QVERIFY(bench.central.connectTo(bench.controller()));
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // The text subscription was accepted, yet not even a part of a phrase may go out at this
    // point.
    QVERIFY(bench.textChunks().isEmpty());

    QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    // The same subscription as before, but now the telemetry one stands, and this releases the
    // password and the message.
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // The update message waits with a log line of its own; the first chunk's
    // acknowledgement is lost and the rest goes out by time-out. The only
    // timer of the adapter itself is that of the acknowledgements.
    QMetaObject::invokeMethod(
        bench.peripheral.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly), "timeout");
    QCOMPARE(bench.receiveTexts(), (QStringList{"\\\\p" + PASSWORD, "\\\\vready"}));

    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QString error;
    bench.central.read(P::TEXT_STREAM_CHARACTERISTIC_UUID, &error);
    // The exact text shows that the read was refused for the missing property and not for another
    // reason.
    QCOMPARE(error, QStringLiteral("characteristic is not readable"));
    bench.disconnectHalvex();
    // This line and the next prove that the time-out and the waiting phrase really occurred and
    // were logged. Without them the search below could succeed on a log that never came near the
    // password.
    QVERIFY(log.messages.contains(
        "Text received notification was not received. Sending next part by timeout..."));
    QVERIFY(log.messages.contains("Not sending new phrase. Waiting for the previous one..."));
    for (const QString& line : log.messages) {
        QVERIFY2(!line.contains(PASSWORD), qPrintable(line));
        // The password is cut into chunks, so a line that showed only its last part would get past
        // the comparison with the whole.
        QVERIFY2(!line.contains("horse"), qPrintable(line));
    }
}

// Supplies a main function with a QCoreApplication, so the test needs no display. The generated
// file below is included because the classes with Q_OBJECT are defined in this source and not in a
// header.
QTEST_GUILESS_MAIN(TestRecognitionModuleBleAdapter)
#include "tst_recognition_module_ble_adapter.moc"

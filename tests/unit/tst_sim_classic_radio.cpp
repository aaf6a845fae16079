// Classic Bluetooth of the simulated radio: the devices that classic.json
// lists are the ones in range.

#include "bluetooth/v_sim_classic_radio.h"
#include "message_log.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace
{
const QBluetoothAddress LOCAL("02:00:00:00:00:01");
} // namespace

// Qt Test runs these slots on one object, in order of declaration, so they share the directory and
// the classic.json that an earlier test left in it. A test that depends on the list writes or
// removes the file itself before the radio reads it.
class TestSimClassicRadio : public QObject
{
    Q_OBJECT

private slots:
    void adapters();
    void inquiry_data();
    void inquiry();
    void names();
    void problemLoggedOnce();

private:
    void writeFile(const QByteArray& contents);

    QTemporaryDir directory;
};

// Replaces the whole list. The file object goes out of scope at the end, which flushes and closes
// it, so a radio asked afterwards reads the complete contents.
void TestSimClassicRadio::writeFile(const QByteArray& contents)
{
    QFile file(directory.filePath(QStringLiteral("classic.json")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

void TestSimClassicRadio::adapters()
{
    VSimClassicRadio radio(directory.path(), LOCAL);
    QCOMPARE(radio.defaultAdapter(), LOCAL);
    // A null address gets device 0, the same answer as the adapter's own address; an address that
    // belongs to no adapter gets -1.
    QCOMPARE(radio.deviceId(QBluetoothAddress()), 0);
    QCOMPARE(radio.deviceId(LOCAL), 0);
    QCOMPARE(radio.deviceId(QBluetoothAddress("11:22:33:44:55:66")), -1);
    // Device 0 is the one adapter there is. A refused open must leave the radio closed, not half
    // open.
    QVERIFY(!radio.open(1));
    QVERIFY(!radio.isOpen());
    QVERIFY(radio.open(0));
    QVERIFY(radio.isOpen());
    radio.close();
    QVERIFY(!radio.isOpen());
    // An inquiry on a device that does not exist gives no list at all, which differs from the
    // empty list of an inquiry that found nobody.
    QVERIFY(!radio.inquiry(1, 0, 255));
}

// An empty problem column means that the inquiry must log nothing; otherwise it holds a part of
// the one message expected.
void TestSimClassicRadio::inquiry_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("maxResponses");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QString>("problem");

    // A null array and an empty one differ here: inquiry() leaves the file absent for the null one
    // and writes a file of zero bytes for the other.
    QTest::newRow("absent") << QByteArray() << 255 << QStringList() << "cannot read";
    QTest::newRow("empty") << QByteArray("") << 255 << QStringList() << "is no JSON array";
    QTest::newRow("an object") << QByteArray(R"({"address": "00:07:80:4A:11:22"})") << 255
                               << QStringList() << "is no JSON array";
    // A repeated key spoils the whole file; neither of the two addresses is taken.
    QTest::newRow("a key repeated")
        << QByteArray(R"([{"address": "00:07:80:4A:11:22", "address": "00:07:80:4A:11:23"}])")
        << 255 << QStringList() << "is no JSON array";
    QTest::newRow("nobody in range") << QByteArray("[]") << 255 << QStringList() << QString();
    // Three of eight entries survive, in file order. The third repeats the first address, four
    // others have no usable address or are no object, and they are dropped without a message. The
    // lower-case address comes back in upper case.
    QTest::newRow("listed devices")
        << QByteArray(R"([{"address": "00:07:80:4A:11:22", "name": "Focus 40 BT 1234"},
                          {"address": "00:1A:7D:DA:71:14"},
                          {"address": "00:07:80:4A:11:22", "name": "twice"},
                          {"address": "not an address", "name": "x"},
                          {"address": 7, "name": "x"},
                          {"name": "no address"},
                          "00:1A:7D:DA:71:15",
                          {"address": "00:1a:7d:da:71:16", "name": "lower case"}])")
        << 255 << QStringList{"00:07:80:4A:11:22", "00:1A:7D:DA:71:14", "00:1A:7D:DA:71:16"}
        << QString();
    // With room for one answer the list is cut after its first entry, again without a message.
    QTest::newRow("more than asked for")
        << QByteArray(R"([{"address": "00:07:80:4A:11:22"}, {"address": "00:07:80:4A:11:23"}])")
        << 1 << QStringList{"00:07:80:4A:11:22"} << QString();
}

void TestSimClassicRadio::inquiry()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, maxResponses);
    QFETCH(QStringList, found);
    QFETCH(QString, problem);

    // The directory is shared by the rows, so the file of the row before must go first, or the
    // absent row would read it.
    QFile::remove(directory.filePath(QStringLiteral("classic.json")));
    if (!contents.isNull())
        writeFile(contents);
    VSimClassicRadio radio(directory.path(), LOCAL);
    MessageLog log;
    // No inquiry time asked for, none waited.
    const std::optional<QList<QBluetoothAddress>> result = radio.inquiry(0, 0, maxResponses);
    // The inquiry succeeds even when the file cannot be read or parsed: a bad list counts as
    // nobody in range, and only the log tells the difference.
    QVERIFY(result);
    QStringList addresses;
    for (const QBluetoothAddress& address : *result)
        addresses << address.toString();
    QCOMPARE(addresses, found);
    if (problem.isEmpty()) {
        QVERIFY(log.messages.isEmpty());
    } else {
        QCOMPARE(log.messages.size(), 1);
        QVERIFY2(log.messages.first().startsWith("No classic Bluetooth devices in range: ") &&
                     log.messages.first().contains(problem),
                 qPrintable(log.messages.first()));
    }
}

void TestSimClassicRadio::names()
{
    // The second device has no name and the third has a number for one. Both are in range, yet
    // reading their names gives nothing, just as for the unlisted address below.
    writeFile(R"([{"address": "00:07:80:4A:11:22", "name": "Focus 40 BT 1234"},
                  {"address": "00:1A:7D:DA:71:14"},
                  {"address": "00:1A:7D:DA:71:15", "name": 5}])");
    VSimClassicRadio radio(directory.path(), LOCAL);
    // Names are read through the opened device only.
    QVERIFY(!radio.readRemoteName(QBluetoothAddress("00:07:80:4A:11:22")));
    QVERIFY(radio.open(0));
    QCOMPARE(radio.readRemoteName(QBluetoothAddress("00:07:80:4A:11:22")),
             std::optional<QString>("Focus 40 BT 1234"));
    QVERIFY(!radio.readRemoteName(QBluetoothAddress("00:1A:7D:DA:71:14")));
    QVERIFY(!radio.readRemoteName(QBluetoothAddress("00:1A:7D:DA:71:15")));
    QVERIFY(!radio.readRemoteName(QBluetoothAddress("00:1A:7D:DA:71:99")));
    // A device taken off the list has gone out of range.
    writeFile("[]");
    // The radio has stayed open since the first read, so the answer must come from the file as it
    // is now and not from a remembered list.
    QVERIFY(!radio.readRemoteName(QBluetoothAddress("00:07:80:4A:11:22")));
}

// A problem that persists is logged at the first inquiry and then kept quiet. A good read in
// between ends the silence, so the next failure is logged anew: one message after two bad reads,
// two after the file breaks again.
void TestSimClassicRadio::problemLoggedOnce()
{
    writeFile("nonsense");
    VSimClassicRadio radio(directory.path(), LOCAL);
    MessageLog log;
    radio.inquiry(0, 0, 255);
    radio.inquiry(0, 0, 255);
    QCOMPARE(log.messages.size(), 1);
    writeFile(R"([{"address": "00:07:80:4A:11:22"}])");
    QCOMPARE(radio.inquiry(0, 0, 255)->size(), 1);
    // Broken again: said again.
    writeFile("{}");
    radio.inquiry(0, 0, 255);
    QCOMPARE(log.messages.size(), 2);
}

// Runs the tests under a QCoreApplication, without a display. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSimClassicRadio)
#include "tst_sim_classic_radio.moc"

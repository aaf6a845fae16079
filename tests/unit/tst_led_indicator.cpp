#include "stream_capture.h"
#include "v_gpio_controller.h"
#include "v_led_indicator.h"

#include <QtTest>

// The pins' value files live in a sandbox root, exported like on the device:
// they exist, and a pin that is not exported has none.
class TestLedIndicator : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void constructionWritesNothing();
    void batteryLevel_data();
    void batteryLevel();
    void connectionLedFollowsDisplayOrCentral_data();
    void connectionLedFollowsDisplayOrCentral();
    void wifiLed();
    void everyWriteReachesThePin();
    void failedWrite_data();
    void failedWrite();
    void unexportedPinLeavesTheOthersWorking();

private:
    QString valueFile(uint pin) const;
    void exportPin(uint pin);
    QString pinValue(uint pin) const;

    // Held by pointer so that init() can make a new directory for each run; destroying the object
    // deletes the directory with its files.
    std::unique_ptr<QTemporaryDir> root;
};

void TestLedIndicator::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    qputenv("TESSARY_ROOT", root->path().toUtf8());
    // Pin 21 is left out on purpose: failedWrite() needs a pin that has no value file.
    for (uint pin : {20u, 16u, 13u, 6u})
        exportPin(pin);
}

void TestLedIndicator::cleanup()
{
    qunsetenv("TESSARY_ROOT");
    root.reset();
}

QString TestLedIndicator::valueFile(uint pin) const
{
    return root->filePath(QString("sys/class/gpio/gpio%1/value").arg(pin));
}

// Opening with WriteOnly truncates, so calling this again for an exported pin empties its value
// file. everyWriteReachesThePin() relies on that to wipe an earlier "1".
void TestLedIndicator::exportPin(uint pin)
{
    QVERIFY(QDir().mkpath(QFileInfo(valueFile(pin)).path()));
    QFile file(valueFile(pin));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// The file's whole content: "1", "0", or empty while nothing was written.
QString TestLedIndicator::pinValue(uint pin) const
{
    QFile file(valueFile(pin));
    // The word "missing" keeps an absent file apart from an existing one that is still empty.
    if (!file.open(QIODevice::ReadOnly))
        return "missing";
    return QString::fromLatin1(file.readAll());
}

void TestLedIndicator::constructionWritesNothing()
{
    const VLedIndicator indicator;
    // A null QString compares equal to an empty one, so this passes only if the file exists and
    // nothing was written to it.
    for (uint pin : {20u, 16u, 13u, 6u})
        QCOMPARE(pinValue(pin), QString());
}

// The rows sit on both sides of each threshold. Up to 10 only pin 20 is on, from 11 to 50 both
// pins are on, and from 51 only pin 16 is on. The value 255, the largest an unsigned char holds,
// gives the same result as a full battery.
void TestLedIndicator::batteryLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("pin20");
    QTest::addColumn<QString>("pin16");

    QTest::newRow("empty") << 0 << "1"
                           << "0";
    QTest::newRow("10") << 10 << "1"
                        << "0";
    QTest::newRow("11") << 11 << "1"
                        << "1";
    QTest::newRow("50") << 50 << "1"
                        << "1";
    QTest::newRow("51") << 51 << "0"
                        << "1";
    QTest::newRow("full") << 100 << "0"
                          << "1";
    QTest::newRow("unreadable") << 255 << "0"
                                << "1";
}

void TestLedIndicator::batteryLevel()
{
    QFETCH(int, level);
    QFETCH(QString, pin20);
    QFETCH(QString, pin16);

    VLedIndicator indicator;
    indicator.setBatteryLevel(static_cast<unsigned char>(level));
    QCOMPARE(pinValue(20), pin20);
    QCOMPARE(pinValue(16), pin16);
    // Battery changes must leave the connection and WiFi pins unwritten, not merely low.
    QCOMPARE(pinValue(13), QString());
    QCOMPARE(pinValue(6), QString());
}

// The first two columns set the starting state, changeDisplay picks which of the two setters is
// called last, and value is its argument. Pin 13 stays "1" while either side is connected: with
// both true, dropping the display still leaves "1", but with only the central connected, dropping
// that gives "0".
void TestLedIndicator::connectionLedFollowsDisplayOrCentral_data()
{
    QTest::addColumn<bool>("displayBefore");
    QTest::addColumn<bool>("centralBefore");
    QTest::addColumn<bool>("changeDisplay");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QString>("pin13");

    QTest::newRow("central arrives") << false << false << false << true << "1";
    QTest::newRow("no display reported, central stays") << false << true << true << false << "1";
    QTest::newRow("display goes, central stays") << true << true << true << false << "1";
    QTest::newRow("central goes, display stays") << true << true << false << false << "1";
    QTest::newRow("central goes, no display") << false << true << false << false << "0";
    QTest::newRow("display goes, no central") << true << false << true << false << "0";
}

void TestLedIndicator::connectionLedFollowsDisplayOrCentral()
{
    QFETCH(bool, displayBefore);
    QFETCH(bool, centralBefore);
    QFETCH(bool, changeDisplay);
    QFETCH(bool, value);
    QFETCH(QString, pin13);

    VLedIndicator indicator;
    indicator.setBrailleDisplayConnected(displayBefore);
    indicator.setHalvexConnected(centralBefore);
    if (changeDisplay)
        indicator.setBrailleDisplayConnected(value);
    else
        indicator.setHalvexConnected(value);
    // Only the state after the last call is compared; the two setup calls may have written the pin
    // as well.
    QCOMPARE(pinValue(13), pin13);
    QCOMPARE(pinValue(6), QString());
}

void TestLedIndicator::wifiLed()
{
    VLedIndicator indicator;
    indicator.setWiFiConnected(true);
    QCOMPARE(pinValue(6), QString("1"));
    indicator.setWiFiConnected(false);
    QCOMPARE(pinValue(6), QString("0"));
    QCOMPARE(pinValue(13), QString());
}

void TestLedIndicator::everyWriteReachesThePin()
{
    VGpioController pin(20);
    QVERIFY(pin.writeGPIO(true));
    QCOMPARE(pinValue(20), QString("1"));
    // Something else changed the pin; the same value must be written again.
    exportPin(20);
    // exportPin() has just emptied the file, so a controller that skipped a value equal to its
    // last one would leave it empty and fail the next check.
    QVERIFY(pin.writeGPIO(true));
    QCOMPARE(pinValue(20), QString("1"));
}

void TestLedIndicator::failedWrite_data()
{
    QTest::addColumn<bool>("exported");
    // The expected path starts at /sys, without the sandbox directory, so the text is the same for
    // each run.
    QTest::addColumn<QString>("message");

    QTest::newRow("pin not exported")
        << false << "Failed to open GPIO: /sys/class/gpio/gpio21/value\n";
    QTest::newRow("pin refuses the value")
        << true << "Failed to set GPIO: /sys/class/gpio/gpio21/value\n";
}

void TestLedIndicator::failedWrite()
{
    QFETCH(bool, exported);
    QFETCH(QString, message);

    if (exported) {
        // /dev/full accepts the open and fails every write, as a pin in a bad
        // state does.
        QVERIFY(QDir().mkpath(QFileInfo(valueFile(21)).path()));
        QVERIFY(QFile::link("/dev/full", valueFile(21)));
    }
    VGpioController pin(21);
    // Reported once while the pin stays unusable, and again after it worked.
    for (const QString& expected : {message, QString(), QString()}) {
        const StreamCapture errors(std::cerr);
        QVERIFY(!pin.writeGPIO(true));
        QCOMPARE(errors.text(), expected);
    }
    QCOMPARE(QFileInfo::exists(valueFile(21)), exported);
    QFile::remove(valueFile(21));
    exportPin(21);
    QVERIFY(pin.writeGPIO(true));
    QFile::remove(valueFile(21));
    const StreamCapture errors(std::cerr);
    QVERIFY(!pin.writeGPIO(true));
    QCOMPARE(errors.text(), QString("Failed to open GPIO: /sys/class/gpio/gpio21/value\n"));
}

void TestLedIndicator::unexportedPinLeavesTheOthersWorking()
{
    // Only the value file goes; the pin's directory stays, so a write that created missing files
    // would succeed here and be noticed.
    QVERIFY(QFile::remove(valueFile(16)));
    VLedIndicator indicator;
    const StreamCapture errors(std::cerr);
    // A level of 30 turns on both battery pins, so one call has to cope with the failure on pin 16
    // and still write "1" to pin 20.
    indicator.setBatteryLevel(30);
    QCOMPARE(errors.text(), QString("Failed to open GPIO: /sys/class/gpio/gpio16/value\n"));
    QCOMPARE(pinValue(20), QString("1"));
    QCOMPARE(pinValue(16), QString("missing"));
}

QTEST_GUILESS_MAIN(TestLedIndicator)
#include "tst_led_indicator.moc"

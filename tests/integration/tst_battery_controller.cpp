/*
 * Drives VBatteryController through its real file calls on /dev/i2c-1, with umockdev answering in
 * place of the converter. A test puts two bytes or a failure into the shared Converter; the
 * controller selects the address and reads, and the handlers answer from that same Converter under
 * its lock. The tests compare the voltage or level, the text on both standard streams and the
 * descriptors left open. Testbed and handlers are set up once, while init() puts the Converter
 * back to a plain reading of zero before each row.
 */
#include "battery/v_battery_controller.h"
#include "stream_capture.h"

#include <QtTest>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <linux/i2c-dev.h>
#include <mutex>
#include <stdexcept>
#include <umockdev.h>

namespace
{

const std::vector<double> VOLTAGES = {3.0, 3.5, 4.2};
const std::vector<double> LEVELS = {0.0, 50.0, 100.0};

// The converter at 0x48 on /dev/i2c-1, as umockdev's ioctl handler plays it.
// The handlers run on umockdev's thread, hence the lock.
struct Converter {
    std::mutex lock;
    unsigned char bytes[2] = {0, 0};
    // What a read returns at most: 2 is a full sample, 1 a short one and 0 no data.
    long answeredBytes = 2;
    // A value other than zero makes the address selection fail with it and leaves selectedAddress
    // as it was.
    int slaveErrno = 0;
    unsigned long selectedAddress = 0;
    int readings = 0;

    // Stores the high byte first: 1331 is 0x533 and becomes 0x05 and 0x33.
    void answer(int code)
    {
        const std::lock_guard<std::mutex> guard(lock);
        bytes[0] = static_cast<unsigned char>(code >> 8);
        bytes[1] = static_cast<unsigned char>(code & 0xFF);
    }
};

// Plays the selection of the address. FALSE leaves any other request to umockdev, while TRUE says
// it was dealt with here, so both paths that return TRUE complete the client first.
gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    if (umockdev_ioctl_client_get_request(client) != I2C_SLAVE)
        return FALSE;
    auto* converter = static_cast<Converter*>(data);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long address = 0;
    // The address is the argument itself and not something it points to, so its bytes are copied
    // out directly. The copy stops at the shorter of the two sizes, and the zero set before fills
    // the rest.
    std::memcpy(&address, arg->data, std::min(sizeof address, std::size_t(arg->data_len)));
    const std::lock_guard<std::mutex> guard(converter->lock);
    if (converter->slaveErrno != 0) {
        umockdev_ioctl_client_complete(client, -1, converter->slaveErrno);
        return TRUE;
    }
    converter->selectedAddress = address;
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

gboolean handleRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* converter = static_cast<Converter*>(data);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    const std::lock_guard<std::mutex> guard(converter->lock);
    // Counted before the address is checked, so a refused read counts as well.
    ++converter->readings;
    // Nothing answers at another address, as on the real bus.
    if (converter->selectedAddress != 0x48) {
        umockdev_ioctl_client_complete(client, -1, ENXIO);
        return TRUE;
    }
    // The smallest of the answer set by the test, the caller's buffer and the two bytes held,
    // which keeps the copy inside both buffers. A short count is completed as a success, so the
    // controller can notice it by the length alone.
    const long count = std::min<long>({converter->answeredBytes, buffer->data_len, 2});
    std::memcpy(buffer->data, converter->bytes, static_cast<std::size_t>(count));
    umockdev_ioctl_client_complete(client, count, 0);
    return TRUE;
}

// How many descriptors of this process refer to the converter's device node.
int openConverterHandles()
{
    const QDir descriptors("/proc/self/fd");
    int count = 0;
    for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        // The end of the path is compared because the node may have been opened below a sandbox
        // directory.
        if (QFile::symLinkTarget(descriptors.filePath(name)).endsWith("/dev/i2c-1"))
            ++count;
    }
    return count;
}

// What getVoltage throws, or an empty text when it returns.
QString thrownMessage(const VBatteryController& battery)
{
    try {
        battery.getVoltage();
    } catch (const std::runtime_error& error) {
        return QString::fromStdString(error.what());
    }
    return QString();
}

} // namespace

class TestBatteryController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void decodesTheConverterBytes_data();
    void decodesTheConverterBytes();
    void levelByCalibration_data();
    void levelByCalibration();
    void failedReading_data();
    void failedReading();
    void unusableCalibration_data();
    void unusableCalibration();

private:
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    Converter converter;
};

void TestBatteryController::initTestCase()
{
    testbed = umockdev_testbed_new();
    // Without the wrapper the controller's calls would reach the machine's own device nodes.
    QVERIFY2(umockdev_in_mock_environment(), "run this test under umockdev-wrapper");
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed,
                                                        "P: /devices/platform/i2c-1/i2c-dev/i2c-1\n"
                                                        "N: i2c-1=00\n"
                                                        "E: SUBSYSTEM=i2c-dev\n"
                                                        "E: DEVNAME=/dev/i2c-1\n"
                                                        "A: dev=89:1\n",
                                                        &error);
    QVERIFY2(added, error ? error->message : "");
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handleIoctl), &converter);
    g_signal_connect(handler, "handle-read", G_CALLBACK(handleRead), &converter);
    // The handler is attached to a node that must exist already, hence after the device was added.
    const bool attached = umockdev_testbed_attach_ioctl(testbed, "/dev/i2c-1", handler, &error);
    QVERIFY2(attached, error ? error->message : "");
}

void TestBatteryController::cleanupTestCase()
{
    if (handler)
        g_object_unref(handler);
    if (testbed)
        g_object_unref(testbed);
}

void TestBatteryController::init()
{
    const std::lock_guard<std::mutex> guard(converter.lock);
    converter.bytes[0] = converter.bytes[1] = 0;
    converter.answeredBytes = 2;
    converter.slaveErrno = 0;
    // Forgets the address, so a read succeeds only if the controller selects 0x48 again in this
    // row.
    converter.selectedAddress = 0;
    converter.readings = 0;
}

void TestBatteryController::cleanup()
{
    // Done here and not in failedReading(), where a failing comparison would return early and
    // leave the next row without a converter.
    qunsetenv("TESSARY_ROOT");
}

void TestBatteryController::decodesTheConverterBytes_data()
{
    QTest::addColumn<int>("b0");
    QTest::addColumn<int>("b1");
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("volts");

    QTest::newRow("full scale") << 0x07 << 0xFF << 2047 << 5.0;
    QTest::newRow("zero") << 0x00 << 0x00 << 0 << 0.0;
    // The code is a sign bit and eleven bits of magnitude, not two's complement: 0x810 is the sign
    // 0x800 and 16, hence -16, where two's complement would give -2032.
    QTest::newRow("negative") << 0x08 << 0x10 << -16 << -16 * 5.0 / 2047.0;
    QTest::newRow("negative full scale") << 0x0F << 0xFF << -2047 << -5.0;
    // The top four bits do not count: 0xF300 leaves 0x300, which is 768.
    QTest::newRow("upper bits ignored") << 0xF3 << 0x00 << 768 << 768 * 5.0 / 2047.0;
}

void TestBatteryController::decodesTheConverterBytes()
{
    QFETCH(int, b0);
    QFETCH(int, b1);
    QFETCH(int, code);
    QFETCH(double, volts);

    converter.answer(b0 * 256 + b1);
    const VBatteryController battery(VOLTAGES, LEVELS);
    const StreamCapture output(std::cout);
    QCOMPARE(battery.getVoltage(), volts);
    QCOMPARE(output.text(), QString("Output code: %1\n").arg(code));
    // The device has to be closed again by the time getVoltage() returns.
    QCOMPARE(openConverterHandles(), 0);
    const std::lock_guard<std::mutex> guard(converter.lock);
    QCOMPARE(converter.selectedAddress, 0x48ul);
    QCOMPARE(converter.readings, 1);
}

void TestBatteryController::levelByCalibration_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("level");

    // The converter's steps are 5/2047 V, so each row takes the code nearest
    // above the voltage it stands for.
    QTest::newRow("3.25 V") << 1331 << 25;
    QTest::newRow("3.85 V") << 1577 << 75;
    QTest::newRow("4.5 V, above the table") << 1843 << 100;
    QTest::newRow("2.0 V, below the table") << 820 << 0;
    QTest::newRow("negative voltage") << -16 << 0;
    // 1432 steps are 3.4978 V, which gives 49.78; rounding would make it 50.
    QTest::newRow("49.8 is truncated") << 1432 << 49;
}

void TestBatteryController::levelByCalibration()
{
    QFETCH(int, code);
    QFETCH(int, level);

    // A negative code goes out as sign and magnitude: -16 becomes 0x800 | 16, which is 0x810.
    converter.answer(code < 0 ? 0x800 | -code : code);
    const VBatteryController battery(VOLTAGES, LEVELS);
    const StreamCapture output(std::cout);
    QCOMPARE(int(battery.getBatteryLevel()), level);
    // Six significant digits are what a C++ stream prints by default, so 1331 shows as 3.2511.
    const QString volts = QString::number(code * 5.0 / 2047.0, 'g', 6);
    QCOMPARE(output.text(), QString("Output code: %1\nVoltage: %2 V\n").arg(code).arg(volts));
}

void TestBatteryController::failedReading_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<int>("slaveErrno");
    QTest::addColumn<int>("answeredBytes");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("exception");

    QTest::newRow("no converter") << false << 0 << 2 << "Failed to open i2c file.\n"
                                  << "Failed to open i2c port";
    // This row and the two below end in the same exception; the text on standard error is what
    // tells a refused address from a short read.
    QTest::newRow("bus busy") << true << EBUSY << 2
                              << "Failed to acquire bus access and/or talk to slave.\n"
                              << "Failed to read from i2c port";
    QTest::newRow("one byte") << true << 0 << 1 << "Failed to read from the i2c bus.\n"
                              << "Failed to read from i2c port";
    QTest::newRow("no byte") << true << 0 << 0 << "Failed to read from the i2c bus.\n"
                             << "Failed to read from i2c port";
}

void TestBatteryController::failedReading()
{
    QFETCH(bool, present);
    QFETCH(int, slaveErrno);
    QFETCH(int, answeredBytes);
    QFETCH(QString, message);
    QFETCH(QString, exception);

    // An empty sandbox root has no /dev/i2c-1, as a module without converter.
    QTemporaryDir emptyRoot;
    if (!present)
        qputenv("TESSARY_ROOT", emptyRoot.path().toUtf8());
    // A full-scale sample is set in each row, so a controller that overlooked the failure would
    // return 5 V.
    converter.answer(2047);
    {
        const std::lock_guard<std::mutex> guard(converter.lock);
        converter.slaveErrno = slaveErrno;
        converter.answeredBytes = answeredBytes;
    }
    const VBatteryController battery(VOLTAGES, LEVELS);
    const StreamCapture errors(std::cerr);
    const StreamCapture output(std::cout);
    // The same failure comes out in two ways: getVoltage() throws, while getBatteryLevel() catches
    // it and returns 255.
    QCOMPARE(thrownMessage(battery), exception);
    QCOMPARE(int(battery.getBatteryLevel()), 255);
    // One line from each of the two calls above.
    QCOMPARE(errors.text(), message + message);
    QCOMPARE(output.text(), QString());
    QCOMPARE(openConverterHandles(), 0);
}

void TestBatteryController::unusableCalibration_data()
{
    QTest::addColumn<std::vector<double>>("voltages");
    QTest::addColumn<std::vector<double>>("levels");
    QTest::addColumn<QString>("reason");

    const double nan = std::nan("");
    QTest::newRow("no points") << std::vector<double>{} << std::vector<double>{}
                               << "it needs at least two points";
    QTest::newRow("one point") << std::vector<double>{3.7} << std::vector<double>{50}
                               << "it needs at least two points";
    QTest::newRow("unequal lengths")
        << VOLTAGES << std::vector<double>{0, 50} << "it has 3 voltages but 2 levels";
    QTest::newRow("descending") << std::vector<double>{4.2, 3.5, 3.0} << LEVELS
                                << "its voltages do not ascend strictly";
    // Two points at 3.5 V would make a segment of no width, which has no slope to interpolate by.
    QTest::newRow("repeated voltage")
        << std::vector<double>{3.0, 3.5, 3.5} << LEVELS << "its voltages do not ascend strictly";
    QTest::newRow("voltage not a number") << std::vector<double>{3.0, nan, 4.2} << LEVELS
                                          << "it holds a value that is not a finite number";
    QTest::newRow("infinite level") << VOLTAGES << std::vector<double>{0, 50, HUGE_VAL}
                                    << "it holds a value that is not a finite number";
}

void TestBatteryController::unusableCalibration()
{
    QFETCH(std::vector<double>, voltages);
    QFETCH(std::vector<double>, levels);
    QFETCH(QString, reason);

    converter.answer(1331);
    std::unique_ptr<VBatteryController> battery;
    {
        // The inner scope ends this capture before the next one starts, so it holds what the
        // constructor writes and nothing later.
        const StreamCapture errors(std::cerr);
        battery = std::make_unique<VBatteryController>(voltages, levels);
        QCOMPARE(errors.text(),
                 "Battery calibration ignored, the battery level reads as 255: " + reason + ".\n");
    }
    const StreamCapture errors(std::cerr);
    const StreamCapture output(std::cout);
    QCOMPARE(int(battery->getBatteryLevel()), 255);
    // Asked twice, since the complaint belongs to the constructor and must not come back with a
    // reading.
    QCOMPARE(int(battery->getBatteryLevel()), 255);
    QCOMPARE(errors.text(), QString());
    // No output also means no reading was taken, as a reading prints its code.
    QCOMPARE(output.text(), QString());
    // The voltage itself is still read, for the voltage samples.
    QCOMPARE(battery->getVoltage(), 1331 * 5.0 / 2047.0);
    QCOMPARE(output.text(), QString("Output code: 1331\n"));
}

QTEST_GUILESS_MAIN(TestBatteryController)
#include "tst_battery_controller.moc"

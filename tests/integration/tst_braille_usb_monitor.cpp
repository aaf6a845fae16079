#include "braille/v_braille_usb_monitor.h"
#include "test_node.h"
#include "usb_testbed.h"

#include <QThread>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

// How long a test waits for the monitor thread to report a hot-plug event.
constexpr int REPORT_WAIT_MS = 30000;

// The state of a thread of this process as the kernel shows it.
QByteArray taskFile(pid_t thread, const char* name)
{
    QFile file(QStringLiteral("/proc/self/task/%1/%2").arg(thread).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How often the thread has blocked; -1 once it has ended. Between two
// reports the monitor thread blocks only in its wait.
long blockings(pid_t thread)
{
    const QByteArray status = taskFile(thread, "status");
    const QByteArray key = "voluntary_ctxt_switches:";
    const int at = status.indexOf(key);
    if (at < 0)
        return -1;
    const int end = status.indexOf('\n', at);
    return status.mid(at + key.size(), end - at - key.size()).trimmed().toLong();
}

// Whether the thread is blocked in poll, as the monitor thread is while it
// waits for an event.
bool waitingInPoll(pid_t thread)
{
    bool numbered = false;
    const long call = taskFile(thread, "syscall").split(' ').value(0).toLong(&numbered);
#ifdef SYS_poll
    if (numbered && call == SYS_poll)
        return true;
#endif
    return numbered && call == SYS_ppoll;
}

QString connected(const QString& driver, const QString& path)
{
    return "connected " + driver + " " + path;
}

// The monitor with its thread in view.
class WatchedMonitor : public VBrailleUsbMonitor
{
public:
    using VBrailleUsbMonitor::VBrailleUsbMonitor;
    std::shared_ptr<std::thread> monitorThread() const { return thread; }
};

// What a monitor reported, one line each, and on which thread. The monitor
// thread writes while the test reads, hence the lock. Declared before the
// monitor, so that the monitor thread has ended before the record goes.
class Reports
{
public:
    void watch(VBrailleUsbMonitor& monitor)
    {
        QObject::connect(
            &monitor, &VBrailleUsbMonitor::brailleDisplayConnected, &monitor,
            [this](const QString& driver, const QString& path) { add(connected(driver, path)); },
            Qt::DirectConnection);
        QObject::connect(
            &monitor, &VBrailleUsbMonitor::brailleDisplayRemoved, &monitor,
            [this](const QString& path) { add("removed " + path); }, Qt::DirectConnection);
    }

    QStringList lines() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return reported;
    }
    QList<QThread*> threads() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return emitters;
    }
    // The kernel's id of the thread that reported last.
    pid_t lastTask() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return task;
    }
    // Waits until the line has been reported as often.
    bool waitFor(const QString& line, int times = 1) const
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (lines().count(line) < times) {
            if (elapsed.elapsed() > REPORT_WAIT_MS)
                return false;
            QTest::qWait(10);
        }
        return true;
    }

private:
    void add(const QString& line)
    {
        const std::lock_guard<std::mutex> guard(lock);
        reported.append(line);
        emitters.append(QThread::currentThread());
        task = gettid();
    }

    mutable std::mutex lock;
    QStringList reported;
    QList<QThread*> emitters;
    pid_t task = 0;
};

} // namespace

class TestBrailleUsbMonitor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void devices_data();
    void devices();
    void displayPluggedInDuringStart();
    void removalOfReportedDisplay_data();
    void removalOfReportedDisplay();
    void removalOfUnreportedDevice_data();
    void removalOfUnreportedDevice();
    void reachesNodeController_data();
    void reachesNodeController();
    void keepsWatchingAfterWaitsRunOut();
    void destructionEndsMonitorThread();

private:
    // A supported display plugged in after what a case checks: once it is
    // reported, everything before it has been handled.
    QString plugInLastDisplay() { return usb->plugIn("9-9", "0f4e", "0114"); }

    std::unique_ptr<UsbTestbed> usb;
};

void TestBrailleUsbMonitor::initTestCase()
{
    usb = std::make_unique<UsbTestbed>();
    QVERIFY2(UsbTestbed::inMockEnvironment(), "run this test under umockdev-wrapper");
}

void TestBrailleUsbMonitor::cleanup()
{
    usb->clear();
}

void TestBrailleUsbMonitor::devices_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("driver");

    struct Device {
        const char* name;
        QByteArray vendor;
        QByteArray product;
        QByteArray type;
        QString driver;
    };
    const Device devices[] = {
        {"first supported display", "0798", "0640", "usb_device", "al"},
        {"second supported display", "0f4e", "0114", "usb_device", "fs"},
        {"unsupported device", "0798", "0641", "usb_device", QString()},
        {"vendor of one display, product of the other", "0798", "0114", "usb_device", QString()},
        {"vendor only", "0f4e", QByteArray(), "usb_device", QString()},
        {"product only", QByteArray(), "0114", "usb_device", QString()},
        {"interface without the attributes", QByteArray(), QByteArray(), "usb_interface",
         QString()},
    };
    for (const bool atStart : {true, false}) {
        for (const Device& device : devices) {
            QTest::addRow("%s, %s", atStart ? "present at start" : "plugged in later", device.name)
                << atStart << device.vendor << device.product << device.type << device.driver;
        }
    }
}

void TestBrailleUsbMonitor::devices()
{
    QFETCH(bool, atStart);
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, product);
    QFETCH(QByteArray, type);
    QFETCH(QString, driver);
    // Its "add" uevent is sent before any monitor listens.
    const QString present =
        atStart ? usb->plugIn("1-1", vendor, product, QString(), type) : QString();
    Reports reports;
    VBrailleUsbMonitor monitor(nullptr);
    reports.watch(monitor);
    QStringList expected;

    monitor.start();
    if (atStart) {
        if (!driver.isEmpty())
            expected << connected(driver, present);
        QCOMPARE(reports.lines(), expected);
        for (QThread* thread : reports.threads())
            QCOMPARE(thread, QThread::currentThread());
    } else {
        const QString plugged = usb->plugIn("1-1", vendor, product, QString(), type);
        if (!driver.isEmpty())
            expected << connected(driver, plugged);
    }
    const int initialReports = reports.lines().size();
    const QString last = plugInLastDisplay();
    QVERIFY(reports.waitFor(connected("fs", last)));
    QCOMPARE(reports.lines(), expected << connected("fs", last));
    // Hot-plug events are reported from the monitor thread, so that the
    // node controller receives them queued.
    for (QThread* thread : reports.threads().mid(initialReports))
        QVERIFY(thread != QThread::currentThread());
}

void TestBrailleUsbMonitor::displayPluggedInDuringStart()
{
    const QString present = usb->plugIn("1-1", "0798", "0640");
    // Plugged in while start() is still reporting the displays present; the
    // monitor thread reads it too, so it outlives the monitor.
    QString plugged;
    Reports reports;
    VBrailleUsbMonitor monitor(nullptr);
    reports.watch(monitor);
    connect(
        &monitor, &VBrailleUsbMonitor::brailleDisplayConnected, this,
        [this, &plugged] {
            if (plugged.isEmpty())
                plugged = usb->plugIn("1-2", "0f4e", "0114");
        },
        Qt::DirectConnection);
    monitor.start();
    QVERIFY(!plugged.isEmpty());
    QVERIFY(reports.waitFor(connected("fs", plugged)));
    QCOMPARE(reports.lines(), (QStringList{connected("al", present), connected("fs", plugged)}));
}

void TestBrailleUsbMonitor::removalOfReportedDisplay_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("present at start") << true;
    QTest::newRow("plugged in later") << false;
}

void TestBrailleUsbMonitor::removalOfReportedDisplay()
{
    QFETCH(bool, atStart);
    const QString present = atStart ? usb->plugIn("1-1", "0798", "0640") : QString();
    Reports reports;
    VBrailleUsbMonitor monitor(nullptr);
    reports.watch(monitor);
    monitor.start();
    const QString display = atStart ? present : usb->plugIn("1-1", "0798", "0640");
    QVERIFY(reports.waitFor(connected("al", display)));

    usb->unplug(display);
    QVERIFY(reports.waitFor("removed " + display));
    // Plugged in again, it is reported again, and so is its next removal.
    usb->plugIn("1-1", "0798", "0640");
    QVERIFY(reports.waitFor(connected("al", display), 2));
    usb->unplug(display);
    const QString last = plugInLastDisplay();
    QVERIFY(reports.waitFor(connected("fs", last)));
    QCOMPARE(reports.lines(),
             (QStringList{connected("al", display), "removed " + display, connected("al", display),
                          "removed " + display, connected("fs", last)}));
}

void TestBrailleUsbMonitor::removalOfUnreportedDevice_data()
{
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<bool>("interfaceOfDisplay");

    QTest::newRow("unsupported device") << QByteArray("0798") << QByteArray("0641") << false;
    QTest::newRow("device without the attributes") << QByteArray() << QByteArray() << false;
    QTest::newRow("interface of a reported display") << QByteArray() << QByteArray() << true;
}

void TestBrailleUsbMonitor::removalOfUnreportedDevice()
{
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, product);
    QFETCH(bool, interfaceOfDisplay);
    Reports reports;
    VBrailleUsbMonitor monitor(nullptr);
    reports.watch(monitor);
    monitor.start();
    QStringList expected;
    QString device;
    if (interfaceOfDisplay) {
        const QString display = usb->plugIn("1-1", "0798", "0640");
        QVERIFY(reports.waitFor(connected("al", display)));
        expected << connected("al", display);
        device = usb->plugIn("1-1:1.0", vendor, product, display, "usb_interface");
    } else {
        device = usb->plugIn("1-1", vendor, product);
    }
    usb->unplug(device);
    const QString last = plugInLastDisplay();
    QVERIFY(reports.waitFor(connected("fs", last)));
    QCOMPARE(reports.lines(), expected << connected("fs", last));
}

void TestBrailleUsbMonitor::reachesNodeController_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("present at start") << true;
    QTest::newRow("plugged in later") << false;
}

void TestBrailleUsbMonitor::reachesNodeController()
{
    QFETCH(bool, atStart);
    const QString present = atStart ? usb->plugIn("1-1", "0798", "0640") : QString();
    NodeBench bench;
    std::atomic<QThread*> publisher{nullptr};
    connect(
        bench.node.adapter, &VHalvexPeripheral::telemetryChanged, this,
        [&publisher] { publisher = QThread::currentThread(); }, Qt::DirectConnection);
    const QString display = atStart ? present : QStringLiteral("/devices/1-1");
    QTest::ignoreMessage(
        QtDebugMsg, qPrintable("USB Braille display connected path=" + display + " driver=al"));
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable("USB Braille display disconnected path=" + display));

    bench.node.start(true);
    QVERIFY(bench.connectHalvex());
    if (!atStart)
        QCOMPARE(usb->plugIn("1-1", "0798", "0640"), display);
    QTRY_COMPARE_WITH_TIMEOUT(bench.telemetry().last().at(8), '\x01', REPORT_WAIT_MS);
    // The node controller and the GATT service are touched on the main
    // thread only.
    QCOMPARE(publisher.load(), QThread::currentThread());

    publisher = nullptr;
    usb->unplug(display);
    QTRY_COMPARE_WITH_TIMEOUT(bench.telemetry().last().at(8), '\x00', REPORT_WAIT_MS);
    QCOMPARE(publisher.load(), QThread::currentThread());
}

void TestBrailleUsbMonitor::keepsWatchingAfterWaitsRunOut()
{
    Reports reports;
    VBrailleUsbMonitor monitor(nullptr, std::chrono::milliseconds(1));
    reports.watch(monitor);
    monitor.start();
    const QString first = usb->plugIn("1-1", "0798", "0640");
    QVERIFY(reports.waitFor(connected("al", first)));
    const pid_t thread = reports.lastTask();
    const long before = blockings(thread);
    QVERIFY(before >= 0);
    // Three more: at least two waits, the first of which ran out, since
    // nothing was plugged in meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(blockings(thread) >= before + 3 || blockings(thread) < 0,
                             REPORT_WAIT_MS);
    QVERIFY2(blockings(thread) >= 0, "the monitor thread ended after a wait without an event");
    const QString second = usb->plugIn("1-2", "0f4e", "0114");
    QVERIFY(reports.waitFor(connected("fs", second)));
}

void TestBrailleUsbMonitor::destructionEndsMonitorThread()
{
    Reports reports;
    // A wait that no test run outlasts: destruction must not sit it out.
    auto monitor = std::make_unique<WatchedMonitor>(nullptr, std::chrono::hours(1));
    reports.watch(*monitor);
    monitor->start();
    const std::shared_ptr<std::thread> thread = monitor->monitorThread();
    QVERIFY(thread && thread->joinable());
    QVERIFY(reports.waitFor(connected("fs", plugInLastDisplay())));
    const pid_t task = reports.lastTask();
    QTRY_VERIFY_WITH_TIMEOUT(waitingInPoll(task), REPORT_WAIT_MS);

    monitor.reset();
    QVERIFY(!thread->joinable());
    // The kernel lets the task go a moment after the join returns.
    QTRY_VERIFY_WITH_TIMEOUT(blockings(task) < 0, REPORT_WAIT_MS);
}

QTEST_GUILESS_MAIN(TestBrailleUsbMonitor)
#include "tst_braille_usb_monitor.moc"

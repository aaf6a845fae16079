// The Bluetooth manager against BlueZ as the tests' python-dbusmock template
// plays it on a private system bus, whose Pair asks the node's registered
// agent; brltty as the real daemon with its Virtual driver, started through a
// recording /sbin/brltty in a sandbox root and shown to a Virtual display;
// the devices in range as the simulated radio lists them.

#include "bluetooth/v_bluetooth_manager.h"
#include "bluetooth/v_classic_radio.h"
#include "bluetooth/v_sim_classic_radio.h"
#include "bluez_bench.h"
#include "braille/v_braille_display.h"
#include "braille_display_player.h"
#include "found_device.h"
#include "message_log.h"
#include "process_wait.h"
#include "pulse_audio_server.h"
#include "thread_message_log.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>

namespace
{
// The adapter that the speaker script must get as its second argument. The simulated radio has
// another address, so the two cannot be confused unnoticed.
const QString ADAPTER_ADDRESS = QStringLiteral("00:01:02:03:04:05");
const QString DISPLAY = QStringLiteral("00:07:80:4A:11:22");
const QString OTHER_DISPLAY = QStringLiteral("00:07:80:4A:11:33");
const QString SPEAKER = QStringLiteral("00:1A:7D:DA:71:13");
const QString DISPLAY_NAME = QStringLiteral("Focus 40 BT 1234");
const QString TABLE = QStringLiteral("/etc/brltty/Text/ru.ttb");

// The manager's interface takes addresses as integers. A text that is no address gives 0, the
// value that also stands for "no active display".
quint64 number(const QString& address)
{
    return QBluetoothAddress(address).toUInt64();
}

// The arguments expected from the manager, joined by spaces because the recorded calls are
// compared as whole strings; the order therefore matters. Device "usb:" with driver "hm" gives "-n
// -e -d usb: -b hm -t", then the table and "-A auth=none".
QString brlttyArguments(const QString& device, const QString& driver)
{
    return QStringList{"-n", "-e", "-d", device, "-b", driver, "-t", TABLE, "-A", "auth=none"}.join(
        ' ');
}

// The address is expected in lower case on brltty's command line, while the constants above are in
// upper case.
QString bluetoothArguments(const QString& address, const QString& driver = QStringLiteral("fs"))
{
    return brlttyArguments("bluetooth:" + address.toLower(), driver);
}

using Pairing = BluezBench::Pairing;

// A BrlAPI host number that no brltty on this machine uses.
int freeBrlapiHost()
{
    for (;;) {
        // bounded(30000) gives 0 to 29999, so the host lies between 30000 and 59999. A number for
        // which either file exists is dropped and another is drawn.
        const int host = 30000 + int(QRandomGenerator::global()->bounded(30000));
        if (!QFile::exists(QStringLiteral("/var/lib/BrlAPI/.%1").arg(host)) &&
            !QFile::exists(QStringLiteral("/var/lib/BrlAPI/%1").arg(host)))
            return host;
    }
}

// The simulated inquiry, watched: which steps the scanning thread took, and
// a step at which it is held until the scan is no longer wanted.
struct RadioWatch {
    // None is the default of holdAt and is passed to no step, so a watch left as it is holds
    // nothing.
    enum Step { None, Inquiry, Name };
    // Guards the counters and flags, which the scanning thread writes and the test's thread reads.
    // The hold settings and the released function are set before the scan starts and not changed
    // after that.
    std::mutex mutex;
    std::condition_variable changed;
    Step holdAt = None;
    // Counted from 1 among the steps of the kind in holdAt: 2 with Name holds the second name,
    // whatever number of inquiries came before.
    int holdOccurrence = 0;
    // Called on the scanning thread with the mutex locked, so it must not lock the mutex itself.
    std::function<bool()> released;
    // Stays true after the release, so a test that polls it cannot miss a short hold.
    bool held = false;
    bool releasedOnce = false;
    int inquiries = 0;
    int names = 0;
    // Steps begun after the held one was let go.
    int stepsAfterRelease = 0;
    // Set when the radio is destroyed, which the test takes as the end of the scan.
    bool ended = false;
};

// Passes each call on to the radio it owns. Inquiries and name reads go through step() first,
// which counts them and can hold the calling thread; the other calls are not counted as steps.
class WatchedRadio : public VClassicRadio
{
public:
    WatchedRadio(std::unique_ptr<VClassicRadio> radio, std::shared_ptr<RadioWatch> watch)
        : radio(std::move(radio)), watch(std::move(watch))
    {
    }
    // The watch is shared with the test, so it outlives this radio and can still be read once the
    // radio is gone.
    ~WatchedRadio() override
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->ended = true;
        watch->changed.notify_all();
    }
    QBluetoothAddress defaultAdapter() override { return radio->defaultAdapter(); }
    int deviceId(const QBluetoothAddress& adapter) override { return radio->deviceId(adapter); }
    bool open(int device) override { return radio->open(device); }
    bool isOpen() const override { return radio->isOpen(); }
    void close() override { radio->close(); }
    std::optional<QList<QBluetoothAddress>> inquiry(int device, int length,
                                                    int maxResponses) override
    {
        // The step is counted and possibly held before the real inquiry begins. After the release
        // that inquiry still runs, as part of the step already taken.
        step(RadioWatch::Inquiry);
        return radio->inquiry(device, length, maxResponses);
    }
    std::optional<QString> readRemoteName(const QBluetoothAddress& address) override
    {
        step(RadioWatch::Name);
        return radio->readRemoteName(address);
    }

private:
    // Runs on the thread that uses the radio and returns at once, except for the one step chosen
    // by holdAt and holdOccurrence. There it blocks until released() is true.
    void step(RadioWatch::Step kind)
    {
        std::unique_lock<std::mutex> lock(watch->mutex);
        // Comes before the hold, so the held step does not count itself: releasedOnce is still
        // false when it gets here. Any count above zero means that a new step began after the scan
        // was called off.
        if (watch->releasedOnce)
            ++watch->stepsAfterRelease;
        const int occurrence = kind == RadioWatch::Inquiry ? ++watch->inquiries : ++watch->names;
        // With holdAt Name and occurrence 2, the first name read returns here, as does every
        // inquiry; the second name read goes on to the wait.
        if (kind != watch->holdAt || occurrence != watch->holdOccurrence)
            return;
        // Each wait_for below unlocks the mutex while it waits, so the test's thread can lock it
        // and see this flag during the hold.
        watch->held = true;
        watch->changed.notify_all();
        // The test's thread may be inside the manager's destructor: the
        // condition is polled, not signalled.
        while (!watch->released())
            watch->changed.wait_for(lock, std::chrono::milliseconds(10));
        watch->releasedOnce = true;
    }

    std::unique_ptr<VClassicRadio> radio;
    std::shared_ptr<RadioWatch> watch;
};
} // namespace

// Makes the enum usable as a column in displayPairing_data(). Like the other such declarations it
// belongs at global scope.
Q_DECLARE_METATYPE(Pairing)

class TestBluetoothManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void agentReplies_data();
    void agentReplies();
    void agentRegistration();
    void adaptorPathTaken();

    void discoveredDevicesClassified();
    void inquiryAdapter_data();
    void inquiryAdapter();
    void scanStopsWithinOneStep_data();
    void scanStopsWithinOneStep();

    void displayPairing_data();
    void displayPairing();
    void requestsRefusedWhilePairing();
    void removingDisplays();
    void scanTakesBrlttyAway();
    void usbDisplayTakesBrlttyOver();
    void brlttyKilledIsRestarted();
    void brlttyEndingAtOnceBacksOff();
    void brlttyStopsWithDisplayGone_data();
    void brlttyStopsWithDisplayGone();
    void brlttyStoppedWhileStarting();

    void speakerPairing_data();
    void speakerPairing();
    void speakerErrorKeepsDisplay();
    void pairingNeverAnswered_data();
    void pairingNeverAnswered();
    void pairedSpeakersOfTheSoundServer();
    void removeSpeaker();

    // Qt Test runs the slots in their order of declaration, so this one, which stops the mock of
    // BlueZ, comes after all the others.
    void noBluez();

private:
    // By default the UART address is null and the timing is the manager's own. Cases about
    // restarts or stopping pass a changed timing.
    std::unique_ptr<VBluetoothManager>
    createManager(const QBluetoothAddress& uart = QBluetoothAddress(),
                  VBluetoothManager::Timing timing = VBluetoothManager::Timing());
    // Returns the object path under which the mock records the device's calls, or an empty string
    // on failure, which callers check.
    QString addDevice(const QString& address, const QString& name, Pairing pairing,
                      const QString& pin = QStringLiteral("0000"));
    void writeClassic(const QJsonArray& devices);
    bool brlttyRunning() const;
    // Zero stands for "no process known", both when the file is missing and when it holds no
    // number.
    qint64 brlttyPid() const;
    void writeAudioScript(const QString& body);
    // Adds, pairs and activates the display, with brltty shown to the display.
    bool activeDisplay(VBluetoothManager& manager, const QString& address = DISPLAY);
    // The argument is the connection count from before the action under test. Taken after it, a
    // quick connection would already be included and the wait would run out.
    bool waitForDisplay(int connectionsBefore);

    // Started once and reset before each case. It holds the sandbox root, the radio's directory
    // and the mock, so the paths used below derive from it.
    std::unique_ptr<BluezBench> bluez;
    QString socketPath;
    // The display alone, on the socket of whichever brltty the manager
    // started last; it connects to each new one.
    std::unique_ptr<BrailleDisplayPlayer> display;
    // The devices BlueZ knows in this case.
    QSet<QString> known;
};

void TestBluetoothManager::initTestCase()
{
    bluez = std::make_unique<BluezBench>();
    // The recording brltty: the node's arguments are kept, the real daemon
    // runs with the Virtual driver on this test's socket and BrlAPI host.
    socketPath = bluez->root.filePath(QStringLiteral("vr.sock"));
    // Chosen before the script is written, because the daemon in the script and the BrlAPI clients
    // of this process must use the same number.
    const int host = freeBrlapiHost();
    // The script calls the recorder with the sandbox root, the socket, the host number, the real
    // daemon and the table, followed by the node's own arguments. All five placeholders are filled
    // by one arg() call, so a percent sign in a path is not taken for a further placeholder.
    QVERIFY2(bluez->start(
                 QStringLiteral("tst_bluetooth_manager"),
                 QStringLiteral("#!/bin/sh\nexec '%1' '%2' '%3' %4 /usr/sbin/brltty %5 \"$@\"\n")
                     .arg(QStringLiteral(BRLTTY_RECORDER_SCRIPT), bluez->root.path(), socketPath,
                          QString::number(host), TABLE)
                     .toUtf8()),
             qPrintable(bluez->error()));
    // The text before the colon is the host name. Left out, it means the local machine, so BrlAPI
    // clients in this process reach the daemon under test and not another brltty.
    qputenv("BRLAPI_HOST", ':' + QByteArray::number(host));
    // The environment is set before any manager exists, so each one is created with the simulated
    // radio in place.
    qputenv("TESSARY_BLE", "sim");
    qputenv("TESSARY_SIM_DIR", bluez->radio.path().toUtf8());
    // Keeps a value inherited from the caller's environment away from the code under test;
    // inquiryAdapter() expects one fixed adapter address.
    qunsetenv("TESSARY_SIM_ADDRESS");
    // writeAudioScript() puts its script here, and QFile does not create missing directories.
    QVERIFY(QDir(bluez->root.path()).mkpath(QStringLiteral("usr/local/bin")));
}

void TestBluetoothManager::init()
{
    QVERIFY2(bluez->reset(), qPrintable(bluez->error()));
    // This file and the next are switches: a case creates them empty, and their presence alone
    // changes how brltty behaves. One left behind would spoil the following case.
    QFile::remove(bluez->root.filePath(QStringLiteral("brltty.fail")));
    QFile::remove(bluez->root.filePath(QStringLiteral("brltty.loses-term")));
    // Otherwise brlttyPid() could report a process of an earlier case before this case has started
    // its own.
    QFile::remove(bluez->root.filePath(QStringLiteral("brltty.pid")));
    // Removes the PIN that a row of displayPairing() may have stored, so other cases pair with the
    // default one.
    QSettings().clear();
    known.clear();
    // Attached before any manager exists, so the display is ready for the first brltty of the
    // case.
    display = std::make_unique<BrailleDisplayPlayer>();
    const QString attached = display->attach(socketPath);
    QVERIFY2(attached.isEmpty(), qPrintable(attached));
}

void TestBluetoothManager::cleanup()
{
    // Takes out the factory that scanStopsWithinOneStep() installs. Qt Test calls cleanup() after
    // a failed case too, so the watched radio does not stay for the next one.
    VClassicRadio::setFactory({});
    display.reset();
}

std::unique_ptr<VBluetoothManager>
TestBluetoothManager::createManager(const QBluetoothAddress& uart, VBluetoothManager::Timing timing)
{
    // The address after the UART one is null in every case; a case can vary just the UART address
    // and the timing.
    return std::make_unique<VBluetoothManager>(QStringLiteral("tst_bluetooth_manager"), uart,
                                               QBluetoothAddress(), timing, nullptr);
}

QString TestBluetoothManager::addDevice(const QString& address, const QString& name,
                                        Pairing pairing, const QString& pin)
{
    // Noted so that writeClassic() does not add the device again and replace the pairing chosen
    // here.
    known.insert(address);
    return bluez->addDevice(address, name, pairing, pin);
}

// Makes the devices known to BlueZ first and lists them on the radio afterwards, so a scan finds
// none that BlueZ has not heard of. Each QVERIFY returns from this helper alone; the calling test
// is marked as failed but goes on.
void TestBluetoothManager::writeClassic(const QJsonArray& devices)
{
    // BlueZ learns of the devices an inquiry finds.
    for (const QJsonValue& entry : devices) {
        const QString address = entry.toObject().value("address").toString();
        const QString name = entry.toObject().value("name").toString();
        // A device that the case added itself keeps its pairing. For the others the name decides,
        // with case respected: "Focus 14 BT" pairs by PIN, while "focus 40 bt 1234" and an entry
        // without a name pair by confirmation.
        if (!known.contains(address))
            QVERIFY(!addDevice(address, name,
                               name.contains("BT") || name.contains("ALVA") ? Pairing::Pin
                                                                            : Pairing::Confirmation)
                         .isEmpty());
    }
    QVERIFY(bluez->writeClassic(devices));
}

qint64 TestBluetoothManager::brlttyPid() const
{
    QFile file(bluez->root.filePath(QStringLiteral("brltty.pid")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // Text that is not a number converts to 0, so an empty file reads the same as a missing one.
    return file.readAll().trimmed().toLongLong();
}

// Asks /proc about the process in the PID file. No PID, no entry in /proc and a zombie all count
// as not running, so a killed daemon is reported as ended before its parent has collected it.
bool TestBluetoothManager::brlttyRunning() const
{
    const qint64 pid = brlttyPid();
    if (pid <= 0)
        return false;
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // A zombie has ended; its parent has not reaped it yet.
    const QByteArray line = status.readAll();
    // The line reads "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, hence the search from the end. In "1234 (brltty) Z 1" the last ")" is at 12,
    // and the state is the one character at 14.
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

// Installs the script that the manager runs for a speaker. Whatever the body does, the script
// first writes its arguments to audio.args, so speakerPairing() can check them for failing scripts
// as well.
void TestBluetoothManager::writeAudioScript(const QString& body)
{
    const QString path =
        bluez->root.filePath(QStringLiteral("usr/local/bin/connect_audio_device.sh"));
    // Removed even when nothing replaces it: an empty body means that the script must not exist.
    QFile::remove(path);
    if (body.isEmpty())
        return;
    QFile script(path);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(
        ("#!/bin/sh\necho \"$@\" > '" + bluez->root.filePath("audio.args") + "'\n" + body + '\n')
            .toUtf8());
    // Closing writes out the buffered text. It also has to come before the script is run, since
    // Linux refuses to execute a file that is open for writing.
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

bool TestBluetoothManager::waitForDisplay(int connectionsBefore)
{
    // qWaitFor keeps processing events while it waits, so the manager in this thread can go on
    // working.
    return QTest::qWaitFor([&] { return display->connections() > connectionsBefore; },
                           PROCESS_WAIT_MS);
}

bool TestBluetoothManager::activeDisplay(VBluetoothManager& manager, const QString& address)
{
    if (addDevice(address, DISPLAY_NAME, Pairing::Pin).isEmpty())
        return false;
    // Connected before the request, so that no start is missed. The last signal is the one that
    // counts, as a false may come before the true.
    QSignalSpy started(&manager, &VBluetoothManager::brlttyStarted);
    const int connections = display->connections();
    if (!manager.addBrailleDisplay(number(address), DISPLAY_NAME))
        return false;
    // Three conditions in turn: the manager reports brltty as started, the display has connected
    // to it, and no pairing is under way. Callers can therefore kill brltty or make the next
    // request at once.
    return QTest::qWaitFor([&] { return !started.isEmpty() && started.last().first().toBool(); },
                           PROCESS_WAIT_MS) &&
           waitForDisplay(connections) && manager.pairingState() == VBluetoothManager::Idle;
}

// The agent, as a peer on the bus calls it.

void TestBluetoothManager::agentReplies_data()
{
    // An empty error column means a normal reply, and an invalid result means a reply without
    // arguments. An empty line column means that nothing may be logged.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<QString>("line");

    const QVariant device = QVariant::fromValue(QDBusObjectPath("/org/bluez/hci0/dev_00_07"));
    QTest::newRow("AuthorizeService")
        << "AuthorizeService"
        << QVariantList{device, QStringLiteral("0000110b-0000-1000-8000-00805f9b34fb")} << QString()
        << QVariant() << "AuthorizeService is not implemented";
    QTest::newRow("Cancel") << "Cancel" << QVariantList() << QString() << QVariant()
                            << "Cancel is not implemented";
    // The passkey and the count need exactly these integer types, which travel as D-Bus "u" and
    // "q". A plain int would be sent as "i" and not match the method's signature.
    QTest::newRow("DisplayPasskey")
        << "DisplayPasskey"
        << QVariantList{device, QVariant::fromValue(uint(123456)), QVariant::fromValue(ushort(2))}
        << QString() << QVariant() << "DisplayPasskey is not implemented";
    QTest::newRow("DisplayPinCode")
        << "DisplayPinCode" << QVariantList{device, QStringLiteral("1234")} << QString()
        << QVariant() << "DisplayPinCode is not implemented";
    QTest::newRow("Release") << "Release" << QVariantList() << QString() << QVariant()
                             << "Release is not implemented";
    // The one request that must come back as an error. RequestConfirmation logs the same kind of
    // line but succeeds, which lets devices that pair by confirmation through.
    QTest::newRow("RequestAuthorization refused")
        << "RequestAuthorization" << QVariantList{device} << "org.bluez.Error.Rejected"
        << QVariant() << "RequestAuthorization is not implemented";
    QTest::newRow("RequestConfirmation confirms")
        << "RequestConfirmation" << QVariantList{device, QVariant::fromValue(uint(123456))}
        << QString() << QVariant() << "RequestConfirmation is not implemented";
    QTest::newRow("RequestPasskey")
        << "RequestPasskey" << QVariantList{device} << QString() << QVariant::fromValue(uint(0))
        << "RequestPasskey is not implemented";
    // QVariant(QString()) is a valid variant, unlike QVariant(), so the reply must carry one
    // string argument. It is also the row that expects no log line.
    QTest::newRow("RequestPinCode before any pairing")
        << "RequestPinCode" << QVariantList{device} << QString() << QVariant(QString())
        << QString();
}

void TestBluetoothManager::agentReplies()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);
    QFETCH(QVariant, result);
    QFETCH(QString, line);

    // Created before the log begins, so that lines from its construction stay out of the exact
    // comparison at the end.
    const auto manager = createManager();
    // A connection of its own, so the call crosses the bus as one from another process would.
    QDBusConnection peer =
        QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("agent-caller"));
    QVERIFY(peer.isConnected());
    // Addressed to the unique name of the process's shared system bus connection, on which the
    // agent is exported.
    QDBusMessage call = QDBusMessage::createMethodCall(QDBusConnection::systemBus().baseService(),
                                                       VBluetoothManager::AGENT_PATH,
                                                       QStringLiteral("org.bluez.Agent1"), method);
    call.setArguments(arguments);
    MessageLog log;
    // The agent answers from this same thread. A blocking call would stop the event loop that has
    // to serve it, so the call is asynchronous and the spy waits.
    QDBusPendingCallWatcher answer(peer.asyncCall(call, PROCESS_WAIT_MS));
    QSignalSpy finished(&answer, &QDBusPendingCallWatcher::finished);
    QVERIFY(finished.wait(PROCESS_WAIT_MS));
    const QDBusMessage reply = answer.reply();
    if (error.isEmpty()) {
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        if (result.isValid()) {
            QCOMPARE(reply.arguments().size(), 1);
            QCOMPARE(reply.arguments().first(), result);
        } else {
            QVERIFY(reply.arguments().isEmpty());
        }
    } else {
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), error);
    }
    // Compares the whole log, so a second line or an unexpected one fails the row as well.
    QCOMPARE(log.messages, line.isEmpty() ? QStringList() : QStringList{line});
}

void TestBluetoothManager::agentRegistration()
{
    const auto manager = createManager();
    // Registered with BlueZ as a keyboard and display, not as the default.
    QTRY_VERIFY_WITH_TIMEOUT(
        !bluez->mock.methodCalls(QStringLiteral("/org/bluez"), QStringLiteral("RegisterAgent"))
             .isEmpty(),
        PROCESS_WAIT_MS);
    const QList<QVariantList> registrations =
        bluez->mock.methodCalls(QStringLiteral("/org/bluez"), QStringLiteral("RegisterAgent"));
    // Exactly one registration: a repeated one would fail here even with the right arguments.
    QCOMPARE(registrations.size(), 1);
    QCOMPARE(registrations.first().value(0).value<QDBusObjectPath>().path(),
             VBluetoothManager::AGENT_PATH);
    QCOMPARE(registrations.first().value(1).toString(), QStringLiteral("KeyboardDisplay"));
    QVERIFY(
        bluez->mock.methodCalls(QStringLiteral("/org/bluez"), QStringLiteral("RequestDefaultAgent"))
            .isEmpty());

    // What BlueZ learns of the agent when it asks.
    QDBusMessage introspect = QDBusMessage::createMethodCall(
        QDBusConnection::systemBus().baseService(), VBluetoothManager::AGENT_PATH,
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    // A connection other than the manager's own, so the description is read over the bus. Qt
    // returns the existing connection if this name has been opened already.
    QDBusConnection peer =
        QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("agent-caller"));
    QDBusPendingCallWatcher answer(peer.asyncCall(introspect, PROCESS_WAIT_MS));
    QSignalSpy finished(&answer, &QDBusPendingCallWatcher::finished);
    QVERIFY(finished.wait(PROCESS_WAIT_MS));
    // An error reply or one without arguments ends up as text that lacks the interface, and so
    // fails the next check.
    const QString xml = answer.reply().arguments().value(0).toString();
    QVERIFY2(xml.contains(QStringLiteral("<interface name=\"org.bluez.Agent1\">")),
             qPrintable(xml));
    // The fragments include line breaks and indentation, so they depend on the layout of Qt's
    // introspection output. What matters in them are the types: "o" for the device, "s" for a PIN,
    // "u" for a passkey and "q" for the count of entered digits.
    for (const char* method :
         {"<method name=\"RequestPinCode\">\n      <arg name=\"device\" type=\"o\" "
          "direction=\"in\"/>\n      <arg type=\"s\" direction=\"out\"/>",
          "<method name=\"RequestPasskey\">\n      <arg name=\"device\" type=\"o\" "
          "direction=\"in\"/>\n      <arg type=\"u\" direction=\"out\"/>",
          "<method name=\"DisplayPasskey\">\n      <arg name=\"device\" type=\"o\" "
          "direction=\"in\"/>\n      <arg name=\"passkey\" type=\"u\" direction=\"in\"/>\n      "
          "<arg name=\"entered\" type=\"q\" direction=\"in\"/>"})
        QVERIFY2(xml.contains(QLatin1String(method)), method);
}

void TestBluetoothManager::adaptorPathTaken()
{
    // Must stay alive while the second is created. Both share one bus connection, on which an
    // object path can be taken just once.
    const auto first = createManager();
    // Begun between the two managers, so the failure it records is the second one's.
    MessageLog log;
    const auto second = createManager();
    QVERIFY(log.messages.contains("Failed to register adaptor for pairing"));
    // The first one's agent still answers; the second never asked BlueZ.
    QTRY_COMPARE_WITH_TIMEOUT(
        bluez->mock.methodCalls(QStringLiteral("/org/bluez"), QStringLiteral("RegisterAgent"))
            .size(),
        1, PROCESS_WAIT_MS);
}

// Discovery on the simulated bluez->radio.

void TestBluetoothManager::discoveredDevicesClassified()
{
    QVERIFY(!addDevice(OTHER_DISPLAY, "ALVA BC640 CF 77", Pairing::Pin).isEmpty());
    // Paired before the scan, so one of the displays must be reported as paired. It was added by
    // hand above, and writeClassic() therefore leaves it as it is.
    QVERIFY2(bluez->pairDevice(OTHER_DISPLAY, 7936), qPrintable(bluez->error()));
    // Six devices: three have the name of a supported display, two count as speakers and the last
    // has no name. The second differs from the first in the case of its letters and must come out
    // as a speaker.
    writeClassic(QJsonArray{
        QJsonObject{{"address", DISPLAY}, {"name", DISPLAY_NAME}},
        QJsonObject{{"address", "00:07:80:4A:11:23"}, {"name", "focus 40 bt 1234"}},
        QJsonObject{{"address", "00:07:80:4A:11:24"}, {"name", "Focus 14 BT"}},
        QJsonObject{{"address", OTHER_DISPLAY}, {"name", "ALVA BC640 CF 77"}},
        QJsonObject{{"address", SPEAKER}, {"name", "Kitchen speaker"}},
        QJsonObject{{"address", "00:1A:7D:DA:71:14"}},
    });

    // The scan logs from its own thread, hence the log made for several threads.
    ThreadMessageLog log;
    const auto manager = createManager();
    QSignalSpy displays(manager.get(), &VBluetoothManager::brailleDisplayFound);
    QSignalSpy speakers(manager.get(), &VBluetoothManager::speakerFound);
    manager->startScan();
    QVERIFY(manager->scanning());
    // At least, not exactly: the scan goes round again until it is stopped and can report the same
    // devices once more.
    QTRY_VERIFY_WITH_TIMEOUT(displays.size() >= 3 && speakers.size() >= 2, PROCESS_WAIT_MS);
    manager->stopScan();

    const auto record = [](const QString& name, const QString& address, bool paired,
                           VFoundBluetoothDevice::DeviceType type) {
        return foundDevice(number(address), name, paired, false, type);
    };
    // In the order of the radio's list, as the comparison below goes by position. Reports after
    // the first three displays and two speakers are not looked at.
    const QList<VFoundBluetoothDevice> expectedDisplays{
        record(DISPLAY_NAME, DISPLAY, false, VFoundBluetoothDevice::BrailleDisplay),
        record("Focus 14 BT", "00:07:80:4A:11:24", false, VFoundBluetoothDevice::BrailleDisplay),
        record("ALVA BC640 CF 77", OTHER_DISPLAY, true, VFoundBluetoothDevice::BrailleDisplay)};
    const QList<VFoundBluetoothDevice> expectedSpeakers{
        // The model names are matched as written.
        record("focus 40 bt 1234", "00:07:80:4A:11:23", false, VFoundBluetoothDevice::Speaker),
        record("Kitchen speaker", SPEAKER, false, VFoundBluetoothDevice::Speaker)};
    for (int i = 0; i < expectedDisplays.size(); ++i)
        QVERIFY2(displays.at(i).first().value<VFoundBluetoothDevice>() == expectedDisplays.at(i),
                 qPrintable(displays.at(i).first().value<VFoundBluetoothDevice>().name));
    for (int i = 0; i < expectedSpeakers.size(); ++i)
        QVERIFY2(speakers.at(i).first().value<VFoundBluetoothDevice>() == expectedSpeakers.at(i),
                 qPrintable(speakers.at(i).first().value<VFoundBluetoothDevice>().name));
    // The device without a name is skipped.
    QVERIFY(log.contains("failed to read remote bluetooth name"));
}

void TestBluetoothManager::inquiryAdapter_data()
{
    QTest::addColumn<QString>("uart");
    QTest::addColumn<bool>("scans");

    // The recognition module knows neither adapter: the default one inquires.
    QTest::newRow("none given") << QString() << true;
    QTest::newRow("the radio's own") << "02:00:00:00:00:01" << true;
    // An address that belongs to no local adapter must prevent the scan; the default adapter does
    // not stand in for it.
    QTest::newRow("an adapter the machine lacks") << "11:22:33:44:55:66" << false;
}

void TestBluetoothManager::inquiryAdapter()
{
    QFETCH(QString, uart);
    QFETCH(bool, scans);

    writeClassic(QJsonArray{QJsonObject{{"address", DISPLAY}, {"name", DISPLAY_NAME}}});
    // Begun before the manager is created, because the line about the default adapter is logged
    // during construction. That line is the same in all three rows, whatever the UART address is.
    MessageLog log;
    const auto manager = createManager(QBluetoothAddress(uart));
    QVERIFY(log.messages.contains("Default adapter for brltty: 02:00:00:00:00:01"));
    QSignalSpy found(manager.get(), &VBluetoothManager::brailleDisplayFound);
    QSignalSpy started(manager.get(), &VBluetoothManager::brlttyStarted);
    manager->startScan();
    // Checked straight after the call: startScan() itself finds out that there is no adapter, and
    // scanning() then stays false.
    QCOMPARE(manager->scanning(), scans);
    if (scans) {
        QVERIFY(found.wait(PROCESS_WAIT_MS));
        QCOMPARE(found.first().first().value<VFoundBluetoothDevice>().address,
                 QBluetoothAddress(DISPLAY));
    } else {
        // Nothing was taken from brltty for a scan that cannot run.
        QVERIFY(log.messages.contains("No Bluetooth adapter for inquiries: no scan"));
        QVERIFY(started.isEmpty());
    }
}

void TestBluetoothManager::scanStopsWithinOneStep_data()
{
    QTest::addColumn<bool>("destroy");
    // Passed as an int, which needs no metatype declaration, and turned back into the enum by the
    // test.
    QTest::addColumn<int>("holdAt");

    QTest::newRow("stopScan while reading a name") << false << int(RadioWatch::Name);
    QTest::newRow("stopScan during an inquiry") << false << int(RadioWatch::Inquiry);
    QTest::newRow("destroyed while reading a name") << true << int(RadioWatch::Name);
    QTest::newRow("destroyed during an inquiry") << true << int(RadioWatch::Inquiry);
}

// Holds the scanning thread inside one step, calls the scan off by stopScan() or by destroying the
// manager, and checks that the thread ends without starting another step.
void TestBluetoothManager::scanStopsWithinOneStep()
{
    QFETCH(bool, destroy);
    QFETCH(int, holdAt);

    QJsonArray devices;
    // Five speakers, so that three names are still unread when the thread is held at the second. A
    // scan that finished its list first would show up as further steps.
    for (int i = 0; i < 5; ++i)
        devices.append(QJsonObject{{"address", QStringLiteral("00:1A:7D:DA:71:2%1").arg(i)},
                                   {"name", QStringLiteral("Speaker %1").arg(i)}});
    writeClassic(devices);

    auto manager = createManager();
    // The plain pointer is needed: unique_ptr::reset() clears its own pointer before it runs the
    // destructor, while released() goes on asking the manager during that destructor.
    VBluetoothManager* scanner = manager.get();
    auto watch = std::make_shared<RadioWatch>();
    watch->holdAt = RadioWatch::Step(holdAt);
    // The second name of the first pass, or the second inquiry.
    watch->holdOccurrence = 2;
    // The hold ends when the manager says that it no longer scans, not after a set time, so the
    // stop request is in place before the thread moves on.
    watch->released = [scanner] { return !scanner->scanning(); };
    // Installed before startScan(), which leads to the radio being made. The lambda holds a share
    // of the watch, and cleanup() takes the factory out again.
    VClassicRadio::setFactory([watch] {
        return std::make_unique<WatchedRadio>(
            std::make_unique<VSimClassicRadio>(qEnvironmentVariable("TESSARY_SIM_DIR"),
                                               QBluetoothAddress("02:00:00:00:00:01")),
            watch);
    });
    manager->startScan();
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(watch->mutex);
            return watch->held;
        },
        PROCESS_WAIT_MS));

    if (destroy) {
        // Returns once the destructor is through. The radio must be gone by then, so the flag is
        // checked without a further wait.
        manager.reset();
        std::lock_guard<std::mutex> lock(watch->mutex);
        QVERIFY(watch->ended);
    } else {
        // Does not have to wait for the thread, so here the end of the radio is polled for. The
        // lock is taken anew for each look, or the radio's destructor could not set the flag.
        manager->stopScan();
        QVERIFY(QTest::qWaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(watch->mutex);
                return watch->ended;
            },
            PROCESS_WAIT_MS));
    }
    std::lock_guard<std::mutex> lock(watch->mutex);
    // After the step it was in, the thread took no other.
    QCOMPARE(watch->stepsAfterRelease, 0);
}

// Braille displays, pairing and brltty.

void TestBluetoothManager::displayPairing_data()
{
    // The setting is the PIN stored for the manager, if there is one, and pin is what the device
    // accepts.
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<Pairing>("pairing");
    QTest::addColumn<bool>("pairs");

    QTest::newRow("factory PIN") << QString() << "0000" << Pairing::Pin << true;
    QTest::newRow("PIN of the settings") << "4711"
                                         << "4711" << Pairing::Pin << true;
    QTest::newRow("tried again after a failure")
        << QString() << "0000" << Pairing::PinAfterFailure << true;
    // The stored PIN takes the place of the factory one: the device would accept "0000" but is
    // offered "4711", so the pairing keeps failing.
    QTest::newRow("wrong PIN is no pairing") << "4711"
                                             << "0000" << Pairing::Pin << false;
}

void TestBluetoothManager::displayPairing()
{
    QFETCH(QString, setting);
    QFETCH(QString, pin);
    QFETCH(Pairing, pairing);
    QFETCH(bool, pairs);

    // Stored before the manager is created, so it is in place whenever the manager reads it.
    if (!setting.isEmpty())
        QSettings().setValue(VBluetoothManager::PIN_SETTING, setting);
    const QString device = addDevice(DISPLAY, DISPLAY_NAME, pairing, pin);
    QVERIFY(!device.isEmpty());
    MessageLog log;
    const auto manager = createManager();
    QSignalSpy started(manager.get(), &VBluetoothManager::brlttyStarted);
    QVERIFY(manager->addBrailleDisplay(number(DISPLAY), DISPLAY_NAME));
    // The display counts as the active one from the request on, before the pairing has succeeded.
    QCOMPARE(manager->activeDisplayAddress(), number(DISPLAY));

    if (pairs) {
        QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle,
                                  PROCESS_WAIT_MS);
        QVERIFY(bluez->paired(DISPLAY));
        QTRY_VERIFY_WITH_TIMEOUT(!started.isEmpty() && started.last().first().toBool(),
                                 PROCESS_WAIT_MS);
        // Recorded by /sbin/brltty once it runs.
        QTRY_COMPARE_WITH_TIMEOUT(bluez->brlttyCalls(), QStringList{bluetoothArguments(DISPLAY)},
                                  PROCESS_WAIT_MS);
        // The line about another try must appear in the row whose first attempt fails, and must be
        // absent from the other rows that pair.
        QCOMPARE(log.messages.contains("Trying to pair Braille display again..."),
                 pairing == Pairing::PinAfterFailure);
    } else {
        // Asked again and again; never paired, and brltty never started.
        QTRY_VERIFY_WITH_TIMEOUT(log.messages.count("Trying to pair Braille display again...") >= 2,
                                 PROCESS_WAIT_MS);
        // By now at least two attempts were repeated, yet the state is still PairingDisplay: a
        // display is not given up after a failure.
        QVERIFY(!bluez->paired(DISPLAY));
        QCOMPARE(manager->pairingState(), VBluetoothManager::PairingDisplay);
        QVERIFY(bluez->brlttyCalls().isEmpty());
    }
}

void TestBluetoothManager::requestsRefusedWhilePairing()
{
    QVERIFY(!addDevice(DISPLAY, DISPLAY_NAME, Pairing::Pin).isEmpty());
    QVERIFY(!addDevice(SPEAKER, "Kitchen speaker", Pairing::Confirmation).isEmpty());
    const auto manager = createManager();
    // A name of no supported model is no display.
    QVERIFY(!manager->addBrailleDisplay(number(DISPLAY), "focus 40 bt"));
    QCOMPARE(manager->pairingState(), VBluetoothManager::Idle);

    // The requests that follow come without a wait in between, while this pairing is still open.
    // Those for another device and for the same one, for displays and for speakers, must all be
    // refused.
    QVERIFY(manager->addBrailleDisplay(number(DISPLAY), DISPLAY_NAME));
    QVERIFY(!manager->addBrailleDisplay(number(OTHER_DISPLAY), DISPLAY_NAME));
    QVERIFY(!manager->removeBrailleDisplay(number(DISPLAY)));
    QVERIFY(!manager->addSpeaker(number(SPEAKER), "Kitchen speaker"));
    QVERIFY(!manager->removeSpeaker(number(SPEAKER)));
    // A refused request leaves the active display as it was.
    QCOMPARE(manager->activeDisplayAddress(), number(DISPLAY));
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    // Once the pairing is over, the next request is taken.
    QVERIFY(manager->removeBrailleDisplay(number(OTHER_DISPLAY)));
}

void TestBluetoothManager::removingDisplays()
{
    const auto manager = createManager();
    QVERIFY(activeDisplay(*manager));
    QVERIFY(!addDevice(OTHER_DISPLAY, "ALVA BC640 CF", Pairing::Pin).isEmpty());
    // Kept to tell a brltty that went on running from one that was stopped and started again.
    const qint64 pid = brlttyPid();

    // Another display goes; brltty stays with the one in use.
    QVERIFY(manager->removeBrailleDisplay(number(OTHER_DISPLAY)));
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    QVERIFY(brlttyRunning());
    QCOMPARE(brlttyPid(), pid);
    QCOMPARE(manager->activeDisplayAddress(), number(DISPLAY));

    // The display in use goes, and brltty with it, for good.
    QSignalSpy started(manager.get(), &VBluetoothManager::brlttyStarted);
    QVERIFY(manager->removeBrailleDisplay(number(DISPLAY)));
    // Checked without waiting: brltty must have ended when removeBrailleDisplay() returns. The
    // unpairing takes longer, which is why the state is waited for further down.
    QVERIFY(!brlttyRunning());
    QCOMPARE(manager->activeDisplayAddress(), quint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    QVERIFY(!bluez->paired(DISPLAY));
    // Still the one call from activeDisplay(), so the stop was not taken for a crash that calls
    // for a restart.
    QCOMPARE(bluez->brlttyCalls().size(), 1);
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.first().first().toBool(), false);
    // Nor can the removed display be made active again.
    QVERIFY(!manager->activateBrailleDisplay(number(DISPLAY), DISPLAY_NAME));
    QVERIFY(!brlttyRunning());
}

void TestBluetoothManager::scanTakesBrlttyAway()
{
    const auto manager = createManager();
    QVERIFY(activeDisplay(*manager));
    QSignalSpy started(manager.get(), &VBluetoothManager::brlttyStarted);
    manager->startScan();
    // startScan() has to end brltty before it returns, as no wait comes before this check.
    QVERIFY(!brlttyRunning());
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.first().first().toBool(), false);

    // Read before stopScan(), because the restarted brltty may get its connection while the signal
    // is still being waited for.
    const int connections = display->connections();
    manager->stopScan();
    QTRY_VERIFY_WITH_TIMEOUT(started.last().first().toBool(), PROCESS_WAIT_MS);
    QVERIFY(waitForDisplay(connections));
    QCOMPARE(bluez->brlttyCalls(),
             (QStringList{bluetoothArguments(DISPLAY), bluetoothArguments(DISPLAY)}));
}

void TestBluetoothManager::usbDisplayTakesBrlttyOver()
{
    const auto manager = createManager();
    QVERIFY(activeDisplay(*manager));
    // The driver name given for a USB display is passed on to brltty, with "usb:" as the device in
    // place of an address.
    const QString usb = brlttyArguments(QStringLiteral("usb:"), QStringLiteral("hm"));

    int connections = display->connections();
    manager->setConnectedUsbBrailleDisplay(QStringLiteral("hm"));
    QVERIFY(waitForDisplay(connections));
    QCOMPARE(bluez->brlttyCalls(), (QStringList{bluetoothArguments(DISPLAY), usb}));
    // The Bluetooth display stays the active one while brltty serves the USB display. That is how
    // brltty can go back to it after the disconnection below.
    QCOMPARE(manager->activeDisplayAddress(), number(DISPLAY));

    // A scan leaves brltty with the USB display.
    const qint64 pid = brlttyPid();
    manager->startScan();
    QVERIFY(manager->scanning());
    manager->stopScan();
    QVERIFY(brlttyRunning());
    QCOMPARE(brlttyPid(), pid);
    // Two starts so far, one for each display; neither startScan() nor stopScan() may add one.
    QCOMPARE(bluez->brlttyCalls().size(), 2);

    connections = display->connections();
    manager->setDisconnectedUsbBrailleDisplay();
    QVERIFY(waitForDisplay(connections));
    QCOMPARE(bluez->brlttyCalls(),
             (QStringList{bluetoothArguments(DISPLAY), usb, bluetoothArguments(DISPLAY)}));
}

void TestBluetoothManager::brlttyKilledIsRestarted()
{
    VBluetoothManager::Timing timing;
    // Every end counts as one after a long run.
    timing.quickEnd = std::chrono::milliseconds(0);
    const auto manager = createManager(QBluetoothAddress(), timing);
    QVERIFY(activeDisplay(*manager));
    const qint64 pid = brlttyPid();
    MessageLog log;
    const int connections = display->connections();
    // A result of 0 also shows that the process from the PID file still existed.
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(waitForDisplay(connections));
    QVERIFY(brlttyPid() != pid);
    QCOMPARE(bluez->brlttyCalls(),
             (QStringList{bluetoothArguments(DISPLAY), bluetoothArguments(DISPLAY)}));
    // QProcess reports an end by a signal as CrashExit, with the signal's number as the code;
    // SIGKILL is 9.
    QVERIFY(log.messages.contains("brltty finished: 9 CrashExit"));
}

void TestBluetoothManager::brlttyEndingAtOnceBacksOff()
{
    VBluetoothManager::Timing timing;
    // Every end counts as one right after the start.
    timing.quickEnd = std::chrono::hours(1);
    const auto manager = createManager(QBluetoothAddress(), timing);
    QVERIFY(activeDisplay(*manager));
    // Created before the kill, so that every restart fails at once. Opening for writing leaves an
    // empty file, and its existence is what counts.
    QFile(bluez->root.filePath(QStringLiteral("brltty.fail"))).open(QIODevice::WriteOnly);

    MessageLog log;
    ::kill(pid_t(brlttyPid()), SIGKILL);
    // The pause doubles from 1000 to 16000 ms. Doubling again would give 32000, but 30000 is the
    // limit, and the repeated last value shows that the pause stays there.
    for (int pause : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        const QString line =
            QStringLiteral("brltty ended right after its start: starting it again in %1 ms")
                .arg(pause);
        QTRY_VERIFY_WITH_TIMEOUT(log.messages.contains(line), PROCESS_WAIT_MS);
        // Needed because the line for 30000 ms is expected twice: the second one must be new.
        log.messages.clear();
        // Read before the restart is triggered. The count must then reach exactly one more, so a
        // single pause leads to a single start.
        const int calls = bluez->brlttyCalls().size();
        // The pause is waited out by the timer; the test calls it due.
        QVERIFY(QMetaObject::invokeMethod(manager.get(), "onBrlttyRestartDue"));
        QTRY_COMPARE_WITH_TIMEOUT(bluez->brlttyCalls().size(), calls + 1, PROCESS_WAIT_MS);
    }

    // Once brltty can run again, it does at the next restart.
    QFile::remove(bluez->root.filePath(QStringLiteral("brltty.fail")));
    // The failed start of the last round has to be noticed first. Then a restart is pending, which
    // the call below brings forward.
    QTRY_VERIFY_WITH_TIMEOUT(!log.messages.isEmpty(), PROCESS_WAIT_MS);
    const int connections = display->connections();
    QVERIFY(QMetaObject::invokeMethod(manager.get(), "onBrlttyRestartDue"));
    QVERIFY(waitForDisplay(connections));
    QVERIFY(brlttyRunning());
}

// A display removed right after it was chosen: brltty, just started, loses
// the first request to end.
void TestBluetoothManager::brlttyStoppedWhileStarting()
{
    const auto manager = createManager();
    QVERIFY(!addDevice(DISPLAY, DISPLAY_NAME, Pairing::Pin).isEmpty());
    // The presence of this file makes brltty lose the first request to end.
    QVERIFY(QFile(bluez->root.filePath(QStringLiteral("brltty.loses-term")))
                .open(QIODevice::WriteOnly));
    QSignalSpy started(manager.get(), &VBluetoothManager::brlttyStarted);
    QVERIFY(manager->addBrailleDisplay(number(DISPLAY), DISPLAY_NAME));
    QTRY_VERIFY_WITH_TIMEOUT(!started.isEmpty() && started.last().first().toBool(),
                             PROCESS_WAIT_MS);
    // The signal comes when the process is started; the recorded call shows that the script has
    // really run.
    QTRY_COMPARE_WITH_TIMEOUT(bluez->brlttyCalls().size(), 1, PROCESS_WAIT_MS);

    MessageLog log;
    // Has to succeed within this call although the first request is lost. Since the log may show
    // no kill, brltty must have ended on a later request.
    QVERIFY(manager->removeBrailleDisplay(number(DISPLAY)));
    QVERIFY(!brlttyRunning());
    QVERIFY2(!log.messages.contains("brltty did not end: killing it"),
             qPrintable(log.messages.join('\n')));
    QVERIFY(!log.messages.filter(QStringLiteral("brltty finished: ")).isEmpty());
}

void TestBluetoothManager::brlttyStopsWithDisplayGone_data()
{
    QTest::addColumn<bool>("displayCame");

    QTest::newRow("display gone after BrlAPI reached it") << true;
    // brltty then ignores the request to end, and is killed.
    QTest::newRow("display never came") << false;
}

void TestBluetoothManager::brlttyStopsWithDisplayGone()
{
    QFETCH(bool, displayCame);

    VBluetoothManager::Timing timing;
    // The time brltty gets to end before it is killed. It keeps the row in which brltty ignores
    // the request short.
    timing.stopWait = std::chrono::milliseconds(1000);
    const auto manager = createManager(QBluetoothAddress(), timing);
    VBrailleDisplay::Timing displayTiming;
    displayTiming.reconnectPause = std::chrono::milliseconds(100);
    VBrailleDisplay braille(std::chrono::hours(1), false, false, displayTiming, nullptr);
    // Connected before brltty is started, or the display thread would not learn of the start.
    // Being declared after the manager, braille is also destroyed before it.
    connect(manager.get(), &VBluetoothManager::brlttyStarted, &braille,
            &VBrailleDisplay::setBrlttyRunning);
    ThreadMessageLog log;
    if (displayCame) {
        QVERIFY(activeDisplay(*manager));
        // The display thread has reached the display through BrlAPI.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Braille display width: 40"), PROCESS_WAIT_MS);
        braille.showText(QStringLiteral("hello"));
        // Out of range: BrlAPI calls wait for it to come back.
        display->stop();
    } else {
        // Taken away before the display is added, so brltty starts and never gets a connection.
        display->stop();
        QVERIFY(!addDevice(DISPLAY, DISPLAY_NAME, Pairing::Pin).isEmpty());
        QVERIFY(manager->addBrailleDisplay(number(DISPLAY), DISPLAY_NAME));
        // Its driver waits for a display to connect.
        QTRY_VERIFY_WITH_TIMEOUT(
            !log.messages().filter("brltty: listening on: " + socketPath).isEmpty(),
            PROCESS_WAIT_MS);
    }
    // Must return with brltty gone even while the display thread is held up in a BrlAPI call, or
    // while brltty ignores the request.
    QVERIFY(manager->removeBrailleDisplay(number(DISPLAY)));
    QVERIFY(!brlttyRunning());
    if (!displayCame)
        QVERIFY(log.contains("brltty did not end: killing it"));
}

// Speakers.

void TestBluetoothManager::speakerPairing_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("success");

    QTest::newRow("connected") << "echo 'Connection successful'" << true;
    // "$0.go" is the script's own path with ".go" added. The script prints its text and then stays
    // alive until the test creates that file.
    QTest::newRow("connected, output read before the end")
        << "echo 'Connection successful'\nwhile [ ! -e \"$0.go\" ]; do sleep 0.05; done" << true;
    // This row and the next show that success needs both the text and exit status 0; either alone
    // is a failure.
    QTest::newRow("failed with the text") << "echo 'Connection successful'\nexit 1" << false;
    QTest::newRow("ended well without the text") << "echo 'Connection failed'" << false;
    QTest::newRow("no script") << QString() << false;
}

void TestBluetoothManager::speakerPairing()
{
    QFETCH(QString, script);
    QFETCH(bool, success);

    writeAudioScript(script);
    QVERIFY(!addDevice(SPEAKER, "Kitchen speaker", Pairing::Confirmation).isEmpty());
    const auto manager = createManager();
    MessageLog log;
    QVERIFY(manager->addSpeaker(number(SPEAKER), QString()));
    // True for the row with the waiting script alone, as no other script contains these letters.
    if (script.contains("go")) {
        QTRY_VERIFY_WITH_TIMEOUT(log.messages.contains("Connection successful"), PROCESS_WAIT_MS);
        // The text has been read, but the script still runs: the result must wait for its end.
        QCOMPARE(manager->pairingState(), VBluetoothManager::PairingSpeaker);
        QFile(bluez->root.filePath("usr/local/bin/connect_audio_device.sh.go"))
            .open(QIODevice::WriteOnly);
    }
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    // Expected in every row: a script that fails or is missing does not undo the pairing.
    QVERIFY(bluez->paired(SPEAKER));
    QVERIFY(log.messages.contains(QStringLiteral("Audio connection finished with status: ") +
                                  (success ? "true" : "false")));
    if (!script.isEmpty()) {
        QFile arguments(bluez->root.filePath("audio.args"));
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        // The speaker comes first and the adapter second. The trimming removes the line break that
        // echo adds.
        QCOMPARE(arguments.readAll().trimmed(), (SPEAKER + ' ' + ADAPTER_ADDRESS).toUtf8());
    }
    QFile::remove(bluez->root.filePath("usr/local/bin/connect_audio_device.sh.go"));
}

void TestBluetoothManager::speakerErrorKeepsDisplay()
{
    VBluetoothManager::Timing timing;
    // An end of brltty never counts as a quick one, so the restart after the kill below comes
    // without the growing pause.
    timing.quickEnd = std::chrono::milliseconds(0);
    const auto manager = createManager(QBluetoothAddress(), timing);
    QVERIFY(activeDisplay(*manager));
    QVERIFY(!addDevice(SPEAKER, "Kitchen speaker", Pairing::Fails).isEmpty());
    MessageLog log;
    QVERIFY(manager->addSpeaker(number(SPEAKER), QString()));
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    QVERIFY(log.messages.contains("Error: PairingError"));
    QVERIFY(!bluez->paired(SPEAKER));
    // The display in use is still the one brltty is kept running for.
    QCOMPARE(manager->activeDisplayAddress(), number(DISPLAY));
    const int connections = display->connections();
    ::kill(pid_t(brlttyPid()), SIGKILL);
    QVERIFY(waitForDisplay(connections));
    // One start for the display and one after the kill; the failed speaker pairing itself caused
    // none.
    QCOMPARE(bluez->brlttyCalls().size(), 2);
}

void TestBluetoothManager::pairingNeverAnswered_data()
{
    QTest::addColumn<bool>("speaker");

    QTest::newRow("display: asked again") << false;
    QTest::newRow("speaker: given up") << true;
}

void TestBluetoothManager::pairingNeverAnswered()
{
    QFETCH(bool, speaker);

    const QString address = speaker ? SPEAKER : DISPLAY;
    // Neither device answers the first request. The display's kind lets a later attempt through,
    // which the second half of the test relies on.
    const QString device =
        addDevice(address, DISPLAY_NAME, speaker ? Pairing::Canceled : Pairing::PinAfterCancel);
    QVERIFY(!device.isEmpty());
    const auto manager = createManager();
    MessageLog log;
    QVERIFY(speaker ? manager->addSpeaker(number(address), QString())
                    : manager->addBrailleDisplay(number(address), DISPLAY_NAME));
    // The request must have reached the mock before the wait is declared over; otherwise the
    // manager would not yet be waiting for an answer.
    QTRY_COMPARE_WITH_TIMEOUT(bluez->mock.methodCalls(device, QStringLiteral("Pair")).size(), 1,
                              PROCESS_WAIT_MS);
    // Nothing ever comes back; the wait for an answer is called due.
    QCOMPARE(manager->pairingState(),
             speaker ? VBluetoothManager::PairingSpeaker : VBluetoothManager::PairingDisplay);
    // Calls the timer's slot by name, so the test need not sit out the real wait. The result is
    // false if there is no such slot.
    QVERIFY(QMetaObject::invokeMethod(manager.get(), "onPairingOverdue"));
    QVERIFY(log.messages.contains("No answer to the pairing request"));
    if (speaker) {
        // A speaker is given up at once, so no wait is needed here, unlike for the display.
        QCOMPARE(manager->pairingState(), VBluetoothManager::Idle);
        QVERIFY(!bluez->paired(address));
    } else {
        // After the pause between the attempts.
        QTRY_VERIFY_WITH_TIMEOUT(log.messages.contains("Trying to pair Braille display again..."),
                                 PROCESS_WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle,
                                  PROCESS_WAIT_MS);
        QVERIFY(bluez->paired(address));
        // Two requests in all: the unanswered one and the repeat that paired.
        QCOMPARE(bluez->mock.methodCalls(device, QStringLiteral("Pair")).size(), 2);
    }
}

void TestBluetoothManager::pairedSpeakersOfTheSoundServer()
{
    // This case has a sound server of its own, which ends with it. It is started before the
    // manager, so the sinks are there when the scan lists them.
    PulseAudioServer sound;
    QVERIFY2(sound.error().isEmpty(), qPrintable(sound.error()));
    const QString unpaired = QStringLiteral("00:1A:7D:DA:71:99");
    // Both sinks carry the same kinds of Bluetooth properties. What sets them apart is that BlueZ
    // has just one of the devices paired.
    for (const QString& address : {SPEAKER, unpaired}) {
        QVERIFY(!addDevice(address, "speaker", Pairing::Confirmation).isEmpty());
        QVERIFY2(sound.addSink(
                     "bt_" + QString(address).remove(':'),
                     {{"bluez.path", "/org/bluez/hci0/dev_" + QString(address).replace(':', '_')},
                      {"device.string", address},
                      {"device.description", "Speaker " + address.right(2)}}),
                 qPrintable(sound.error()));
    }
    // Comes after the loop, because the device has to be known to BlueZ before it can be paired.
    QVERIFY2(bluez->pairDevice(SPEAKER, 2360324), qPrintable(bluez->error()));

    const auto manager = createManager();
    QSignalSpy speakers(manager.get(), &VBluetoothManager::speakerFound);
    manager->startScan();
    QVERIFY(speakers.wait(PROCESS_WAIT_MS));
    manager->stopScan();
    VFoundBluetoothDevice expected;
    // The description given to the sink above: "Speaker " and the last two digits of the address.
    // The name BlueZ has for the device is plain "speaker", so the sound server's text is the one
    // reported.
    expected.name = QStringLiteral("Speaker 13");
    expected.address = QBluetoothAddress(SPEAKER);
    expected.paired = true;
    expected.discovered = true;
    expected.type = VFoundBluetoothDevice::Speaker;
    // Only the paired one, each time the sinks are listed.
    for (const QList<QVariant>& found : speakers)
        QVERIFY(found.first().value<VFoundBluetoothDevice>() == expected);
}

void TestBluetoothManager::removeSpeaker()
{
    // Lets addSpeaker() finish successfully, so the removal starts from a paired speaker and an
    // idle manager.
    writeAudioScript("echo 'Connection successful'");
    QVERIFY(!addDevice(SPEAKER, "Kitchen speaker", Pairing::Confirmation).isEmpty());
    const auto manager = createManager();
    QVERIFY(manager->addSpeaker(number(SPEAKER), QString()));
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    QVERIFY(bluez->paired(SPEAKER));

    MessageLog log;
    QVERIFY(manager->removeSpeaker(number(SPEAKER)));
    QVERIFY(log.messages.contains("UNPAIRING_SPEAKER"));
    // The removal is accepted first and carried out later; the pairing is looked up once the
    // manager is idle again.
    QTRY_COMPARE_WITH_TIMEOUT(manager->pairingState(), VBluetoothManager::Idle, PROCESS_WAIT_MS);
    QVERIFY(!bluez->paired(SPEAKER));
}

// Last: BlueZ leaves the bus.

void TestBluetoothManager::noBluez()
{
    // Stopped before the manager is created, so its registration as an agent finds no BlueZ on the
    // bus.
    QVERIFY2(bluez->mock.stop(), qPrintable(bluez->mock.error()));
    MessageLog log;
    const auto manager = createManager();
    // Waited for, since the failure may arrive after the constructor has returned.
    QTRY_VERIFY_WITH_TIMEOUT(log.messages.contains("Failed to register agent"), PROCESS_WAIT_MS);
    // Without BlueZ nothing pairs, and nothing is claimed.
    QVERIFY(!manager->activateBrailleDisplay(number(DISPLAY), DISPLAY_NAME));
    QVERIFY(bluez->brlttyCalls().isEmpty());
}

QTEST_GUILESS_MAIN(TestBluetoothManager)
#include "tst_bluetooth_manager.moc"

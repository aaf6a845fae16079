// The cane's program on the files of a sandbox root, with the system's own
// touch and rm, the Halvex on the in-memory radio and, for what the user
// reads, the real brltty with its Virtual driver.

#include "bluetooth/v_bluetooth_manager.h"
#include "braille_display_player.h"
#include "message_log.h"
#include "peripheral/v_halvex_peripheral.h"
#include "process_wait.h"
#include "pulse_audio_server.h"
#include "thread_message_log.h"
#include "v_memory_central.h"
#include "v_memory_peripheral_controller.h"
#include "v_memory_radio.h"
#include "v_smart_cane_settings.h"
#include "v_staffhost.h"

#include <QImage>
#include <QtTest>
#include <array>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using P = VHalvexPeripheral;

namespace
{
// The program's hooks within reach of the test.
class Staffhost : public VStaffhost
{
public:
    Staffhost()
        : VStaffhost(QStringLiteral("staffhost"), QBluetoothAddress(), QBluetoothAddress(),
                     QStringLiteral("/home/pi/report-log.zip"))
    {
    }
    using VStaffhost::bluetoothManager;
    using VStaffhost::processAlarmRequest;
    using VStaffhost::processBrailleDisplayRemoved;
    using VStaffhost::processBrailleDisplaySet;
    using VStaffhost::processNewImage;
    using VStaffhost::processSetDebugModeRequested;
    using VStaffhost::processSpeakerAdded;
    using VStaffhost::processSpeakerRemoved;
    using VStaffhost::settings;
    using VStaffhost::telemetryTimer;
};

// Writes one of the files the program shares with the assistant.
using Writer = std::function<void(Staffhost&)>;

// The two names differ by one underscore. The file with it holds the assistant's report, which a
// refresh empties; the file without it holds the level that is kept. Both are device paths and
// need devicePath() to reach the sandbox.
const QString BATTERY_FILE = QStringLiteral("/home/pi/zendal/confs/PowerLevel_.txt");
const QString POWER_LEVEL_FILE = QStringLiteral("/home/pi/zendal/confs/PowerLevel.txt");
constexpr int POWER_LEVEL_BYTE = 0;
constexpr int UPDATE_STATUS_BYTE = 17;

// What the Halvex was told last; the node publishes every change.
QByteArray lastTelemetry(const VMemoryCentral& central)
{
    // With no notification the result is 20 bytes of 0xff, so at() stays in range and a comparison
    // fails on the value 255, which no row expects.
    const QList<QByteArray> records = central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID);
    return records.isEmpty() ? QByteArray(20, '\xff') : records.last();
}

// The status with which the program's event loop ends when the alarm is sent
// from it: that of an exit it asked for, or -1 when the loop went on.
int loopStatusAfterAlarm(VStaffhost& node)
{
    // The timers' context object. If the alarm ends the loop first, the inner timer is still
    // pending; the destruction of scope drops it, so its exit(-1) cannot end a later loop.
    QObject scope;
    // The alarm has to be sent from inside the loop, because QCoreApplication::exit() has no
    // effect while no loop runs. If sendAlarm() asks for exit 3, exec() returns 3 before the inner
    // timer fires; otherwise that timer ends the loop with -1.
    QTimer::singleShot(0, &scope, [&] {
        node.sendAlarm();
        // A timer made now fires only after the loop had a chance to end.
        QTimer::singleShot(0, &scope, [] { QCoreApplication::exit(-1); });
    });
    return QCoreApplication::exec();
}
} // namespace

Q_DECLARE_METATYPE(Writer)

class TestStaffhost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void greetingOnTheDisplay_data();
    void greetingOnTheDisplay();
    void localAlarm_data();
    void localAlarm();
    void imageNames_data();
    void imageNames();
    void sharedFilesReplaceLinks_data();
    void sharedFilesReplaceLinks();
    void sharedFilesKeepTheirOwner();
    void refreshRunsWhileConnected();
    void batteryRefresh_data();
    void batteryRefresh();
    void installationCompletion_data();
    void installationCompletion();
    void localMessages_data();
    void localMessages();
    void secondStreamForTheEmbeddedSpeaker_data();
    void secondStreamForTheEmbeddedSpeaker();
    void removedAccessoryForgotten_data();
    void removedAccessoryForgotten();

private:
    // Plain concatenation, so path must begin with a slash. Usable only between init() and
    // cleanup(), while root is set.
    QString devicePath(const QString& path) const { return root->path() + path; }
    // Creates the parent directories and replaces any former content. A failing QVERIFY marks the
    // test as failed but returns from this helper only; the caller goes on.
    void write(const QString& path, const QByteArray& content) const
    {
        QVERIFY(QDir().mkpath(QFileInfo(devicePath(path)).path()));
        QFile file(devicePath(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The marker "(none)" tells a file that cannot be opened from an empty one. The rows of
    // batteryRefresh_data() use the same marker for a missing report.
    QByteArray read(const QString& path) const
    {
        QFile file(devicePath(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }

    // Starting a sound server takes a moment: one serves every case.
    bool soundServerReady();

    // Shared by all rows, unlike root: what is stored here by one row is still there for the next.
    QTemporaryDir configHome;
    // Held by pointer because a QTemporaryDir cannot be assigned anew; replacing or resetting it
    // deletes the old directory with its files.
    std::unique_ptr<QTemporaryDir> root;
    // Made by the first row of localMessages() and kept until the test object is destroyed.
    std::unique_ptr<PulseAudioServer> soundServer;
};

void TestStaffhost::initTestCase()
{
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QCoreApplication::setOrganizationName("Quorrel");
    QCoreApplication::setApplicationName("staffhost");
    // As the program does: a write to a brltty that died is an error.
    std::signal(SIGPIPE, SIG_IGN);
}

void TestStaffhost::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // Runs before each data row, so the variable names the new root by the time the test makes its
    // node.
    qputenv("TESSARY_ROOT", root->path().toUtf8());
    QVERIFY(QDir().mkpath(devicePath("/home/pi/ftp")));
}

void TestStaffhost::cleanup()
{
    qunsetenv("TESSARY_ROOT");
    root.reset();
}

// At its start the program tells the user on the display that it is ready,
// in the assistant's language: English for a code above 1, Russian otherwise.
void TestStaffhost::greetingOnTheDisplay_data()
{
    QTest::addColumn<QByteArray>("language");
    QTest::addColumn<QString>("greeting");

    const QByteArray none = "(none)";
    const QString russian = QStringLiteral("Готов к работе\n");
    QTest::newRow("no-file") << none << russian;
    QTest::newRow("zero") << QByteArray("0\n") << russian;
    QTest::newRow("russian") << QByteArray("1\n") << russian;
    QTest::newRow("english") << QByteArray("2\n") << QStringLiteral("Ready for work");
    QTest::newRow("german") << QByteArray("3\n") << QStringLiteral("Ready for work");
    QTest::newRow("empty") << QByteArray() << russian;
    QTest::newRow("not-a-number") << QByteArray("en\n") << russian;
}

void TestStaffhost::greetingOnTheDisplay()
{
    QFETCH(QByteArray, language);
    QFETCH(QString, greeting);

    if (language != "(none)")
        write("/home/pi/zendal/confs/lang_voice.txt", language);
    // The display outlives the program: BrlAPI calls hang without it.
    BrailleDisplayPlayer display;
    const QString failure = display.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const ThreadMessageLog log;
    VMemoryRadio radio;
    Staffhost node;
    // As when the Bluetooth manager has started brltty for a paired display.
    emit node.bluetoothManager->brlttyStarted(true);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Braille display width: 40"), PROCESS_WAIT_MS);
    const int shownBefore = display.shown().size();

    node.start(true);
    QTRY_VERIFY_WITH_TIMEOUT(log.messages().filter("Send text part to display.").size() == 1,
                             PROCESS_WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(display.shownTexts().mid(shownBefore).value(0), greeting,
                              PROCESS_WAIT_MS);
    QCOMPARE(display.shownTexts().mid(shownBefore), QStringList{greeting});
}

void TestStaffhost::localAlarm_data()
{
    QTest::addColumn<QByteArray>("addresses");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");

    const QByteArray none(8, '\0');
    // A written value is 16 bytes: eight for the recognition module, then eight for the audio
    // module. A zero half stands for an unknown node, and the rows show that one known half is
    // enough for status 3.
    const QByteArray address = QByteArray::fromHex("5544332211000000");
    QTest::newRow("halvex-connected") << QByteArray() << true << -1 << QString();
    QTest::newRow("recognition-module-known") << address + none << false << 3 << QString();
    QTest::newRow("audio-module-known") << none + address << false << 3 << QString();
    QTest::newRow("no-other-node-known")
        << QByteArray() << false << -1 << "Addresses of other perpherals are not known.";
}

void TestStaffhost::localAlarm()
{
    QFETCH(QByteArray, addresses);
    QFETCH(bool, connected);
    QFETCH(int, status);
    QFETCH(QString, logged);

    VMemoryRadio radio;
    Staffhost node;
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    // The addresses must be written before the disconnection below, since a central needs its
    // connection to write.
    if (!addresses.isEmpty())
        QVERIFY(central.write(P::PERIPHERALS_ADDRESSES_UUID, addresses));
    if (!connected)
        central.disconnectFromPeripheral();
    // Drops the records published during the set-up, so that the last record checked below was
    // caused by the alarm.
    central.clearNotifications();

    const MessageLog log;
    QCOMPARE(loopStatusAfterAlarm(node), status);
    QVERIFY(log.anyContains("Sending local alarm request..."));
    if (!logged.isEmpty())
        QVERIFY2(log.anyContains(logged), qPrintable(log.messages.join('\n')));
    if (connected) {
        const QList<QByteArray> records = central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID);
        // QVERIFY leaves the function on failure, which keeps last() from being called on an empty
        // list.
        QVERIFY(!records.isEmpty());
        QCOMPARE(records.last().at(2), '\1');
    }
}

// The name comes from the image server: only a plain file name is saved, in
// the faces directory.
void TestStaffhost::imageNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("failed");

    QTest::newRow("plain") << "Анна"
                           << "/home/pi/ftp/Анна.png" << false;
    QTest::newRow("with-a-dot") << "anna.k"
                                << "/home/pi/ftp/anna.k.png" << false;
    QTest::newRow("empty") << "" << QString() << false;
    QTest::newRow("dot") << "." << QString() << false;
    QTest::newRow("dot-dot") << ".." << QString() << false;
    QTest::newRow("climbing-out") << "../../.bashrc" << QString() << false;
    QTest::newRow("in-a-subdirectory") << "new/anna" << QString() << false;
    // Longer than a file name can be: the save fails, and the assistant is
    // told of no new face.
    QTest::newRow("too-long") << QString(300, 'a') << QString() << true;
}

void TestStaffhost::imageNames()
{
    QFETCH(QString, name);
    QFETCH(QString, saved);
    QFETCH(bool, failed);

    VMemoryRadio radio;
    Staffhost node;
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    const MessageLog log;
    node.processNewImage(image, name);

    QVERIFY(log.anyContains("New image received: 4x3"));
    QVERIFY(log.anyContains("User name: " + name));
    QCOMPARE(log.anyContains("Failed to save the face image /home/pi/ftp/" + name + ".png"),
             failed);
    QStringList files;
    QDirIterator everything(root->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (everything.hasNext())
        files << everything.next().mid(root->path().size());
    files.sort();
    if (saved.isEmpty()) {
        QCOMPARE(files, QStringList());
        return;
    }
    QStringList expected = {saved, "/home/pi/ftp/load_en.bin"};
    expected.sort();
    QCOMPARE(files, expected);
    QCOMPARE(QImage(devicePath(saved)).size(), QSize(4, 3));
}

// The program writes as root in the assistant's folders: a link planted at a
// shared file's path is replaced, never written through.
void TestStaffhost::sharedFilesReplaceLinks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Writer>("write");

    const auto mask = [](Staffhost& node) { node.listNum2File(1); };
    const auto face = [](Staffhost& node) {
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::red);
        node.processNewImage(image, "anna");
    };
    QTest::newRow("objects-mask") << "/home/pi/zendal/data/rec_objs.txt" << Writer(mask);
    QTest::newRow("objects-list") << "/home/pi/zendal/data/rec_list_objs.txt" << Writer(mask);
    QTest::newRow("battery-emptied")
        << BATTERY_FILE << Writer([](Staffhost& node) { node.changeTelemetry(); });
    QTest::newRow("alarm") << "/home/pi/log_.txt"
                           << Writer([](Staffhost& node) { node.processAlarmRequest(); });
    QTest::newRow("flag") << "/home/pi/debf.txt" << Writer([](Staffhost& node) {
        node.processSetDebugModeRequested(true);
    });
    QTest::newRow("face-image") << "/home/pi/ftp/anna.png" << Writer(face);
    QTest::newRow("new-face-flag") << "/home/pi/ftp/load_en.bin" << Writer(face);
}

void TestStaffhost::sharedFilesReplaceLinks()
{
    QFETCH(QString, path);
    QFETCH(Writer, write);

    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("precious");
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("55\n");
    }
    QVERIFY(QDir().mkpath(QFileInfo(devicePath(path)).path()));
    QVERIFY(QFile::link(target, devicePath(path)));

    Staffhost node;
    write(node);

    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("55\n"));
    const QFileInfo written(devicePath(path));
    QVERIFY(!written.isSymLink());
    QVERIFY(written.isFile());
}

// A rewritten file stays the assistant's; a new one is given to the owner of
// its folder.
void TestStaffhost::sharedFilesKeepTheirOwner()
{
    if (::geteuid() != 0)
        QSKIP("Only root gives a file to another user");
    const QString data = devicePath("/home/pi/zendal/data");
    QVERIFY(QDir().mkpath(data));
    QVERIFY(::chown(QFile::encodeName(data).constData(), 1000, 1001) == 0);
    const QByteArray existing = QFile::encodeName(data + "/rec_objs.txt");
    write("/home/pi/zendal/data/rec_objs.txt", "0\n");
    QVERIFY(::chown(existing.constData(), 1002, 1003) == 0);
    QVERIFY(::chmod(existing.constData(), 0664) == 0);

    Staffhost node;
    node.listNum2File(1);

    struct stat kept;
    QCOMPARE(::stat(existing.constData(), &kept), 0);
    QCOMPARE(read("/home/pi/zendal/data/rec_objs.txt"), QByteArray("1\n"));
    QCOMPARE((std::array<uint, 3>{kept.st_uid, kept.st_gid, kept.st_mode & 07777}),
             (std::array<uint, 3>{1002, 1003, 0664}));
    struct stat created;
    QCOMPARE(::stat(QFile::encodeName(data + "/rec_list_objs.txt").constData(), &created), 0);
    QCOMPARE((std::array<uint, 3>{created.st_uid, created.st_gid, created.st_mode & 07777}),
             (std::array<uint, 3>{1000, 1001, 0644}));
    // Nothing is left behind by the writes.
    QCOMPARE(QDir(data).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"rec_list_objs.txt", "rec_list_objs_old.txt", "rec_objs.txt"}));
}

// The refresh is driven only while a Halvex is subscribed, every 10 seconds.
void TestStaffhost::refreshRunsWhileConnected()
{
    VMemoryRadio radio;
    Staffhost node;
    node.start(true);
    QVERIFY(!node.telemetryTimer->isActive());
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    // A connection alone does not start the timer; the subscription below does.
    QVERIFY(!node.telemetryTimer->isActive());
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    QVERIFY(node.telemetryTimer->isActive());
    QCOMPARE(node.telemetryTimer->interval(), 10000);
    QVERIFY(!node.telemetryTimer->isSingleShot());
    central.disconnectFromPeripheral();
    // The stop may need a turn of the event loop, hence the retrying check.
    QTRY_VERIFY(!node.telemetryTimer->isActive());
}

// The level the assistant reported is taken once: the file is emptied and
// the level kept for the next start.
void TestStaffhost::batteryRefresh_data()
{
    QTest::addColumn<QByteArray>("reported");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("kept");

    const QByteArray none = "(none)";
    // The stored level is 30 and no update is available (status 0) before.
    QTest::newRow("fifteen") << QByteArray("15\n") << 15 << 1 << QByteArray("15\n");
    // Together with the row above this brackets the change of the status byte: a reported 15 turns
    // it to 1, a reported 20 leaves it 0.
    QTest::newRow("twenty") << QByteArray("20\n") << 20 << 0 << QByteArray("20\n");
    // Only the first line counts, with its spaces trimmed; the 7 on the second is ignored.
    QTest::newRow("spaces") << QByteArray("  64 \n7\n") << 64 << 0 << QByteArray("64\n");
    QTest::newRow("not-a-number") << QByteArray("abc\n") << 0 << 1 << QByteArray("0\n");
    // The level is cut to one byte before it is published and kept: 300 - 256 = 44.
    QTest::newRow("above-a-byte") << QByteArray("300\n") << 44 << 0 << QByteArray("44\n");
    QTest::newRow("empty") << QByteArray("") << 30 << 0 << QByteArray("30\n");
    QTest::newRow("missing") << none << 30 << 0 << QByteArray("30\n");
}

void TestStaffhost::batteryRefresh()
{
    QFETCH(QByteArray, reported);
    QFETCH(int, level);
    QFETCH(int, status);
    QFETCH(QByteArray, kept);

    // The rows without a usable report expect 30 in the telemetry, which can come only from this
    // file, so it is written before the node starts.
    write(POWER_LEVEL_FILE, "30\n");
    if (reported != "(none)")
        write(BATTERY_FILE, reported);
    VMemoryRadio radio;
    Staffhost node;
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));

    const MessageLog log;
    // Called directly, which spares the wait for the 10-second timer.
    node.changeTelemetry();

    const QByteArray telemetry = lastTelemetry(central);
    QCOMPARE(int(uchar(telemetry.at(POWER_LEVEL_BYTE))), level);
    QCOMPARE(int(uchar(telemetry.at(UPDATE_STATUS_BYTE))), status);
    QCOMPARE(read(POWER_LEVEL_FILE), kept);
    // A report that existed is now empty; one that was missing must not have been created.
    QCOMPARE(read(BATTERY_FILE), reported == "(none)" ? reported : QByteArray());
    const bool taken = !reported.isEmpty() && reported != "(none)";
    QCOMPARE(log.anyContains("Power level: " + QString::number(level)), taken);
    QVERIFY(log.anyContains("Free space: "));

    // Until the assistant writes again, the next refresh finds nothing new.
    write(POWER_LEVEL_FILE, "77\n");
    node.changeTelemetry();
    // 77 differs from every level in the rows. That it stays in the file and out of the telemetry
    // shows that the second refresh neither rewrites nor rereads the kept level.
    QCOMPARE(read(POWER_LEVEL_FILE), QByteArray("77\n"));
    QCOMPARE(int(uchar(lastTelemetry(central).at(POWER_LEVEL_BYTE))), level);
}

// The installer's end is judged by the version the assistant tells after it.
void TestStaffhost::installationCompletion_data()
{
    QTest::addColumn<QByteArray>("installer");
    QTest::addColumn<QByteArray>("versionAfter");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");

    const QByteArray good = "echo installed; exit 0";
    // Each installation leaves a version of its own.
    QTest::newRow("new-version") << good << QByteArray("2.0.$n") << 3 << "update moduls complete!";
    // The installer exits with 0 here, yet the version stays at 2.0.0, and that alone makes it a
    // failure.
    QTest::newRow("old-version") << good << QByteArray("2.0.0") << 4 << "update moduls FAILED!";
    QTest::newRow("no-version-told") << good << QByteArray("") << 4 << "update moduls FAILED!";
    // The shell kills itself after the new version 2.0.1 was written, so a new version does not
    // make up for a crash.
    QTest::newRow("installer-crashed")
        << QByteArray("kill -SEGV $$") << QByteArray("2.0.1") << 4 << "update moduls FAILED!";
    // A null installer, unlike an empty one, means that the script is not made. The version file
    // is then never written and the query keeps answering 2.0.0.
    QTest::newRow("installer-missing")
        << QByteArray() << QByteArray("2.0.1") << 4 << "update moduls FAILED!";
}

void TestStaffhost::installationCompletion()
{
    QFETCH(QByteArray, installer);
    QFETCH(QByteArray, versionAfter);
    QFETCH(int, status);
    QFETCH(QString, logged);

    const QString utils = QStringLiteral("/home/pi/zendal/utils/");
    // The bodies are shell code despite the .py names: the first line selects sh, and the owner's
    // execute bit lets the file be started.
    const auto script = [&](const QString& name, const QByteArray& body) {
        write(utils + name, "#!/bin/sh\n" + body + "\n");
        QFile(devicePath(utils + name))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
    };
    script("get_vrsion_libdeb_utils.py", "echo 2.0.1");
    script("get_ver_info_utils.py", "echo 2.0.0");
    // Leaves the marker stm32_utils.py.ran beside the script as proof that it ran.
    script("stm32_utils.py", "touch \"$0.ran\"");
    // Each run raises the number in the file count and writes versionAfter to the file version,
    // where the shell expands $n: "2.0.$n" gives 2.0.1, then 2.0.2. The row's own ending follows,
    // after the version is written.
    if (!installer.isNull())
        script("setup_upd_utils.py",
               "d=\"$(dirname \"$0\")\"; n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + "
               "1)); echo $n >\"$d/count\"; echo \"" +
                   versionAfter + "\" >\"$d/version\"\n" + installer);
    // After the installer, the version query tells what it left.
    script("get_ver_info_utils.py",
           "v=\"$(dirname \"$0\")/version\"; if [ -f \"$v\" ]; then cat \"$v\"; else echo "
           "2.0.0; fi");
    write(POWER_LEVEL_FILE, "30\n");

    VMemoryRadio radio;
    Staffhost node;
    // No version file exists yet, so a version query made now is answered with 2.0.0.
    node.get_ver_upd_cur();
    node.start(true);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));

    QByteArray installRequest(12, '\0');
    // Byte 11 of the configuration asks for the installation; the other eleven stay zero.
    installRequest[11] = 1;
    // The second round shows that an installation can be repeated after a success as well as after
    // a failure.
    for (int installation = 0; installation < 2; ++installation) {
        const MessageLog log;
        QVERIFY(central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, installRequest));
        QTRY_VERIFY_WITH_TIMEOUT(log.anyContains("Status Exit setup update"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.anyContains(logged), 30000);
        // The log is new in each round, so a second entry would mean that one exit was handled
        // twice.
        QCOMPARE(log.messages.filter("Status Exit setup update").size(), 1);
        // The stm32 script may run only after a successful installation; the marker is then
        // removed so that the next round judges its own run.
        QCOMPARE(QFile::exists(devicePath(utils + "stm32_utils.py.ran")), status == 3);
        QFile::remove(devicePath(utils + "stm32_utils.py.ran"));
        QCOMPARE(int(uchar(lastTelemetry(central).at(UPDATE_STATUS_BYTE))), status);
    }
}

// The assistant's messages: a sound file plays on the cane's headphones and
// is not shown; anything else is shown, the path of a missing file too.
void TestStaffhost::localMessages_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("samples");
    QTest::addColumn<bool>("played");
    QTest::addColumn<bool>("shown");

    QTest::newRow("sound") << "hello.wav" << 3000 << true << false;
    QTest::newRow("one-sample") << "click.wav" << 1 << true << false;
    // 44 header bytes and one more hold no whole 16-bit sample: the file is neither played nor
    // shown as text.
    QTest::newRow("header-and-a-byte") << "short.wav" << 0 << false << false;
    QTest::newRow("missing") << QString() << 0 << false << true;
}

void TestStaffhost::localMessages()
{
    QFETCH(QString, file);
    QFETCH(int, samples);
    QFETCH(bool, played);
    QFETCH(bool, shown);

    QVERIFY2(soundServerReady(), qPrintable(soundServer->error()));
    std::unique_ptr<SinkRecording> headphones;
    if (played) {
        headphones = std::make_unique<SinkRecording>("headphones");
        QVERIFY2(headphones->error().isEmpty(), qPrintable(headphones->error()));
    }

    // The assistant's own path, outside the device root.
    QTemporaryDir assistant;
    const QString path = assistant.path() + "/" + (file.isEmpty() ? "gone.wav" : file);
    const QVector<short> sound = distinctSamples(samples, 25);
    if (!file.isEmpty()) {
        QFile wav(path);
        QVERIFY(wav.open(QIODevice::WriteOnly));
        wav.write(QByteArray(44, 'h'));
        wav.write(reinterpret_cast<const char*>(sound.constData()), sound.size() * 2);
        if (samples == 0)
            wav.write("x", 1);
    }

    VMemoryRadio radio;
    Staffhost node;
    node.start(true);
    // Sound that comes while no stream runs is dropped; on a loaded machine
    // the node may reach the sound server only on a later try.
    if (played)
        QTRY_VERIFY_WITH_TIMEOUT(
            soundServer->plays(QStringLiteral("Quorrel speaker"), QStringLiteral("headphones")),
            PROCESS_WAIT_MS);
    const MessageLog log;
    node.handleLocalMessage(path);

    QCOMPARE(log.anyContains("Sound was sent for playing " + path), played);
    QCOMPARE(log.anyContains("Current text: " + path), shown);
    QCOMPARE(log.anyContains("Sound file was not found " + path), file.isEmpty());
    if (played)
        QVERIFY(headphones->waitFor(sound));
}

bool TestStaffhost::soundServerReady()
{
    if (!soundServer)
        soundServer = std::make_unique<PulseAudioServer>();
    return soundServer->error().isEmpty() && soundServer->removeSinks() &&
           soundServer->addSink("headphones", {{"alsa.card_name", "bcm2835 Headphones"}}) &&
           soundServer->addSink("codec", {{"alsa.card_name", "USB audio CODEC"}}) &&
           soundServer->setDefaultSink("headphones");
}

// The cane's embedded speaker is the USB codec's: its stream runs from the
// start when the flag file says so, and follows the Halvex's choice.
void TestStaffhost::secondStreamForTheEmbeddedSpeaker_data()
{
    QTest::addColumn<bool>("flagged");
    QTest::newRow("flag-file-at-start") << true;
    QTest::newRow("no-flag-file") << false;
}

void TestStaffhost::secondStreamForTheEmbeddedSpeaker()
{
    QFETCH(bool, flagged);
    QVERIFY2(soundServerReady(), qPrintable(soundServer->error()));
    const QString second = QStringLiteral("Second speaker");
    if (flagged)
        write("/home/pi/useEmbeddedSpeaker.txt", "");

    VMemoryRadio radio;
    Staffhost node;
    node.start(true);
    QTRY_COMPARE(soundServer->plays(second, "codec"), flagged);
    VMemoryCentral central;
    QVERIFY(central.connectTo(radio.peripheral()));
    QVERIFY(central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));

    for (const bool use : {!flagged, flagged}) {
        QByteArray request(18, '\0');
        request[17] = use ? 2 : 1;
        QVERIFY(central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, request));
        QTRY_COMPARE(soundServer->plays(second, "codec"), use);
        QCOMPARE(QFile::exists(devicePath("/home/pi/useEmbeddedSpeaker.txt")), use);
    }
}

void TestStaffhost::removedAccessoryForgotten_data()
{
    QTest::addColumn<bool>("display");
    QTest::addColumn<quint64>("removed");
    QTest::addColumn<bool>("kept");

    constexpr quint64 saved = 0x0007804A1122;
    QTest::newRow("the-saved-display") << true << saved << false;
    QTest::newRow("another-display") << true << saved + 1 << true;
    QTest::newRow("the-saved-speaker") << false << saved << false;
    QTest::newRow("another-speaker") << false << saved + 1 << true;
}

void TestStaffhost::removedAccessoryForgotten()
{
    QFETCH(bool, display);
    QFETCH(quint64, removed);
    QFETCH(bool, kept);
    constexpr quint64 saved = 0x0007804A1122;
    const QString name = QStringLiteral("Focus 40 BT 1234");

    Staffhost node;
    if (display) {
        node.processBrailleDisplaySet(saved, name);
        node.processBrailleDisplayRemoved(removed);
        QCOMPARE(node.settings->brailleDisplayMacAddress(), kept ? saved : 0);
        QCOMPARE(node.settings->brailleDisplayName(), kept ? name : QString());
    } else {
        node.processSpeakerAdded(saved, name);
        node.processSpeakerRemoved(removed);
        QCOMPARE(node.settings->speakerMacAddress(), kept ? saved : 0);
        QCOMPARE(node.settings->speakerName(), kept ? name : QString());
    }
}

QTEST_GUILESS_MAIN(TestStaffhost)
#include "tst_staffhost.moc"

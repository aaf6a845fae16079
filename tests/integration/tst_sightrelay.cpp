#include "pulse_audio_server.h"
#include "recognition/v_recognition_module_ble_adapter.h"
#include "test_peripheral.h"
#include "v_http_api_server.h"
#include "v_server_settings.h"
#include "v_sightrelay.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <sys/stat.h>

using P = VHalvexPeripheral;

namespace
{
// The macro has to expand to a string literal, since the compiler joins it with the literal next
// to it.
const QString DATA = QStringLiteral(TESSARY_TEST_DATA_DIR "/data");
const QString STANDINS = QStringLiteral(TESSARY_TEST_DATA_DIR "/standins");

// A loopback port that nothing listens on now.
uint freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

class TestSightRelay : public VSightRelay
{
public:
    TestSightRelay()
        : VSightRelay(QStringLiteral("sightrelay"), 31, std::chrono::minutes(60), freePort(),
                      QString(), QStringLiteral("xmpp-secret"),
                      QStringLiteral("/tmp/recognition-module.log"), {}, {})
    {
    }
    uint httpPort() const { return httpServer->listeningPort(); }
    bool retryPending() const
    {
        return syncRetryTimer->isActive() && syncRetryTimer->interval() == 10000;
    }
    void fireRetry() { QMetaObject::invokeMethod(syncRetryTimer, "timeout"); }
    using VSightRelay::saveVoltageSample;
};

// A sandbox root with the package tools' stand-ins first on PATH, the
// service on the in-memory radio, and a central and an HTTP client beside it.
class RelayBench
{
public:
    RelayBench()
    {
        // All paths are set before start() creates the service, so what it reads or writes through
        // them lands in the temporary directory.
        qputenv("TESSARY_ROOT", root.path().toUtf8());
        qputenv("TESSARY_STANDINS", root.filePath("standins").toUtf8());
        qputenv("XDG_CONFIG_HOME", root.filePath("config").toUtf8());
        qputenv("HOME", root.filePath("home/pi").toUtf8());
        // Qt reads the configuration directory once per process.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
        QDir().mkpath(root.filePath("standins"));
        // Each pin gets an empty value file. The temporary QFile closes at the end of the
        // statement and leaves the file behind.
        for (const char* pin : {"20", "16", "13", "6"}) {
            const QString gpio = root.filePath(QStringLiteral("sys/class/gpio/gpio") + pin);
            QDir().mkpath(gpio);
            QFile(gpio + "/value").open(QIODevice::WriteOnly);
        }
        QDir().mkpath(root.filePath("usr/local/bin"));
        for (const char* script : {"sync_packages.sh", "update_recognition_module.sh"})
            QFile::link(STANDINS + "/package-script", root.filePath("usr/local/bin/") + script);
        // The call in the condition stores the original PATH before the next line changes it. An
        // empty PATH is left alone.
        if (!originalPath().isEmpty())
            qputenv("PATH", (STANDINS + ':' + originalPath()).toUtf8());
    }
    ~RelayBench() { qputenv("PATH", originalPath().toUtf8()); }

    static QString originalPath()
    {
        static const QString path = qEnvironmentVariable("PATH");
        return path;
    }

    // The package database as the stand-ins will report it.
    void setPackages(const QString& installed, const QString& candidate)
    {
        if (!installed.isNull())
            writeStandin("dpkg-status", "dpkg-status.txt", installed, candidate);
        if (!candidate.isNull()) {
            writeStandin("apt-cache-policy", "apt-cache-policy.txt", installed, candidate);
            writeStandin("apt-cache-show", "apt-cache-show.txt", installed, candidate);
        }
    }
    // The script is named without its .sh, and the file must exist before the script runs. A
    // failed QVERIFY leaves just this helper: the test is marked as failed but goes on.
    void setExitCode(const QString& script, int code)
    {
        QFile file(root.filePath("standins/" + script + ".exit"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(code));
    }
    // No calls file means that no script has run yet, so the list is empty. Otherwise there is one
    // entry per run in the order of the runs, and the newline at the end adds none.
    QStringList scriptRuns() const
    {
        QFile file(root.filePath("standins/calls"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    void start()
    {
        // The service is created here and not in the constructor, so a test can change packages,
        // settings and files beforehand. The central connects after the service has started and
        // subscribes to telemetry, the source of telemetry() and statuses().
        relay = std::make_unique<TestSightRelay>();
        relay->start(true);
        central.connectTo(radio.peripheral());
        central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID);
    }
    // The newest record. Before the first notification the index is -1 and value() gives an empty
    // array, so callers that pick out a byte need at least one record.
    QByteArray telemetry() const
    {
        return central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID)
            .value(central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID).size() - 1);
    }
    // The update status of every telemetry record, oldest first.
    QList<int> statuses() const
    {
        QList<int> codes;
        // The status is byte 10, so a record must have at least 11 bytes. The cast to uchar keeps
        // values above 127 from turning negative.
        for (const QByteArray& record : central.notificationsOf(P::TELEMETRY_CHARACTERISTIC_UUID))
            codes.append(uchar(record.at(10)));
        return codes;
    }
    // Writes a record that ends with the field under test and has zeros before it. For example,
    // configure(6, 02) sends 00 00 00 00 00 00 02.
    bool configure(int offset, const QByteArray& bytes)
    {
        return central.write(P::CONFIGURATION_CHARACTERISTIC_UUID,
                             QByteArray(offset, '\0') + bytes);
    }

    // One request to the HTTP API; returns the status code, fills `body`.
    int request(const QString& path, const QByteArray& payload, QByteArray* body = nullptr)
    {
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(relay->httpPort()).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/x-www-form-urlencoded"));
        // The unique_ptr deletes the reply on every way out, also after a timeout.
        std::unique_ptr<QNetworkReply> reply(network.post(request, payload));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The wait runs the event loop, without which the request would not proceed. The result is
        // -1 after 15 seconds without an end, and 0 if the request ended without any HTTP status.
        if (!reply->isFinished() && !finished.wait(15000))
            return -1;
        if (body)
            *body = reply->readAll();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // Posts the state of the application and returns the settings the service answers with. Asking
    // has an effect: received texts and a clear-screen request are handed over once and are gone
    // from the next reply. If the request fails the object is empty, so a comparison with an
    // expected value fails too.
    QJsonObject settingsReply(const QByteArray& form = "pushToRecognize=1&usingMicrophoneArray=1&"
                                                       "fontsScale=1&bluetoothConnected=0&"
                                                       "useDemoMode=0&saveSound=0&"
                                                       "enableOnlineChat=0&"
                                                       "enableOnlineChatComments=0")
    {
        QByteArray body;
        if (request("/settings", form, &body) != 200)
            return {};
        return QJsonDocument::fromJson(body).object();
    }

    // Members are destroyed from the bottom up: the central and the relay go before the radio, and
    // the directory is removed last, when nothing uses it any more.
    QTemporaryDir root;
    VMemoryRadio radio;
    std::unique_ptr<TestSightRelay> relay;
    VMemoryCentral central;
    QNetworkAccessManager network;

private:
    void writeStandin(const QString& name, const QString& recorded, const QString& installed,
                      const QString& candidate)
    {
        QFile in(DATA + '/' + recorded);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QByteArray content = in.readAll();
        content.replace("@INSTALLED@", installed.toUtf8());
        content.replace("@CANDIDATE@", candidate.toUtf8());
        QFile out(root.filePath("standins/" + name));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
};
} // namespace

class TestSightRelayService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void externalMicrophoneFromTheCentral();
    void microphoneArrayFromTheApplication();
    void minFreeSpaceLimit_data();
    void minFreeSpaceLimit();
    void connectionsCountPersisted();
    void phraseFromTheApplicationReachesTheCentral();
    void textOfTheCentralReachesTheApplication();
    void removeLastPhrase();
    void clearScreenOnce();
    void alarmWithoutSoundFile();
    void alarmPlaysTheSoundFile_data();
    void alarmPlaysTheSoundFile();
    void voltageUnreadable();
    void voltageSamplesCreateTheDocumentsFolder();
    void settingsThatCannotBeStored();
    void slowPackageQueriesLeaveTheLoopFree();

    void updateCheck_data();
    void updateCheck();
    void failedSyncIsRetried();
    void failedInstallationReportsStatus4();
};

// A QSettings object made without arguments derives its file from these two names, so they are set
// before the first bench.
void TestSightRelayService::initTestCase()
{
    QCoreApplication::setOrganizationName("Quorrel");
    QCoreApplication::setApplicationName("sightrelay");
}

void TestSightRelayService::externalMicrophoneFromTheCentral()
{
    RelayBench bench;
    bench.start();
    QVERIFY(bench.configure(6, QByteArray::fromHex("02")));
    // The two sides use opposite senses: telemetry byte 11 is 1 for the external microphone, while
    // the JSON flag is true for the array.
    QCOMPARE(bench.telemetry().at(11), '\x01');
    QCOMPARE(bench.settingsReply().value("usingMicrophoneArray"), QJsonValue(false));
}

void TestSightRelayService::microphoneArrayFromTheApplication()
{
    RelayBench bench;
    bench.start();
    // Starts from the external microphone, so that the later 0 in byte 11 is a real change and not
    // the initial state.
    QVERIFY(bench.configure(6, QByteArray::fromHex("02")));
    QCOMPARE(bench.telemetry().at(11), '\x01');
    QTest::ignoreMessage(QtDebugMsg, "Use external microphone received: false");
    QCOMPARE(bench.request("/microphone", "usingMicrophoneArray=1"), 200);
    // Telemetry may follow the HTTP reply with a delay, so the new value is awaited.
    QTRY_COMPARE(bench.telemetry().at(11), '\x00');
}

// 99 is the highest percentage accepted. A refused 100 leaves the 10 that a new sandbox starts
// with, both in telemetry and in the stored settings.
void TestSightRelayService::minFreeSpaceLimit_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("stored");
    QTest::newRow("99 accepted") << 99 << 99 << 99;
    QTest::newRow("100 refused") << 100 << 10 << 10;
}

void TestSightRelayService::minFreeSpaceLimit()
{
    QFETCH(int, percent);
    QFETCH(int, shown);
    QFETCH(int, stored);
    RelayBench bench;
    bench.start();
    QVERIFY(bench.configure(2, QByteArray(1, char(percent))));
    // Asks for a fresh record, so that byte 3 reflects the write above.
    bench.relay->getBleAdapter()->updateTelemetry();
    QCOMPARE(int(uchar(bench.telemetry().at(3))), shown);
    // A new settings object reads what was stored, not what the service holds in memory.
    QCOMPARE(int(VServerSettings().minFreeSpacePercent()), stored);
}

void TestSightRelayService::connectionsCountPersisted()
{
    RelayBench bench;
    bench.start();
    // The counter takes bytes 17 and 18, low byte first: 01 00 is 1, for the connection made by
    // start(). Two more connections below bring it to 03 00, which is 3.
    QCOMPARE(bench.telemetry().mid(17, 2), QByteArray::fromHex("0100"));
    for (int i = 0; i < 2; ++i) {
        bench.central.disconnectFromPeripheral();
        // Gives the service time to handle the disconnection before the central comes back.
        PeripheralBench::settle();
        QVERIFY(bench.central.connectTo(bench.radio.peripheral()));
        QVERIFY(bench.central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID));
    }
    QCOMPARE(bench.telemetry().mid(17, 2), QByteArray::fromHex("0300"));
    QCOMPARE(VServerSettings().getConnectionsCount(), quint16(3));
}

void TestSightRelayService::phraseFromTheApplicationReachesTheCentral()
{
    RelayBench bench;
    bench.start();
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    // The Cyrillic letters take two bytes each in UTF-8, so a mix-up of bytes and characters would
    // damage the phrase.
    const QString phrase = QString::fromUtf8("Добрый день, the bus to the station is here");
    const QByteArray json =
        QJsonDocument(QJsonObject{{"chat", QJsonObject{{"phrase", phrase}}}}).toJson();
    QCOMPARE(bench.request("/text", json), 200);
    QTRY_VERIFY(collectTexts(bench.central).contains(phrase));
    // The password and the update message went first, on subscription.
    const QStringList texts = collectTexts(bench.central);
    // Each literal begins with two real backslashes and a letter for the kind of message. The
    // version text is empty because this bench has no packages set up.
    QCOMPARE(texts.mid(0, 2), (QStringList{"\\\\pxmpp-secret", "\\\\v"}));
    QCOMPARE(texts.last(), phrase);
}

void TestSightRelayService::textOfTheCentralReachesTheApplication()
{
    RelayBench bench;
    bench.start();
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, "Where is"));
    // The text has 12 characters, so a length of 13 includes the terminating zero, which ends the
    // phrase. The first write has no zero, and its text is kept until this one completes it.
    QVERIFY(bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID,
                                QByteArray(" platform 2?", 13)));
    QCOMPARE(bench.settingsReply().value("userTexts").toArray(),
             QJsonArray{"Where is platform 2?"});
    // The first reply took the text out of the queue, so the application does not get it twice.
    QCOMPARE(bench.settingsReply().value("userTexts").toArray(), QJsonArray{});
}

void TestSightRelayService::removeLastPhrase()
{
    RelayBench bench;
    bench.start();
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
    QTest::ignoreMessage(QtDebugMsg, "Removing last phrase...");
    QCOMPARE(bench.request("/remove_last", QByteArray()), 200);
    QTRY_VERIFY(collectTexts(bench.central).contains("\\\\remove_last_phrase"));
}

void TestSightRelayService::clearScreenOnce()
{
    RelayBench bench;
    bench.start();
    QVERIFY(bench.configure(12, QByteArray::fromHex("01")));
    // The first reply carries the request and uses it up, so the screen is cleared once and not at
    // every poll.
    QCOMPARE(bench.settingsReply().value("clearScreen"), QJsonValue(true));
    QCOMPARE(bench.settingsReply().value("clearScreen"), QJsonValue(false));
}

void TestSightRelayService::alarmWithoutSoundFile()
{
    RelayBench bench;
    bench.start();
    QTest::ignoreMessage(QtDebugMsg, "Alarm requested");
    // Both messages are required, in addition to being kept out of the output. A new sandbox has
    // no sound.raw, so the alarm is accepted but has nothing to play.
    QTest::ignoreMessage(QtDebugMsg, "Sound file was not found");
    QVERIFY(bench.configure(0, QByteArray::fromHex("01")));
}

namespace
{
const QString DEVICE_SOUND = QStringLiteral("home/pi/tessary/data/sound.raw");
const QString PACKAGED_SOUND = QStringLiteral("usr/share/sightrelay/alarm.raw");

bool writeSound(const QString& path, const QVector<short>& samples)
{
    QFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly))
        return false;
    const qint64 size = samples.size() * qint64(sizeof(short));
    return file.write(reinterpret_cast<const char*>(samples.constData()), size) == size;
}
} // namespace

void TestSightRelayService::alarmPlaysTheSoundFile_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("played");

    QTest::newRow("the device's own") << QStringList{DEVICE_SOUND} << DEVICE_SOUND;
    QTest::newRow("the package's") << QStringList{PACKAGED_SOUND} << PACKAGED_SOUND;
    QTest::newRow("the device's before the package's")
        << QStringList{DEVICE_SOUND, PACKAGED_SOUND} << DEVICE_SOUND;
}

void TestSightRelayService::alarmPlaysTheSoundFile()
{
    QFETCH(QStringList, present);
    QFETCH(QString, played);

    PulseAudioServer sound;
    QVERIFY2(sound.error().isEmpty(), qPrintable(sound.error()));
    QVERIFY2(sound.addSink("speaker"), qPrintable(sound.error()));
    SinkRecording speaker("speaker");
    QVERIFY2(speaker.error().isEmpty(), qPrintable(speaker.error()));

    RelayBench bench;
    QMap<QString, QVector<short>> sounds;
    quint32 seed = 21;
    for (const QString& path : present) {
        sounds[path] = distinctSamples(8000, seed++);
        QVERIFY(writeSound(bench.root.filePath(path), sounds[path]));
    }
    bench.start();
    QVERIFY(sound.plays("Quorrel speaker", "speaker"));

    QTest::ignoreMessage(QtDebugMsg, "Alarm requested");
    QTest::ignoreMessage(QtDebugMsg, "Sound was sent for playing");
    QVERIFY(bench.configure(0, QByteArray::fromHex("01")));
    QVERIFY(speaker.waitFor(sounds[played]));
}

void TestSightRelayService::voltageUnreadable()
{
    RelayBench bench;
    bench.start();
    QTest::ignoreMessage(QtDebugMsg, "Failed to save voltage");
    // The request is answered with 200 even if the voltage cannot be read. The failure shows in
    // the log, and no voltage file may remain in the home directory.
    QCOMPARE(bench.request("/saveVoltage", QByteArray()), 200);
    QTRY_VERIFY(QDir(bench.root.filePath("home/pi"))
                    .entryList({"voltage-*"}, QDir::Files, QDir::Name)
                    .isEmpty());
}

// The samples of a battery that reads, without the folder they go to.
void TestSightRelayService::voltageSamplesCreateTheDocumentsFolder()
{
    RelayBench bench;
    bench.start();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QVERIFY(documents.startsWith(bench.root.path()));
    QVERIFY(!QFileInfo::exists(documents));
    for (const double voltage : {3.71484, 4.2, 3.0}) {
        QTest::ignoreMessage(QtDebugMsg, "Voltage saved");
        bench.relay->saveVoltageSample(voltage);
    }
    const QStringList files = QDir(documents).entryList({"voltage-*.txt"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile samples(QDir(documents).filePath(files.first()));
    QVERIFY(samples.open(QIODevice::ReadOnly));
    QCOMPARE(samples.readAll(), QByteArray("3.71484 4.2 3 "));
}

void TestSightRelayService::settingsThatCannotBeStored()
{
    RelayBench bench;
    bench.start();
    const QString file = VServerSettings().fileName();
    // A directory where the file should be: nothing can be written there, as
    // on a full or read-only disk.
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file));

    // A hook that can refuse does so: the telemetry keeps the stored value.
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable("Failed to store the setting minFreeSpacePercent in " + file));
    QVERIFY(bench.configure(2, QByteArray(1, char(40))));
    bench.relay->getBleAdapter()->updateTelemetry();
    QCOMPARE(int(uchar(bench.telemetry().at(3))), 10);
    QCOMPARE(int(VServerSettings().minFreeSpacePercent()), 10);

    // One that cannot refuse says so in the log.
    QTest::ignoreMessage(
        QtDebugMsg,
        qPrintable("Failed to store the setting installUpdatesAutomatically in " + file));
    QVERIFY(bench.configure(5, QByteArray::fromHex("01")));
    QCOMPARE(VServerSettings().installUpdatesAutomatically(), false);

    // Once the disk takes writes again, so do the settings.
    QVERIFY(QDir(file).removeRecursively());
    QVERIFY(bench.configure(2, QByteArray(1, char(40))));
    bench.relay->getBleAdapter()->updateTelemetry();
    QCOMPARE(int(uchar(bench.telemetry().at(3))), 40);
    QCOMPARE(int(VServerSettings().minFreeSpacePercent()), 40);
}

// A package tool that takes its time must not hold up the event loop: the
// central and the application are answered meanwhile, and the check goes on
// when the tool answers.
void TestSightRelayService::slowPackageQueriesLeaveTheLoopFree()
{
    RelayBench bench;
    bench.setPackages("1.0.1", "1.0.2");
    // apt-cache waits at a gate, a named pipe, until the test lets it go.
    const QString slow = bench.root.filePath("slow");
    QVERIFY(QDir().mkpath(slow));
    const QString gate = slow + "/gate";
    QCOMPARE(mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    QFile script(slow + "/apt-cache");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ntouch \"" + slow.toUtf8() + "/waiting\"\nread -r line < \"" +
                 gate.toUtf8() + "\"\nexec \"" + STANDINS.toUtf8() + "/apt-cache\" \"$@\"\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    qputenv("PATH", (slow + ':' + qEnvironmentVariable("PATH")).toUtf8());

    bench.start();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(slow + "/waiting"), 20000);
    QVERIFY(bench.configure(7, QByteArray::fromHex("01")));
    QCOMPARE(bench.settingsReply().value("pushToRecognize"), QJsonValue(false));
    QVERIFY(!bench.statuses().contains(2));

    // Both apt-cache queries pass the gate.
    QFile release(gate);
    QVERIFY(release.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    release.write("go\ngo\n");
    QTRY_VERIFY_WITH_TIMEOUT(bench.statuses().contains(2), 20000);
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.0.1|1.0.2"));
}

void TestSightRelayService::updateCheck_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("versions");
    QTest::addColumn<QStringList>("scripts");

    const QStringList syncOnly{"sync_packages"};
    QTest::newRow("1.0.10 is newer than 1.0.9")
        << "1.0.9"
        << "1.0.10" << false << 2 << QByteArray("1.0.9|1.0.10") << syncOnly;
    QTest::newRow("older candidate, pinned")
        << "1.0.10"
        << "1.0.9" << false << 1 << QByteArray("1.0.10|") << syncOnly;
    QTest::newRow("release candidate before the release")
        << "2.0~rc1"
        << "2.0" << false << 2 << QByteArray("2.0~rc1|2.0") << syncOnly;
    QTest::newRow("epoch outweighs the upstream version")
        << "1:1.0"
        << "2.0" << false << 1 << QByteArray("1:1.0|") << syncOnly;
    QTest::newRow("every character a version may hold")
        << "1:2~Bt-1"
        << "1:2+b-1" << false << 2 << QByteArray("1:2~Bt-1|1:2+b-1") << syncOnly;
    QTest::newRow("newer, manual")
        << "1.0.1"
        << "1.0.2" << false << 2 << QByteArray("1.0.1|1.0.2") << syncOnly;
    QTest::newRow("candidate with +")
        << "1.1"
        << "1.2+b1" << false << 2 << QByteArray("1.1|1.2+b1") << syncOnly;
    QTest::newRow("installed with + is read")
        << "1.1+b1"
        << "1.0" << false << 1 << QByteArray("1.1+b1|") << syncOnly;
    QTest::newRow("not installed")
        << QString() << "1.0.2" << false << 2 << QByteArray("|1.0.2") << syncOnly;
    QTest::newRow("same version") << "1.0.2"
                                  << "1.0.2" << false << 1 << QByteArray("1.0.2|") << syncOnly;
    QTest::newRow("newer, automatic") << "1.0.1"
                                      << "1.0.2" << true << 3 << QByteArray("1.0.1|")
                                      << QStringList{"sync_packages", "update_recognition_module"};
}

void TestSightRelayService::updateCheck()
{
    QFETCH(QString, installed);
    QFETCH(QString, candidate);
    QFETCH(bool, automatic);
    QFETCH(int, status);
    QFETCH(QByteArray, versions);
    QFETCH(QStringList, scripts);
    RelayBench bench;
    bench.setPackages(installed, candidate);
    // Stored before start(), so the service already finds the choice when its first check runs.
    VServerSettings().setInstallUpdatesAutomatically(automatic);
    // The installation must not end this test's process.
    bench.setExitCode("update_recognition_module", 1);
    bench.start();
    // Subscribed before the check is awaited, so that the text about the update is received.
    QVERIFY(bench.central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));

    // The whole list is compared, so an installation started without consent would fail the manual
    // rows.
    QTRY_COMPARE_WITH_TIMEOUT(bench.scriptRuns(), scripts, 20000);
    // Without an update to report, the check ends once the sync is done.
    QTRY_VERIFY_WITH_TIMEOUT(bench.statuses().contains(status), 20000);
    // In the automatic row the installation may be at any stage by now, so the characteristic has
    // no settled value to compare.
    if (!automatic)
        QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), versions);
    if (status == 2)
        QVERIFY(collectTexts(bench.central)
                    .contains("\\\\vfaster phrase recognition and clearer braille output"));
    if (automatic) {
        // The stand-in installation fails, which is reported after the start.
        QTRY_COMPARE_WITH_TIMEOUT(bench.statuses().last(), 4, 20000);
        // The wait for the row's status has already shown that 3 is in the list, so indexOf(3) is
        // not -1 and the comparison really proves the order.
        QVERIFY(bench.statuses().indexOf(3) < bench.statuses().indexOf(4));
    }
}

void TestSightRelayService::failedSyncIsRetried()
{
    RelayBench bench;
    // Any exit code but 0 counts as a failure; it has to be set before start(), which triggers the
    // first sync.
    bench.setExitCode("sync_packages", 3);
    QTest::ignoreMessage(QtDebugMsg, "Starting repository update...");
    QTest::ignoreMessage(QtDebugMsg, "Failed to update repository");
    bench.start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.scriptRuns(), QStringList{"sync_packages"}, 20000);
    // A run is listed while the script is still at work, and the retry is set up only after it has
    // failed, so the two are awaited separately.
    QTRY_VERIFY_WITH_TIMEOUT(bench.relay->retryPending(), 20000);
    // Firing the retry timer stands for the ten seconds of waiting.
    QTest::ignoreMessage(QtDebugMsg, "Starting repository update...");
    bench.relay->fireRetry();
    QTRY_COMPARE_WITH_TIMEOUT(bench.scriptRuns().size(), 2, 20000);
}

void TestSightRelayService::failedInstallationReportsStatus4()
{
    RelayBench bench;
    bench.setPackages("1.0.1", "1.0.2");
    bench.setExitCode("update_recognition_module", 2);
    bench.start();
    // The installation is requested only once the service has reported the update as available.
    QTRY_VERIFY_WITH_TIMEOUT(bench.statuses().contains(2), 20000);
    QTest::ignoreMessage(QtDebugMsg, "Install update");
    QTest::ignoreMessage(QtDebugMsg, "Update failed");
    // Byte 4 of the configuration asks for the installation.
    QVERIFY(bench.configure(4, QByteArray::fromHex("01")));
    // Status 3 must be there as soon as the write returns, while the script still has to fail;
    // status 4 then comes later and is awaited.
    QCOMPARE(int(uchar(bench.telemetry().at(10))), 3);
    QTRY_COMPARE_WITH_TIMEOUT(int(uchar(bench.telemetry().at(10))), 4, 20000);
    // After the failure the candidate is no longer on offer, so nothing follows the bar.
    QCOMPARE(bench.central.read(P::UPDATE_CHARACTERISTIC_UUID), QByteArray("1.0.1|"));
}

QTEST_GUILESS_MAIN(TestSightRelayService)
#include "tst_sightrelay.moc"

#include "process_wait.h"
#include "pulse_audio_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>
#include <QThread>
#include <csignal>
#include <memory>

namespace
{
constexpr int SILENCE_BYTES = PulseAudioServer::SAMPLE_RATE * int(sizeof(short));

// Whether the process has ended and waits to be reaped by its parent; read
// from /proc, so that no event loop lets QProcess learn of it first.
bool isZombie(qint64 processId)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int afterName = line.lastIndexOf(')');
    return afterName >= 0 && line.mid(afterName + 2, 1) == "Z";
}
} // namespace

// The test server itself: what the tests that use it rely on when PulseAudio
// misbehaves.
class TestPulseAudioServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void monitorRecordingGetsAnotherClientsSamples();
    void serverEndedFromOutsideIsReported_data();
    void serverEndedFromOutsideIsReported();

private:
    std::unique_ptr<PulseAudioServer> server;
};

void TestPulseAudioServer::initTestCase()
{
    server = std::make_unique<PulseAudioServer>();
    QVERIFY2(server->error().isEmpty(), qPrintable(server->error()));
}

void TestPulseAudioServer::monitorRecordingGetsAnotherClientsSamples()
{
    QVERIFY2(server->addSink(QStringLiteral("speaker")), qPrintable(server->error()));
    SinkRecording recording(QStringLiteral("speaker"));
    QVERIFY2(recording.error().isEmpty(), qPrintable(recording.error()));

    const QVector<short> samples = distinctSamples(8000, 3);
    QProcess player;
    player.start(QStringLiteral("pacat"),
                 {QStringLiteral("--raw"), QStringLiteral("--device=speaker"),
                  QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                  QStringLiteral("--rate=16000")});
    QVERIFY(player.waitForStarted(PROCESS_WAIT_MS));
    // The server rewinds the sink when a stream starts, and the monitor
    // misses what it rewound: the samples follow a second of silence.
    player.write(QByteArray(SILENCE_BYTES, '\0'));
    player.write(reinterpret_cast<const char*>(samples.constData()),
                 samples.size() * int(sizeof(short)));
    player.closeWriteChannel();
    QVERIFY(player.waitForFinished(PROCESS_WAIT_MS));
    QCOMPARE(player.exitCode(), 0);
    QVERIFY(recording.waitFor(samples));

    // A server that hands the player's shared memory on to the recorder
    // takes a path of PulseAudio that now and then aborts the server when
    // the playing stream ends.
    QVERIFY2(!server->log().contains(QStringLiteral("non-registered memfd")),
             qPrintable(server->log()));
    QVERIFY2(server->removeSinks(), qPrintable(server->error()));
}

void TestPulseAudioServer::serverEndedFromOutsideIsReported_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("reported");
    QTest::newRow("killed") << SIGKILL << QStringLiteral("pulseaudio ended by signal 9");
    QTest::newRow("terminated") << SIGTERM << QStringLiteral("pulseaudio ended with status 0");
}

// A server that ends while a test waits on something else is a zombie that
// QProcess has not reaped yet; the next call must still say that the server
// ended, not merely that it refuses connections.
void TestPulseAudioServer::serverEndedFromOutsideIsReported()
{
    QFETCH(int, signal);
    QFETCH(QString, reported);
    const qint64 processId = server->processId();
    QVERIFY(processId > 0);
    QCOMPARE(::kill(pid_t(processId), signal), 0);
    const QDeadlineTimer deadline(PROCESS_WAIT_MS);
    while (!isZombie(processId) && !deadline.hasExpired())
        QThread::msleep(20);
    QVERIFY(isZombie(processId));

    QVERIFY(!server->addSink(QStringLiteral("speaker")));
    QVERIFY2(server->error().contains(reported), qPrintable(server->error()));
    QVERIFY2(server->start(), qPrintable(server->error()));
}

QTEST_GUILESS_MAIN(TestPulseAudioServer)
#include "tst_pulse_audio_server.moc"

/*
 * Plays the node's sound through a PulseAudio test server and checks it from three sides: which
 * stream plays on which sink, what the speaker round logs, and which samples a sink recording
 * picks up. The tests share one server but no sinks or node: the default sink is made before each
 * test and the sinks are removed after it. A test starts its node, changes the sinks, and then
 * triggers the round by hand. The logged messages are compared as whole lists, so an extra or
 * reworded message fails a test.
 */
#include "audio/v_audio_device.h"
#include "message_log.h"
#include "pulse_audio_server.h"
#include "test_node.h"

#include <QTest>
#include <memory>

using P = VHalvexPeripheral;

namespace
{
// The checks look streams up on the server by these names, so they have to match what the node
// calls its streams.
const QString MAIN_STREAM = QStringLiteral("Quorrel speaker");
const QString BLUETOOTH_STREAM = QStringLiteral("Bluetooth speaker");

// The test node, with the speaker round's clock in the test's hand.
class AudioNode : public TestNode
{
public:
    using TestNode::TestNode;
    // Fires the timer's signal by name, without waiting for the interval. In the timer's own
    // thread the connected slots run before this returns, so the tests can check the round's log
    // and streams right after it.
    void tickSpeakersClock() { QMetaObject::invokeMethod(speakersTimer, "timeout"); }
    bool speakersClockRuns() const { return speakersTimer->isActive(); }
    VAudioDevice& audio() const { return *audioDevice; }
};

// Members are built in this order and destroyed in reverse, so the radio exists before the node
// with its peripheral and outlives both the node and the central.
struct AudioNodeBench {
    VMemoryRadio radio;
    AudioNode node{new TestPeripheral};
    VMemoryCentral central;

    bool connectHalvex()
    {
        return central.connectTo(radio.peripheral()) &&
               central.subscribe(P::TELEMETRY_CHARACTERISTIC_UUID);
    }
};

// The address appears in two spellings: 11:22:33:44:55:66 stays as it is in device.string but ends
// the path as dev_11_22_33_44_55_66. The replacement works on a copy because it changes the string
// in place. The description is the name the round logs.
PulseAudioServer::Properties speaker(const QString& address, const QString& description)
{
    return {{"bluez.path", "/org/bluez/hci0/dev_" + QString(address).replace(':', '_')},
            {"device.string", address},
            {"device.description", description}};
}
} // namespace

// The node controller's sound on a real server: the main stream from start,
// the Bluetooth speakers that the five-second round follows, and a server
// that goes away and comes back.
class TestNodeAudio : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startPlaysTheMainStream();
    void speakerRoundFollowsTheBluetoothSinks();
    void speakerRoundMovesToTheNextSpeaker();
    void serverRestartDoesNotLeaveTheNodeMute();

private:
    bool addFallback() { return server->addSink("fallback") && server->setDefaultSink("fallback"); }

    std::unique_ptr<PulseAudioServer> server;
};

void TestNodeAudio::initTestCase()
{
    server = std::make_unique<PulseAudioServer>();
    QVERIFY2(server->error().isEmpty(), qPrintable(server->error()));
}

void TestNodeAudio::init()
{
    QVERIFY2(addFallback(), qPrintable(server->error()));
}

void TestNodeAudio::cleanup()
{
    // A sink left behind would still be there for the next test, whose rounds expect only the
    // sinks it adds itself.
    QVERIFY2(server->removeSinks(), qPrintable(server->error()));
}

void TestNodeAudio::startPlaysTheMainStream()
{
    // The recording is opened before anything is played, so that it is already listening when the
    // samples arrive.
    SinkRecording fallback("fallback");
    QVERIFY2(fallback.error().isEmpty(), qPrintable(fallback.error()));
    AudioNodeBench bench;
    bench.node.start(false);
    QVERIFY(server->plays(MAIN_STREAM, "fallback"));
    QVERIFY(bench.node.speakersClockRuns());

    const QVector<short> samples = distinctSamples(4000, 11);
    // The length counts samples, not bytes: 4000 here.
    bench.node.playSound(samples.constData(), uint(samples.size()));
    QVERIFY(fallback.waitFor(samples));
}

void TestNodeAudio::speakerRoundFollowsTheBluetoothSinks()
{
    AudioNodeBench bench;
    bench.node.start(false);
    {
        MessageLog log;
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList());
    }

    QVERIFY(server->addSink("flip", speaker("11:22:33:44:55:66", "JBL Flip")));
    {
        MessageLog log;
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList{"New bluetooth sink found: JBL Flip"});
    }
    QVERIFY(server->plays(BLUETOOTH_STREAM, "flip"));
    QCOMPARE(bench.node.audio().bluetoothSinkName(), QStringLiteral("JBL Flip"));

    SinkRecording flip("flip");
    QVERIFY2(flip.error().isEmpty(), qPrintable(flip.error()));
    const QVector<short> samples = distinctSamples(4000, 12);
    bench.node.playSound(samples.constData(), uint(samples.size()));
    QVERIFY(flip.waitFor(samples));

    {
        // The sink has not changed since the last round, so the node must recognise it instead of
        // announcing it as new again.
        MessageLog log;
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList{"Current bluetooth sink still exists: JBL Flip"});
    }

    // The speaker goes, and its stream with it: the server does not move it
    // to the default sink, where the main stream plays already.
    QVERIFY(server->removeSink("flip"));
    // The node learns of the lost stream while events are processed, hence the polling. A round
    // ticked earlier could still find the old stream.
    QTRY_VERIFY_WITH_TIMEOUT(!bench.node.audio().hasBluetoothStream(), 30000);
    {
        MessageLog log;
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList());
    }
    QVERIFY(!server->plays(BLUETOOTH_STREAM, "fallback"));
    QVERIFY(server->plays(MAIN_STREAM, "fallback"));
}

void TestNodeAudio::speakerRoundMovesToTheNextSpeaker()
{
    QVERIFY(server->addSink("flip", speaker("11:22:33:44:55:66", "JBL Flip")));
    // Both speakers are present from the start, yet the round is expected to take only the first
    // and turn to Boom once flip is gone.
    QVERIFY(server->addSink("boom", speaker("22:33:44:55:66:77", "Boom")));
    AudioNodeBench bench;
    bench.node.start(false);
    bench.node.tickSpeakersClock();
    QVERIFY(server->plays(BLUETOOTH_STREAM, "flip"));

    QVERIFY(server->removeSink("flip"));
    QTRY_VERIFY_WITH_TIMEOUT(!bench.node.audio().hasBluetoothStream(), 30000);
    {
        MessageLog log;
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList{"New bluetooth sink found: Boom"});
    }
    QVERIFY(server->plays(BLUETOOTH_STREAM, "boom"));
}

void TestNodeAudio::serverRestartDoesNotLeaveTheNodeMute()
{
    QVERIFY(server->addSink("flip", speaker("11:22:33:44:55:66", "JBL Flip")));
    AudioNodeBench bench;
    bench.node.start(true);
    bench.node.tickSpeakersClock();
    bench.node.startSecondAudioStream(true);
    // Three streams: the main one, the Bluetooth one from the round, and the second audio stream
    // just started.
    QCOMPARE(server->sinkInputs().size(), 3);
    QVERIFY(bench.connectHalvex());

    QVERIFY(server->kill());
    QTRY_VERIFY_WITH_TIMEOUT(
        !bench.node.audio().hasPlaybackStream() && !bench.node.audio().hasBluetoothStream(), 30000);

    // Without its sound server the node still serves its central, and its
    // speaker round neither hangs nor finds anything.
    bench.node.hooks.clear();
    // This covers one message and also fails the test if the message never comes.
    QTest::ignoreMessage(QtDebugMsg, "Alarm requested");
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, hex("01")));
    QCOMPARE(bench.node.hooks, QStringList{"alarm"});
    const short beep[] = {1000, -1000, 1000, -1000};
    // With no stream to play on, both calls only have to return; the beep is not expected
    // anywhere.
    bench.node.playSound(beep, 4);
    bench.node.stopSound();
    {
        MessageLog log;
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList());
    }
    QVERIFY(!bench.node.audio().hasPlaybackStream());

    // The sinks went with the killed server, so the default sink and the speaker have to be added
    // again.
    QVERIFY2(server->start() && addFallback(), qPrintable(server->error()));
    QVERIFY(server->addSink("flip", speaker("11:22:33:44:55:66", "JBL Flip")));
    SinkRecording fallback("fallback");
    QVERIFY2(fallback.error().isEmpty(), qPrintable(fallback.error()));
    {
        MessageLog log;
        // After this single round both streams must be back, though the log names only the
        // Bluetooth sink.
        bench.node.tickSpeakersClock();
        QCOMPARE(log.messages, QStringList{"New bluetooth sink found: JBL Flip"});
    }
    QVERIFY(server->plays(MAIN_STREAM, "fallback"));
    QVERIFY(server->plays(BLUETOOTH_STREAM, "flip"));
    const QVector<short> samples = distinctSamples(4000, 13);
    bench.node.playSound(samples.constData(), uint(samples.size()));
    QVERIFY(fallback.waitFor(samples));
    QVERIFY(bench.central.write(P::CONFIGURATION_CHARACTERISTIC_UUID, hex("01")));
    // The hooks were last cleared before the first alarm, so two entries show that the central's
    // connection lasted through the server's absence and return.
    QCOMPARE(bench.node.hooks, (QStringList{"alarm", "alarm"}));
}

QTEST_GUILESS_MAIN(TestNodeAudio)
#include "tst_node_audio.moc"

#include "audio/v_audio_device.h"
#include "pulse_audio_server.h"
#include "stream_capture.h"

#include <QTest>
#include <iostream>
#include <memory>

namespace
{
// The data tables store these as int, and the tests cast them back with Stream(...).
enum Stream { Main, Bluetooth, Second };

// The first two are matched against a sink's alsa.card_name, the third against its
// device.description; addDeviceSinks sets the properties accordingly.
const QString HEADPHONES = QStringLiteral("bcm2835 Headphones");
const QString CODEC = QStringLiteral("USB audio CODEC");
const QString SPEAKER = QStringLiteral("JBL Flip");

// The name under which the server lists each stream. It has to equal the text the device gives the
// stream, since the tests find streams by it.
QString streamName(Stream stream)
{
    // There is no default branch, so a compiler can warn when a new enumerator is left out; the
    // return below serves values outside the enum.
    switch (stream) {
    case Main:
        return QStringLiteral("Quorrel speaker");
    case Bluetooth:
        return QStringLiteral("Bluetooth speaker");
    case Second:
        return QStringLiteral("Second speaker");
    }
    return {};
}

// The main stream's output is fixed when the device is made; the others are
// named when they start.
bool start(VAudioDevice& device, Stream stream, const QString& name)
{
    switch (stream) {
    case Main:
        return device.startPlaybackStream();
    case Bluetooth:
        return device.startBluetoothStream(name);
    case Second:
        return device.startSecondPlaybackStream(name);
    }
    return false;
}

// Returns before the stream is gone. Callers that start the stream again first poll the server
// until it no longer lists it.
void stop(VAudioDevice& device, Stream stream)
{
    switch (stream) {
    case Main:
        device.stopPlaybackStream();
        break;
    case Bluetooth:
        device.stopBluetoothStream();
        break;
    case Second:
        device.stopSecondPlaybackStream();
        break;
    }
}

// The length passed is the number of samples, not of bytes.
void play(VAudioDevice& device, const QVector<short>& samples)
{
    device.playSound(samples.constData(), uint(samples.size()));
}

// Whether any part of the samples was played: a sink that leaves idle loses
// its first few milliseconds, so a block played then is never found whole.
bool playedAnyOf(SinkRecording& recording, const QVector<short>& samples)
{
    constexpr int PART = 400;
    for (int at = 0; at + PART <= samples.size(); at += PART) {
        if (recording.contains(samples.mid(at, PART)))
            return true;
    }
    return false;
}

// The node name comes back as the client name in the server's list, where
// streamsPlayOnTheSinksTheyName checks it. The main output has to be given here because
// startPlaybackStream takes no name.
std::unique_ptr<VAudioDevice> makeDevice(const QString& mainOutput = HEADPHONES)
{
    return std::make_unique<VAudioDevice>("test-node", 512, mainOutput, 16000);
}
} // namespace

class TestAudioDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void streamsPlayOnTheSinksTheyName_data();
    void streamsPlayOnTheSinksTheyName();
    void everyBlockReachesEveryRunningStream_data();
    void everyBlockReachesEveryRunningStream();
    void startTwiceThenStop_data();
    void startTwiceThenStop();
    void stopWithoutStream();
    void stopSoundLeavesNothingPlaying();
    void streamsStayOnTheirSinks_data();
    void streamsStayOnTheirSinks();
    void streamEndsWithItsSink();

    void soundWithoutStreamIsDropped();
    void serverAbsentAtStart();
    void serverKilledWhileThreeStreamsRun();

private:
    bool addDeviceSinks();
    // The three streams of a smart cane, on the headphones, the speaker and
    // the codec.
    bool startAll(VAudioDevice& device);

    // Created in initTestCase and kept for all tests. kill and start act on this same object, so a
    // test that takes the server down brings it back for the next one.
    std::unique_ptr<PulseAudioServer> server;
};

void TestAudioDevice::initTestCase()
{
    server = std::make_unique<PulseAudioServer>();
    QVERIFY2(server->error().isEmpty(), qPrintable(server->error()));
}

// Runs before each data row too, so no row sees sinks or streams left by the one before.
void TestAudioDevice::init()
{
    QVERIFY2(addDeviceSinks(), qPrintable(server->error()));
}

void TestAudioDevice::cleanup()
{
    QVERIFY2(server->unloadModules() && server->removeSinks(), qPrintable(server->error()));
}

// Stops at the first call that fails, and the caller then reports server->error(). The headphones
// have a description that differs from their card name, so finding them by HEADPHONES proves the
// card name was used; "living" is given no card name and can be found by its description.
bool TestAudioDevice::addDeviceSinks()
{
    // The fallback comes first, so that it is the server's default sink
    // whatever the server would choose.
    return server->addSink("fallback", {{"device.description", "Fallback"}}) &&
           server->setDefaultSink("fallback") &&
           server->addSink("headphones", {{"alsa.card_name", HEADPHONES},
                                          {"device.description", "Built-in Audio Stereo"}}) &&
           server->addSink("codec", {{"alsa.card_name", CODEC}}) &&
           server->addSink("living", {{"device.description", "Living room"}}) &&
           server->addSink("speaker", {{"bluez.path", "/org/bluez/hci0/dev_11_22_33_44_55_66"},
                                       {"device.string", "11:22:33:44:55:66"},
                                       {"device.description", SPEAKER}});
}

// True when all three start; the first refusal leaves the later ones unstarted. The main stream
// goes wherever the device was told at construction, the headphones for a plain makeDevice().
bool TestAudioDevice::startAll(VAudioDevice& device)
{
    return device.startPlaybackStream() && device.startBluetoothStream(SPEAKER) &&
           device.startSecondPlaybackStream(CODEC);
}

void TestAudioDevice::streamsPlayOnTheSinksTheyName_data()
{
    QTest::addColumn<int>("stream");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sink");
    QTest::addColumn<QString>("started");
    QTest::addColumn<bool>("notFound");

    const QString mainStarted = QStringLiteral("Starting playback stream...\n");
    QTest::newRow("main on its card")
        << int(Main) << HEADPHONES << "headphones" << mainStarted << false;
    QTest::newRow("main on a sink without card name, by its description")
        << int(Main) << "Living room"
        << "living" << mainStarted << false;
    // "bcm2835 HDMI" shares its first word with the headphones' card name, yet the stream is
    // expected on the fallback: a partial match does not count.
    QTest::newRow("main on a missing card plays on the default sink")
        << int(Main) << "bcm2835 HDMI"
        << "fallback" << mainStarted << true;
    QTest::newRow("main without a card name plays on the default sink")
        << int(Main) << QString() << "fallback" << mainStarted << true;
    QTest::newRow("Bluetooth speaker by its description") << int(Bluetooth) << SPEAKER << "speaker"
                                                          << "Starting bluetooth stream...\n"
                                                          << false;
    // A missing sink is no failure: the start still succeeds, plays on the default sink and writes
    // the warning.
    QTest::newRow("Bluetooth speaker that is gone") << int(Bluetooth) << "Gone speaker"
                                                    << "fallback"
                                                    << "Starting bluetooth stream...\n"
                                                    << true;
    QTest::newRow("second output on its card") << int(Second) << CODEC << "codec"
                                               << "Starting second stream...\n"
                                               << false;
}

void TestAudioDevice::streamsPlayOnTheSinksTheyName()
{
    QFETCH(int, stream);
    QFETCH(QString, name);
    QFETCH(QString, sink);
    QFETCH(QString, started);
    QFETCH(bool, notFound);

    // The main stream's name has to go in at construction; start ignores it for that stream. The
    // captures begin after this line, so text written while the device is made stays out of the
    // exact comparisons.
    auto device = makeDevice(stream == Main ? name : HEADPHONES);
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    QVERIFY(start(*device, Stream(stream), name));
    QCOMPARE(out.text(), started);
    QCOMPARE(err.text(),
             notFound ? QStringLiteral("Required speakers audio card was not found!\n") : "");

    const QList<PulseAudioServer::SinkInput> inputs = server->sinkInputs();
    // Has to hold before inputs[0] is read; QCOMPARE leaves the test when it fails.
    QCOMPARE(inputs.size(), 1);
    QCOMPARE(inputs[0].streamName, streamName(Stream(stream)));
    QCOMPARE(inputs[0].sinkName, sink);
    QCOMPARE(inputs[0].clientName, QStringLiteral("test-node"));
    // The device keeps the name it was asked for, not that of the sink found: in the "Gone
    // speaker" row the stream plays on "fallback" and this still returns "Gone speaker". For the
    // other streams it stays empty.
    QCOMPARE(device->bluetoothSinkName(), stream == Bluetooth ? name : QString());
}

void TestAudioDevice::everyBlockReachesEveryRunningStream_data()
{
    // The main stream is not among the stopped ones; it runs throughout on the headphones and has
    // to receive all three blocks.
    QTest::addColumn<int>("stopped");
    QTest::addColumn<QString>("stoppedSink");
    QTest::addColumn<QString>("otherSink");

    QTest::newRow("Bluetooth stream stops") << int(Bluetooth) << "speaker"
                                            << "codec";
    QTest::newRow("second stream stops") << int(Second) << "codec"
                                         << "speaker";
}

void TestAudioDevice::everyBlockReachesEveryRunningStream()
{
    QFETCH(int, stopped);
    QFETCH(QString, stoppedSink);
    QFETCH(QString, otherSink);

    SinkRecording mainSink("headphones");
    SinkRecording stoppedOutput(stoppedSink);
    SinkRecording otherOutput(otherSink);
    for (const SinkRecording* recording : {&mainSink, &stoppedOutput, &otherOutput})
        QVERIFY2(recording->error().isEmpty(), qPrintable(recording->error()));
    auto device = makeDevice();
    QVERIFY(startAll(*device));

    const QVector<short> first = distinctSamples(4000, 1);
    play(*device, first);
    QVERIFY(mainSink.waitFor(first));
    QVERIFY(stoppedOutput.waitFor(first));
    QVERIFY(otherOutput.waitFor(first));

    // Queued while the stop waits for the server's confirmation: the stopped
    // output no longer takes it.
    stop(*device, Stream(stopped));
    const QVector<short> whileStopping = distinctSamples(4000, 2);
    play(*device, whileStopping);
    QVERIFY(mainSink.waitFor(whileStopping));
    QVERIFY(otherOutput.waitFor(whileStopping));
    QTRY_VERIFY_WITH_TIMEOUT(!server->plays(streamName(Stream(stopped)), stoppedSink), 30000);

    // Started again, it plays what comes next and nothing from before.
    QVERIFY(start(*device, Stream(stopped), stopped == Bluetooth ? SPEAKER : CODEC));
    const QVector<short> afterRestart = distinctSamples(4000, 3);
    play(*device, afterRestart);
    QVERIFY(stoppedOutput.waitFor(afterRestart));
    QVERIFY(!playedAnyOf(stoppedOutput, whileStopping));
    QVERIFY(mainSink.waitFor(afterRestart));
}

void TestAudioDevice::startTwiceThenStop_data()
{
    QTest::addColumn<int>("stream");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sink");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("stopping");

    // The main and Bluetooth streams refuse a second start silently, hence the empty text; the
    // second stream says why.
    QTest::newRow("main") << int(Main) << HEADPHONES << "headphones" << QString()
                          << "Stopping playback stream...\n";
    QTest::newRow("Bluetooth") << int(Bluetooth) << SPEAKER << "speaker" << QString()
                               << "Stopping bluetooth stream...\n";
    QTest::newRow("second") << int(Second) << CODEC << "codec"
                            << "Second stream is already started.\n"
                            << "Stopping second stream...\n";
}

void TestAudioDevice::startTwiceThenStop()
{
    QFETCH(int, stream);
    QFETCH(QString, name);
    QFETCH(QString, sink);
    QFETCH(QString, refusal);
    QFETCH(QString, stopping);

    auto device = makeDevice();
    QVERIFY(start(*device, Stream(stream), name));
    {
        StreamCapture err(std::cerr);
        QVERIFY(!start(*device, Stream(stream), name));
        QCOMPARE(err.text(), refusal);
    }
    // The refused start has neither added another stream nor ended the running one.
    QCOMPARE(server->sinkInputs().size(), 1);
    {
        StreamCapture out(std::cout);
        stop(*device, Stream(stream));
        QCOMPARE(out.text(), stopping);
    }
    // The server lists the stream until the confirmation of the stop has
    // released it; then it can start again.
    QTRY_VERIFY_WITH_TIMEOUT(server->sinkInputs().isEmpty(), 30000);
    QCOMPARE(device->bluetoothSinkName(), QString());
    QVERIFY(start(*device, Stream(stream), name));
    QVERIFY(server->plays(streamName(Stream(stream)), sink));
}

void TestAudioDevice::stopWithoutStream()
{
    auto device = makeDevice();
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    device->stopPlaybackStream();
    device->stopBluetoothStream();
    device->stopSecondPlaybackStream();
    // Stopping a stream that does not run is harmless for all three, but reported differently: the
    // first two announce the stop as usual, the second stream writes a message to the error output
    // instead.
    QCOMPARE(out.text(),
             QStringLiteral("Stopping playback stream...\nStopping bluetooth stream...\n"));
    QCOMPARE(err.text(), QStringLiteral("Second stream is already stopped.\n"));
}

void TestAudioDevice::stopSoundLeavesNothingPlaying()
{
    SinkRecording playing("headphones");
    QVERIFY2(playing.error().isEmpty(), qPrintable(playing.error()));
    auto device = makeDevice();
    QVERIFY(device->startPlaybackStream());
    // Ten seconds: the server holds the next part of it while the sink plays.
    const QVector<short> sound = distinctSamples(10 * PulseAudioServer::SAMPLE_RATE, 7);
    play(*device, sound);
    QVERIFY(playing.waitFor(sound.mid(0, 1000)));

    // The sink stands still, so that what the server still holds of the sound
    // stays there while the sound is stopped.
    QVERIFY2(server->suspendSink("headphones", true), qPrintable(server->error()));
    device->stopSound();
    SinkRecording afterStop("headphones", true);
    QVERIFY2(afterStop.error().isEmpty(), qPrintable(afterStop.error()));
    QTRY_COMPARE_WITH_TIMEOUT(server->recorders("headphones.monitor"), 2, 30000);
    const QVector<short> next = distinctSamples(4000, 8);
    play(*device, next);
    QVERIFY2(server->suspendSink("headphones", false), qPrintable(server->error()));

    QVERIFY(afterStop.waitFor(next));
    QVERIFY(afterStop.silentBefore(next));
}

void TestAudioDevice::streamsStayOnTheirSinks_data()
{
    QTest::addColumn<QString>("mainOutput");
    QTest::addColumn<QString>("mainSink");
    QTest::newRow("main on its card") << HEADPHONES << "headphones";
    // As on the recognition module.
    QTest::newRow("main on the default sink") << QString() << "fallback";
}

void TestAudioDevice::streamsStayOnTheirSinks()
{
    QFETCH(QString, mainOutput);
    QFETCH(QString, mainSink);
    // The policy modules of Debian's configuration, which the node's sound
    // server loads, and the one that moves every stream to a sink that
    // appears.
    for (const char* module : {"module-stream-restore", "module-intended-roles",
                               "module-default-device-restore", "module-always-sink"})
        QVERIFY2(server->loadModule(module), qPrintable(server->error()));
    QVERIFY2(server->loadModule("module-switch-on-connect", {"ignore_virtual=no"}),
             qPrintable(server->error()));
    auto device = makeDevice(mainOutput);
    {
        StreamCapture err(std::cerr);
        QVERIFY(startAll(*device));
    }
    // Started again after the others, so that what the server remembers of
    // this client's streams could choose its sink.
    device->stopPlaybackStream();
    QTRY_VERIFY_WITH_TIMEOUT(!device->hasPlaybackStream(), 30000);
    {
        StreamCapture err(std::cerr);
        QVERIFY(device->startPlaybackStream());
    }

    // A second speaker connects, and becomes the default.
    QVERIFY2(server->addSink("speaker2", {{"bluez.path", "/org/bluez/hci0/dev_66_55_44_33_22_11"},
                                          {"device.string", "66:55:44:33:22:11"},
                                          {"device.description", "Second speaker"},
                                          {"device.intended_roles", "phone"}}),
             qPrintable(server->error()));
    QVERIFY2(server->setDefaultSink("speaker2"), qPrintable(server->error()));
    SinkRecording main(mainSink);
    SinkRecording speaker("speaker");
    SinkRecording codec("codec");
    for (const SinkRecording* recording : {&main, &speaker, &codec})
        QVERIFY2(recording->error().isEmpty(), qPrintable(recording->error()));
    const QVector<short> samples = distinctSamples(4000, 9);
    play(*device, samples);
    QVERIFY(main.waitFor(samples));
    QVERIFY(speaker.waitFor(samples));
    QVERIFY(codec.waitFor(samples));
    QVERIFY(server->plays(streamName(Main), mainSink));
    QVERIFY(server->plays(streamName(Bluetooth), "speaker"));
    QVERIFY(server->plays(streamName(Second), "codec"));
    QCOMPARE(server->sinkInputs().size(), 3);
}

void TestAudioDevice::streamEndsWithItsSink()
{
    auto device = makeDevice();
    QVERIFY(startAll(*device));
    QVERIFY2(server->removeSink("speaker"), qPrintable(server->error()));
    QTRY_VERIFY_WITH_TIMEOUT(!device->hasBluetoothStream(), 30000);
    QCOMPARE(device->bluetoothSinkName(), QString());
    QVERIFY(!server->plays(streamName(Bluetooth), "fallback"));
    QVERIFY(device->hasPlaybackStream());
}

void TestAudioDevice::soundWithoutStreamIsDropped()
{
    auto device = makeDevice();
    const QVector<short> stale = distinctSamples(4000, 10);
    {
        StreamCapture err(std::cerr);
        play(*device, stale);
        play(*device, stale);
        QCOMPARE(err.text(), QStringLiteral("No playback stream runs: sound dropped.\n"));
    }
    SinkRecording headphones("headphones");
    QVERIFY2(headphones.error().isEmpty(), qPrintable(headphones.error()));
    QVERIFY(device->startPlaybackStream());
    const QVector<short> fresh = distinctSamples(4000, 11);
    play(*device, fresh);
    QVERIFY(headphones.waitFor(fresh));
    QVERIFY(!playedAnyOf(headphones, stale));

    // Stopped, it drops again, and says so once more.
    device->stopPlaybackStream();
    QTRY_VERIFY_WITH_TIMEOUT(!device->hasPlaybackStream(), 30000);
    StreamCapture err(std::cerr);
    play(*device, stale);
    QCOMPARE(err.text(), QStringLiteral("No playback stream runs: sound dropped.\n"));
}

void TestAudioDevice::serverAbsentAtStart()
{
    QVERIFY(server->kill());
    std::unique_ptr<VAudioDevice> device;
    {
        StreamCapture err(std::cerr);
        device = makeDevice();
        QVERIFY2(err.text().startsWith("Connection failure: "), qPrintable(err.text()));
    }
    {
        StreamCapture err(std::cerr);
        QVERIFY(!device->startPlaybackStream());
        QVERIFY(!device->startBluetoothStream(SPEAKER));
        QVERIFY(!device->startSecondPlaybackStream(CODEC));
        QCOMPARE(err.text().count("Connection failure: "), 3);
    }
    const QVector<short> stale = distinctSamples(4000, 12);
    play(*device, stale);
    device->stopSound();
    device->stopPlaybackStream();
    device->stopBluetoothStream();
    QVERIFY(!device->hasPlaybackStream());
    QVERIFY(!device->hasBluetoothStream());
    QCOMPARE(device->bluetoothSinkName(), QString());

    // The server comes up later: the next start connects to it.
    QVERIFY2(server->start() && addDeviceSinks(), qPrintable(server->error()));
    SinkRecording headphones("headphones");
    QVERIFY2(headphones.error().isEmpty(), qPrintable(headphones.error()));
    QVERIFY(startAll(*device));
    QVERIFY(server->plays(streamName(Main), "headphones"));
    QVERIFY(server->plays(streamName(Bluetooth), "speaker"));
    QVERIFY(server->plays(streamName(Second), "codec"));
    const QVector<short> samples = distinctSamples(4000, 4);
    play(*device, samples);
    QVERIFY(headphones.waitFor(samples));
    QVERIFY(!playedAnyOf(headphones, stale));
}

void TestAudioDevice::serverKilledWhileThreeStreamsRun()
{
    // The loop's thread reports the lost connection, so the capture is in
    // place before that thread starts: the stream's buffer is no hand-over
    // between the threads.
    auto failure = std::make_unique<StreamCapture>(std::cerr);
    auto device = makeDevice();
    QVERIFY(startAll(*device));
    QVERIFY(server->kill());
    QTRY_VERIFY_WITH_TIMEOUT(!device->hasPlaybackStream() && !device->hasBluetoothStream(), 30000);
    QVERIFY2(failure->text().startsWith("Connection failure: "), qPrintable(failure->text()));
    failure.reset();
    QCOMPARE(device->bluetoothSinkName(), QString());
    // Queued while the server is away, the sound would play late when it is
    // back.
    const QVector<short> lost = distinctSamples(4000, 5);
    play(*device, lost);
    {
        StreamCapture err(std::cerr);
        QVERIFY(!device->startPlaybackStream());
        QVERIFY(err.text().contains("Connection failure: "));
    }

    QVERIFY2(server->start() && addDeviceSinks(), qPrintable(server->error()));
    SinkRecording headphones("headphones");
    SinkRecording codec("codec");
    QVERIFY2(headphones.error().isEmpty(), qPrintable(headphones.error()));
    QVERIFY2(codec.error().isEmpty(), qPrintable(codec.error()));
    // All three were released with the connection, the second stream too.
    QVERIFY(startAll(*device));
    const QVector<short> samples = distinctSamples(4000, 6);
    play(*device, samples);
    QVERIFY(headphones.waitFor(samples));
    QVERIFY(codec.waitFor(samples));
    QVERIFY(!playedAnyOf(headphones, lost));
}

// Creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestAudioDevice)
#include "tst_audio_device.moc"

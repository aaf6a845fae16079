/*
 * Starts one PulseAudio server for the whole run and compares the map that
 * VAudioManager::listSinks() fills with the sinks added to that server. A case adds its sinks
 * first, then creates a manager and lists; cleanup() removes the sinks after each case and each
 * data row, so that names can be used again. The table covers which property becomes the key,
 * another case shares one manager between threads, and the last takes the server away and brings
 * it back before it checks its results, since cleanup() still needs it.
 */
#include "audio/v_audio_manager.h"
#include "pulse_audio_server.h"

#include <QTest>
#include <memory>
#include <thread>

using Sinks = std::map<QString, QString>;
// The alias is needed: the comma in the map's template arguments would split the macro's argument.
// The declaration lets the map be a column of test data.
Q_DECLARE_METATYPE(Sinks)

namespace
{
using Properties = PulseAudioServer::Properties;

struct Sink {
    QString name;
    Properties properties;
};
using SinkList = QList<Sink>;

// Has both a card name and a description; the card name is expected to win as the key.
const Sink HEADPHONES{
    "headphones",
    {{"alsa.card_name", "bcm2835 Headphones"}, {"device.description", "Built-in Audio Stereo"}}};
const Sink CODEC{"codec", {{"alsa.card_name", "USB audio CODEC"}}};
const Sink LIVING_ROOM{"living", {{"device.description", "Living room"}}};
const Sink SPEAKER{"speaker",
                   {{"bluez.path", "/org/bluez/hci0/dev_11_22_33_44_55_66"},
                    {"device.string", "11:22:33:44:55:66"},
                    {"device.description", "JBL Flip"}}};
} // namespace
// Stands outside the unnamed namespace because the macro specialises a template of Qt's global
// scope.
Q_DECLARE_METATYPE(SinkList)

class TestAudioManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void listing_data();
    void listing();
    void concurrentCallsEachGetTheWholeList();
    void absentServer();

private:
    std::unique_ptr<PulseAudioServer> server;
};

void TestAudioManager::initTestCase()
{
    server = std::make_unique<PulseAudioServer>();
    // A failure here makes Qt Test skip the test functions, so they can rely on a running server.
    QVERIFY2(server->error().isEmpty(), qPrintable(server->error()));
}

void TestAudioManager::cleanup()
{
    QVERIFY2(server->removeSinks(), qPrintable(server->error()));
}

void TestAudioManager::listing_data()
{
    QTest::addColumn<SinkList>("sinks");
    QTest::addColumn<bool>("bluetoothOnly");
    QTest::addColumn<Sinks>("expected");

    const SinkList device{HEADPHONES, CODEC, LIVING_ROOM, SPEAKER};
    // Without the Bluetooth filter the key is the card name or description and the value is the
    // sink's name.
    QTest::newRow("every sink by card name, else description")
        << device << false
        << Sinks{{"bcm2835 Headphones", "headphones"},
                 {"USB audio CODEC", "codec"},
                 {"Living room", "living"},
                 {"JBL Flip", "speaker"}};
    // The same four sinks, of which just one has Bluetooth properties. The key is now its address,
    // and the value its description instead of its sink name.
    QTest::newRow("Bluetooth speakers by address")
        << device << true << Sinks{{"11:22:33:44:55:66", "JBL Flip"}};
    QTest::newRow("two speakers of one address keep the first")
        << SinkList{SPEAKER,
                    {"again",
                     {{"bluez.path", "/org/bluez/hci0/dev_11_22_33_44_55_66"},
                      {"device.string", "11:22:33:44:55:66"},
                      {"device.description", "Second profile"}}}}
        << true << Sinks{{"11:22:33:44:55:66", "JBL Flip"}};
    QTest::newRow("two cards of one name keep the first")
        << SinkList{CODEC, {"codec2", {{"alsa.card_name", "USB audio CODEC"}}}} << false
        << Sinks{{"USB audio CODEC", "codec"}};
    // The sink that qualifies is given no description here, so the expected value is a text that
    // comes from none of these properties.
    QTest::newRow("a Bluetooth sink needs both its path and its address")
        << SinkList{{"pathOnly",
                     {{"bluez.path", "/org/bluez/hci0/dev_01"}, {"device.description", "A"}}},
                    {"addressOnly",
                     {{"device.string", "01:02:03:04:05:06"}, {"device.description", "B"}}},
                    {"both",
                     {{"bluez.path", "/org/bluez/hci0/dev_02"},
                      {"device.string", "02:02:02:02:02:02"}}}}
        << true << Sinks{{"02:02:02:02:02:02", "Null Output"}};
    // An empty list still counts as a successful read, because listing() checks the return value
    // before the map.
    QTest::newRow("no sinks") << SinkList{} << true << Sinks{};
}

void TestAudioManager::listing()
{
    QFETCH(SinkList, sinks);
    QFETCH(bool, bluetoothOnly);
    QFETCH(Sinks, expected);

    // Sinks are added in row order, which decides what "the first" is in the rows with duplicates.
    for (const Sink& sink : sinks)
        QVERIFY2(server->addSink(sink.name, sink.properties), qPrintable(server->error()));
    VAudioManager manager("test-node");
    Sinks listed;
    QVERIFY(manager.listSinks(listed, bluetoothOnly));
    QCOMPARE(listed, expected);
}

void TestAudioManager::concurrentCallsEachGetTheWholeList()
{
    // The Bluetooth manager's scanning thread and the node's main thread ask
    // at the same time.
    QVERIFY(server->addSink(HEADPHONES.name, HEADPHONES.properties));
    QVERIFY(server->addSink(SPEAKER.name, SPEAKER.properties));
    const VAudioManager manager("test-node");
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 10;
    // One element per thread: no two threads write the same one, so the counting needs no lock.
    std::vector<int> complete(THREADS, 0);
    // Plain threads: their join is one that ThreadSanitizer sees, unlike
    // QThread::wait inside Qt.
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&manager, &complete, t] {
            // Threads 1, 3 and 5 ask for Bluetooth speakers, 0, 2 and 4 for the whole list, so
            // both kinds of call overlap.
            const bool bluetoothOnly = t % 2 == 1;
            const Sinks expected = bluetoothOnly ? Sinks{{"11:22:33:44:55:66", "JBL Flip"}}
                                                 : Sinks{{"bcm2835 Headphones", "headphones"},
                                                         {"JBL Flip", "speaker"}};
            for (int round = 0; round < ROUNDS; ++round) {
                Sinks listed;
                // Results are counted rather than verified here, as a failing QVERIFY would just
                // return from the lambda. One bad round leaves a thread at 9 instead of 10.
                if (manager.listSinks(listed, bluetoothOnly) && listed == expected)
                    ++complete[std::size_t(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    QCOMPARE(complete, std::vector<int>(THREADS, ROUNDS));
}

void TestAudioManager::absentServer()
{
    QVERIFY(server->kill());
    VAudioManager manager("test-node");
    Sinks listed;
    const bool read = manager.listSinks(listed, false);
    // Restarted before the checks below: a failing check leaves the function at once, and
    // cleanup() would then find no server.
    QVERIFY2(server->start(), qPrintable(server->error()));
    QVERIFY(!read);
    QCOMPARE(listed, Sinks{});
}

QTEST_GUILESS_MAIN(TestAudioManager)
#include "tst_audio_manager.moc"

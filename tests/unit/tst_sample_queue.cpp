#include "audio/v_sample_queue.h"

#include <QTest>
#include <numeric>

namespace
{
std::vector<short> counting(std::size_t count, short first = 1)
{
    std::vector<short> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}
} // namespace

// The step that feeds a playback stream: the server asks for a number of
// bytes, gets the front of the queue padded with silence, and the samples
// given are removed.
class TestSampleQueue : public QObject
{
    Q_OBJECT
private slots:
    void request_data();
    void request();
    void requestsInAnySizeKeepEverySampleInOrder_data();
    void requestsInAnySizeKeepEverySampleInOrder();
    void clearDropsEverything();
};

void TestSampleQueue::request_data()
{
    QTest::addColumn<int>("queued");
    QTest::addColumn<int>("requestBytes");
    QTest::addColumn<int>("samplesGiven");
    QTest::addColumn<int>("silence");
    QTest::addColumn<int>("left");

    QTest::newRow("shorter queue is padded") << 1000 << 2048 << 1000 << 24 << 0;
    QTest::newRow("exactly one request") << 1024 << 2048 << 1024 << 0 << 0;
    QTest::newRow("longer queue keeps the rest") << 3000 << 2048 << 1024 << 0 << 1976;
    QTest::newRow("empty queue plays silence") << 0 << 640 << 0 << 320 << 0;
    QTest::newRow("odd byte count rounds down") << 5000 << 2047 << 1023 << 0 << 3977;
}

void TestSampleQueue::request()
{
    QFETCH(int, queued);
    QFETCH(int, requestBytes);
    QFETCH(int, samplesGiven);
    QFETCH(int, silence);
    QFETCH(int, left);

    const std::vector<short> samples = counting(std::size_t(queued));
    VSampleQueue queue;
    queue.append(samples.data(), samples.size());
    // A pad buffer left over from an earlier, longer request must not leak
    // its samples into this one.
    std::vector<short> padBuffer(4096, 7);

    const std::size_t count = std::size_t(requestBytes) / sizeof(short);
    const short* block = queue.front(count, padBuffer);
    const std::vector<short> given(block, block + count);
    std::vector<short> expected(samples.begin(), samples.begin() + samplesGiven);
    expected.resize(std::size_t(samplesGiven + silence), 0);
    QCOMPARE(given, expected);

    queue.removeFront(count);
    QCOMPARE(int(queue.size()), left);
    if (left > 0)
        QCOMPARE(*queue.front(1, padBuffer), samples[std::size_t(samplesGiven)]);
}

void TestSampleQueue::requestsInAnySizeKeepEverySampleInOrder_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("requestSize");

    QTest::newRow("small requests of large blocks") << 16000 << 320;
    QTest::newRow("large requests of small blocks") << 100 << 32000;
    QTest::newRow("sizes that do not divide") << 777 << 1001;
}

void TestSampleQueue::requestsInAnySizeKeepEverySampleInOrder()
{
    QFETCH(int, blockSize);
    QFETCH(int, requestSize);

    // Blocks keep arriving while the stream takes requests, as when a sound
    // is queued while another plays.
    const std::vector<short> samples = counting(100000);
    VSampleQueue queue;
    std::vector<short> padBuffer;
    std::vector<short> played;
    std::size_t appended = 0;
    while (played.size() < samples.size()) {
        if (appended < samples.size()) {
            const std::size_t count = std::min(std::size_t(blockSize), samples.size() - appended);
            queue.append(samples.data() + appended, count);
            appended += count;
        }
        const std::size_t count = std::min(std::size_t(requestSize), queue.size());
        const short* block = queue.front(count, padBuffer);
        played.insert(played.end(), block, block + count);
        queue.removeFront(count);
    }
    QCOMPARE(played, samples);
    QCOMPARE(int(queue.size()), 0);
}

void TestSampleQueue::clearDropsEverything()
{
    const std::vector<short> samples = counting(500);
    VSampleQueue queue;
    queue.append(samples.data(), samples.size());
    std::vector<short> padBuffer;
    queue.removeFront(100);
    queue.clear();
    QCOMPARE(int(queue.size()), 0);
    const short* block = queue.front(10, padBuffer);
    QCOMPARE(std::vector<short>(block, block + 10), std::vector<short>(10, 0));
}

QTEST_APPLESS_MAIN(TestSampleQueue)
#include "tst_sample_queue.moc"

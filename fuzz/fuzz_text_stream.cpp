// The text exchange in both directions, driven as a central would: the input
// is a sequence of records, each one step of the central or of the node.
#include "gatt_bench.h"

namespace
{
using P = VHalvexPeripheral;

enum Step {
    CentralWritesChunk,
    CentralAcknowledges,
    NodeSendsText,
    AcknowledgementTimesOut,
    CentralReconnects,
    CentralSubscribesToText,
    StepCount
};

// What the central expects of the reassembly: the bytes since the last
// terminated chunk, up to their first zero byte, unless they are too many.
struct Reassembly {
    QByteArray pending;
    QStringList texts;

    void written(const QByteArray& chunk)
    {
        pending += chunk;
        if (!chunk.isEmpty() && chunk.endsWith('\0')) {
            const QByteArray text = pending.left(pending.indexOf('\0'));
            if (text.size() <= P::MAX_RECEIVED_TEXT_BYTES)
                texts.append(QString::fromUtf8(text));
            pending.clear();
        }
    }
};

// The Halvex listens to both text directions.
void listenToText(VMemoryCentral& central)
{
    FUZZ_CHECK(central.subscribe(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID));
    FUZZ_CHECK(central.subscribe(P::TEXT_STREAM_CHARACTERISTIC_UUID));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConnectedPeripheral bench;
    listenToText(bench.central);
    QStringList received;
    QObject::connect(&bench.peripheral, &P::userTextReceived,
                     [&received](const QString& text) { received.append(text); });
    Reassembly expected;

    fuzz::Records records(data, size);
    fuzz::Records::Record record;
    while (records.next(record)) {
        switch (record.selector % StepCount) {
        case CentralWritesChunk: {
            const int acknowledgements =
                bench.central.notificationsOf(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID).size();
            FUZZ_CHECK(
                bench.central.write(P::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, record.payload));
            expected.written(record.payload);
            // Every chunk is acknowledged once, with the byte 01.
            const auto after =
                bench.central.notificationsOf(P::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID);
            FUZZ_CHECK(after.size() == acknowledgements + 1);
            FUZZ_CHECK(after.last() == QByteArray(1, '\x01'));
            break;
        }
        case CentralAcknowledges:
            bench.acknowledgeText(record.payload);
            break;
        case NodeSendsText:
            bench.peripheral.sendText(QString::fromUtf8(record.payload));
            break;
        case AcknowledgementTimesOut:
            bench.peripheral.expireAcknowledgementTimer();
            break;
        case CentralReconnects:
            bench.disconnectHalvex();
            FUZZ_CHECK(bench.connectHalvex());
            listenToText(bench.central);
            // A new connection starts the reassembly afresh.
            expected.pending.clear();
            break;
        case CentralSubscribesToText:
            FUZZ_CHECK(bench.central.writeDescriptor(
                P::TEXT_STREAM_CHARACTERISTIC_UUID,
                VGattDatabase::CLIENT_CHARACTERISTIC_CONFIGURATION_UUID, record.payload));
            break;
        }
    }

    FUZZ_CHECK(received == expected.texts);
    for (const QByteArray& chunk : bench.textChunks())
        FUZZ_CHECK(!chunk.isEmpty() && chunk.size() <= 20);
    return 0;
}

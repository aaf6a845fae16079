// The smart cane's share of the service: the input is a sequence of records,
// each one write of the central to the configuration, SOS-phones, image-id,
// recognizing-objects, time or peripherals-addresses characteristic, or to
// the client configuration of the published mask.
#include "gatt_bench.h"
#include "smart_cane_request_log.h"

#include <QRegularExpression>
#include <array>

namespace
{
using A = VSmartCaneBleAdapter;

const std::array<QBluetoothUuid, 6> WRITES = {VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID,
                                              A::SOS_PHONES_CHARACTERISTIC_UUID,
                                              A::IMAGE_ID_CHARACTERISTIC_UUID,
                                              A::SET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID,
                                              A::TIME_CHARACTERISTIC_UUID,
                                              VHalvexPeripheral::PERIPHERALS_ADDRESSES_UUID};

// The most requests one write can make: the configuration record's four
// base bytes and fifteen of the cane, one of which names two buttons.
constexpr int MAX_REQUESTS_PER_WRITE = 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConnectedCane bench;
    SmartCaneRequestLog log(&bench.peripheral);
    const QRegularExpression phone(QStringLiteral("^\\+?[1-9][0-9]*$"));

    fuzz::Records records(data, size);
    fuzz::Records::Record record;
    while (records.next(record)) {
        const int before = log.lines.size();
        const size_t choice = record.selector % (WRITES.size() + 1);
        if (choice == WRITES.size()) {
            const int published =
                bench.central.notificationsOf(A::GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID)
                    .size();
            FUZZ_CHECK(bench.central.writeDescriptor(
                A::GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID,
                VGattDatabase::CLIENT_CHARACTERISTIC_CONFIGURATION_UUID, record.payload));
            const auto masks =
                bench.central.notificationsOf(A::GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID);
            FUZZ_CHECK(masks.size() <= published + 1);
            FUZZ_CHECK(masks.isEmpty() || masks.last().size() == 8);
            FUZZ_CHECK(log.lines.size() == before);
            continue;
        }
        FUZZ_CHECK(bench.central.write(WRITES[choice], record.payload));
        FUZZ_CHECK(log.lines.size() <= before + MAX_REQUESTS_PER_WRITE);
        if (WRITES[choice] != A::SOS_PHONES_CHARACTERISTIC_UUID)
            continue;
        // Whatever was written, the cane keeps at most three numbers it can
        // publish again as they are.
        const QStringList phones = bench.peripheral.currentSosPhones();
        FUZZ_CHECK(phones.size() <= 3);
        for (const QString& number : phones)
            FUZZ_CHECK(phone.match(number).hasMatch());
        bench.peripheral.sendSosPhones();
        FUZZ_CHECK(bench.central.read(A::SOS_PHONES_CHARACTERISTIC_UUID).size() == 19);
        bench.peripheral.setSosPhones(phones);
        FUZZ_CHECK(bench.peripheral.currentSosPhones() == phones);
    }

    // The cane still publishes a full telemetry record afterwards.
    bench.peripheral.updateTelemetry();
    const auto telemetry =
        bench.central.notificationsOf(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    FUZZ_CHECK(!telemetry.isEmpty() && telemetry.last().size() == 20);
    return 0;
}

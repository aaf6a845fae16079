// The central's requests on the Wi-Fi and Bluetooth device lists, and its
// subscriptions to the two counts: the input is a sequence of records, each
// one write of the central.
#include "gatt_bench.h"

#include <array>

namespace
{
using P = VHalvexPeripheral;

const std::array<QBluetoothUuid, 7> REQUESTS = {P::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID,
                                                P::CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID,
                                                P::PASSWORD_CHARACTERISTIC_UUID,
                                                P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID,
                                                P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID,
                                                P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID,
                                                P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID};
const std::array<QBluetoothUuid, 2> COUNTS = {P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID,
                                              P::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID};

// The smallest record of each request that names a device.
int addressRecordSize(const QBluetoothUuid& characteristic)
{
    if (characteristic == P::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID)
        return 9;
    if (characteristic == P::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID ||
        characteristic == P::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID)
        return 10;
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConnectedPeripheral bench;
    RequestLog log(&bench.peripheral);
    // The password the next add request must carry: the text of the last
    // password write since the last add.
    QString password;

    fuzz::Records records(data, size);
    fuzz::Records::Record record;
    while (records.next(record)) {
        const int before = log.lines.size();
        const size_t choice = record.selector % (REQUESTS.size() + COUNTS.size());
        if (choice >= REQUESTS.size()) {
            FUZZ_CHECK(bench.central.writeDescriptor(
                COUNTS[choice - REQUESTS.size()],
                VGattDatabase::CLIENT_CHARACTERISTIC_CONFIGURATION_UUID, record.payload));
            FUZZ_CHECK(log.lines.size() <= before + 1);
            continue;
        }
        const QBluetoothUuid& characteristic = REQUESTS[choice];
        FUZZ_CHECK(bench.central.write(characteristic, record.payload));
        const int zero = record.payload.indexOf('\0');
        const QString text =
            QString::fromUtf8(zero < 0 ? record.payload : record.payload.left(zero));
        if (characteristic == P::PASSWORD_CHARACTERISTIC_UUID) {
            // Kept in memory only: no request, and nothing a central can read.
            password = text;
            FUZZ_CHECK(log.lines.size() == before);
            FUZZ_CHECK(bench.peripheral.characteristicValue(characteristic).isEmpty());
        } else if (characteristic == P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID) {
            FUZZ_CHECK(log.lines.size() == before + 1);
            FUZZ_CHECK(log.lines.last() == "addWiFi " + text + " password=" + password);
            password.clear();
        } else if (const int minimum = addressRecordSize(characteristic)) {
            FUZZ_CHECK(log.lines.size() <= before + 1);
            FUZZ_CHECK(record.payload.size() >= minimum || log.lines.size() == before);
        } else {
            FUZZ_CHECK(log.lines.size() == before + 1);
            FUZZ_CHECK(log.lines.last().endsWith(' ' + text));
        }
    }
    return 0;
}

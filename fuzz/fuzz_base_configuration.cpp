// The configuration record as the base of every role reads it: the input is
// one write of the central to the configuration characteristic.
#include "gatt_bench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConnectedPeripheral bench;
    RequestLog log(&bench.peripheral);
    const QByteArray value = fuzz::writeInput(
        bench.central, VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID, data, size);

    // The role always sees the whole record after the base, and the base asks
    // for at most its four requests.
    FUZZ_CHECK(bench.peripheral.roleConfigurations == QList<QByteArray>{value});
    FUZZ_CHECK(!bench.peripheral.stolenConfiguration);
    FUZZ_CHECK(log.lines.size() <= 4);
    return 0;
}

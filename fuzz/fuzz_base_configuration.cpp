// The configuration record as the base of every role reads it: the input is
// one write of the central to the configuration characteristic.
#include "fuzz_support.h"
#include "test_peripheral.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PeripheralBench bench;
    FUZZ_CHECK(bench.connectHalvex());
    RequestLog log(&bench.peripheral);
    const QByteArray value(reinterpret_cast<const char*>(data), int(size));
    FUZZ_CHECK(bench.central.write(VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID, value));

    // The role always sees the whole record after the base, and the base asks
    // for at most its four requests.
    FUZZ_CHECK(bench.peripheral.roleConfigurations == QList<QByteArray>{value});
    FUZZ_CHECK(!bench.peripheral.stolenConfiguration);
    FUZZ_CHECK(log.lines.size() <= 4);
    return 0;
}

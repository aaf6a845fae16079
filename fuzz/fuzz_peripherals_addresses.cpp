// The addresses of the other peripherals, as the recognition module reads
// them: the input is one write of the central to that characteristic.
#include "gatt_bench.h"

namespace
{
struct Addresses : QObject {
    explicit Addresses(VRecognitionModuleBleAdapter* adapter)
    {
        using A = VRecognitionModuleBleAdapter;
        connect(adapter, &A::smartCaneAddressGot, this,
                [this](const QBluetoothAddress& address) { smartCane.append(address); });
        connect(adapter, &A::audioModuleAddressGot, this,
                [this](const QBluetoothAddress& address) { audioModule.append(address); });
    }
    QList<QBluetoothAddress> smartCane;
    QList<QBluetoothAddress> audioModule;
};

void checkAnnounced(const QList<QBluetoothAddress>& announced, const QByteArray& value, int offset)
{
    // At most one address per slot, only from a record that holds the slot,
    // never a null one, and never more than the 48 bits of an address.
    FUZZ_CHECK(announced.size() <= 1);
    if (announced.isEmpty())
        return;
    FUZZ_CHECK(value.size() >= offset + 8);
    FUZZ_CHECK(!announced.first().isNull());
    FUZZ_CHECK((announced.first().toUInt64() >> 48) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConnectedModule bench;
    Addresses addresses(&bench.peripheral);
    const QByteArray value =
        fuzz::writeInput(bench.central, VHalvexPeripheral::PERIPHERALS_ADDRESSES_UUID, data, size);
    checkAnnounced(addresses.smartCane, value, 0);
    checkAnnounced(addresses.audioModule, value, 8);
    return 0;
}

#pragma once

#include "fuzz_support.h"
#include "recognition/v_recognition_module_ble_adapter.h"
#include "smartcane/v_smart_cane_ble_adapter.h"
#include "test_peripheral.h"

#include <utility>

namespace fuzz
{

// A node of the role on the in-memory radio with a Halvex connected to it.
// Each input gets a new one, so that a finding replays from its input alone.
template <class Node>
struct ConnectedBench : GattBench<Node> {
    template <typename... Args>
    explicit ConnectedBench(Args&&... args) : GattBench<Node>(std::forward<Args>(args)...)
    {
        FUZZ_CHECK(this->connectHalvex());
    }
};

using ConnectedPeripheral = ConnectedBench<TestPeripheral>;

struct ConnectedModule : ConnectedBench<VRecognitionModuleBleAdapter> {
    ConnectedModule() : ConnectedBench(7u, QStringLiteral("secret"), nullptr) {}
};

struct ConnectedCane : ConnectedBench<VSmartCaneBleAdapter> {
    ConnectedCane() : ConnectedBench(7u, nullptr) {}
};

// Writes the whole input as one value to the characteristic, as the central
// does, and returns that value.
inline QByteArray writeInput(VMemoryCentral& central, const QBluetoothUuid& characteristic,
                             const uint8_t* data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char*>(data), int(size));
    FUZZ_CHECK(central.write(characteristic, value));
    return value;
}

} // namespace fuzz

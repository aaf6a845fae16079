#pragma once

#include "fuzz_support.h"
#include "recognition/v_recognition_module_ble_adapter.h"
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

// The whole input as the value of one write.
inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

} // namespace fuzz

#pragma once

#include <QObject>
#include <functional>

class QBluetoothAddress;
class VCentralController;
class VPeripheralController;

// Chooses the radio the node speaks on. TESSARY_BLE unset or "bluez" selects
// Bluetooth through Qt; "sim" selects the simulated radio in TESSARY_SIM_DIR
// (default /tmp/tessary-radio) at TESSARY_SIM_ADDRESS (default
// 02:00:00:00:00:01). A test may install a factory of its own instead.
class VRadio
{
public:
    using PeripheralFactory = std::function<VPeripheralController*(QObject* parent)>;

    static VPeripheralController* createPeripheral(QObject* parent);
    // An empty factory restores the choice by environment.
    static void setPeripheralFactory(PeripheralFactory factory);

    // A GATT client for the peer at `remote`, on the same radio as a
    // peripheral would be.
    static VCentralController* createCentral(const QBluetoothAddress& remote, QObject* parent);
};

#pragma once

#include <QObject>
#include <functional>

class QBluetoothAddress;
class QString;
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
    // peripheral would be. `adapter` names the local adapter (VLocalAdapter),
    // empty for the default one; the simulated radio has one adapter alone
    // and takes no notice of it.
    static VCentralController* createCentral(const QBluetoothAddress& remote,
                                             const QString& adapter, QObject* parent);
};

#pragma once

#include "records/v_found_bluetooth_device.h"

// A device as the Bluetooth manager reports it found by its scan.
inline VFoundBluetoothDevice
foundDevice(quint64 address, const QString& name, bool paired = false, bool active = false,
            VFoundBluetoothDevice::DeviceType type = VFoundBluetoothDevice::BrailleDisplay)
{
    VFoundBluetoothDevice found;
    found.name = name;
    found.address = QBluetoothAddress(address);
    found.paired = paired;
    found.active = active;
    found.discovered = true;
    found.type = type;
    return found;
}

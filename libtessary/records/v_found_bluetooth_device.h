/*
 * Plain value record for a Bluetooth accessory, compared field by field and declared to Qt's
 * meta-type system so that a QVariant can hold it.
 */
#pragma once

#include <QBluetoothAddress>
#include <QMetaType>
#include <QString>

// One Bluetooth accessory: found by discovery, or saved by the node.
struct VFoundBluetoothDevice {
    enum DeviceType : qint32 { BrailleDisplay = 0, Speaker = 1 };

    QString name;
    QBluetoothAddress address;
    bool paired = false;
    bool active = false;
    bool discovered = false;
    DeviceType type = BrailleDisplay;

    bool operator==(const VFoundBluetoothDevice& other) const
    {
        // The state flags count as well: the same address with a different paired flag compares
        // unequal.
        return name == other.name && address == other.address && paired == other.paired &&
               active == other.active && discovered == other.discovered && type == other.type;
    }
    bool operator!=(const VFoundBluetoothDevice& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(VFoundBluetoothDevice)

#pragma once

#include <QBluetoothAddress>
#include <QString>
#include <optional>

// A local Bluetooth adapter as a person names it on a command line: by its
// kernel name ("hci1") or by its address ("00:1A:7D:DA:71:13").
class VLocalAdapter
{
public:
    // The adapter's address: the text itself when it is an address, else
    // what BlueZ reports for the adapter of that name; nothing when the text
    // is neither an address nor the name of an adapter BlueZ has.
    static std::optional<QBluetoothAddress> resolve(const QString& name);
};

#pragma once

#include <QBluetoothAddress>
#include <QString>

// Finds the cane's two Bluetooth adapters, the one on the board's UART and
// the one on USB, by the bus the kernel reports for each HCI device. On the
// simulated radio (TESSARY_BLE=sim) the UART adapter is this process's
// simulated address and there is no USB adapter.
class VAdapterLookup
{
public:
    // The address of the last adapter whose bus name is exactly `bus` ("USB",
    // "UART"), or the null address; failures are logged.
    static QBluetoothAddress getAdapterAddress(const QString& bus);
};

/*
 * Declares the radio whose only state is one HCI socket: open fills it, readRemoteName reads
 * through it and close releases it.
 */
#pragma once

#include "bluetooth/v_classic_radio.h"

// Classic Bluetooth on the machine's HCI devices, through libbluetooth.
class VHciClassicRadio : public VClassicRadio
{
public:
    VHciClassicRadio() = default;
    ~VHciClassicRadio() override;
    // A copy would hold the same descriptor, and both destructors would close it.
    VHciClassicRadio(const VHciClassicRadio&) = delete;
    VHciClassicRadio& operator=(const VHciClassicRadio&) = delete;

    QBluetoothAddress defaultAdapter() override;
    int deviceId(const QBluetoothAddress& adapter) override;
    bool open(int device) override;
    bool isOpen() const override { return socket >= 0; }
    void close() override;
    std::optional<QList<QBluetoothAddress>> inquiry(int device, int length,
                                                    int maxResponses) override;
    std::optional<QString> readRemoteName(const QBluetoothAddress& address) override;

private:
    // Owned by this object; negative while no device is open, including after a failed open.
    int socket = -1;
};

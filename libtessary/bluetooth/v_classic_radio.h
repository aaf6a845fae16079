#pragma once

#include <QBluetoothAddress>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Classic Bluetooth as the Bluetooth manager's scanning thread uses it: the
// adapters, the inquiry and the reading of remote names. TESSARY_BLE unset or
// "bluez" selects the HCI device through libbluetooth; "sim" selects the
// devices listed in classic.json of the simulated radio's directory. One
// instance serves one thread.
class VClassicRadio
{
public:
    using Factory = std::function<std::unique_ptr<VClassicRadio>()>;

    virtual ~VClassicRadio() = default;

    // The address of the system's default adapter (the one brltty uses);
    // null when there is none.
    virtual QBluetoothAddress defaultAdapter() = 0;
    // The device number of the adapter at `adapter`, of the default adapter
    // for a null address; -1 when there is none.
    virtual int deviceId(const QBluetoothAddress& adapter) = 0;
    // Opens the device for reading names; false when it cannot be opened.
    virtual bool open(int device) = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    // An inquiry on `device` of `length` × 1.28 s for at most `maxResponses`
    // devices, the inquiry cache flushed: the addresses that answered, or
    // nothing when the inquiry failed.
    virtual std::optional<QList<QBluetoothAddress>> inquiry(int device, int length,
                                                            int maxResponses) = 0;
    // The name of the device at `address`, read through the opened device;
    // nothing when it cannot be read.
    virtual std::optional<QString> readRemoteName(const QBluetoothAddress& address) = 0;

    static std::unique_ptr<VClassicRadio> create();
    // A test may install a factory of its own; an empty one restores the
    // choice by environment.
    static void setFactory(Factory factory);
};

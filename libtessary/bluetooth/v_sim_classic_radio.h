#pragma once

#include "bluetooth/v_classic_radio.h"

#include <QJsonArray>

// Classic Bluetooth of the simulated radio: the devices in range are those
// listed in classic.json of the radio's directory, which a test, the demo or a
// person edits while the node runs. The one adapter is this process's own
// address in the radio.
class VSimClassicRadio : public VClassicRadio
{
public:
    // The longest an inquiry takes here, so that nobody waits out a real one.
    static constexpr int LONGEST_INQUIRY_MS = 2000;

    VSimClassicRadio(const QString& directory, const QBluetoothAddress& localAddress);

    QBluetoothAddress defaultAdapter() override { return localAddress; }
    int deviceId(const QBluetoothAddress& adapter) override;
    bool open(int device) override;
    bool isOpen() const override { return opened; }
    void close() override { opened = false; }
    std::optional<QList<QBluetoothAddress>> inquiry(int device, int length,
                                                    int maxResponses) override;
    std::optional<QString> readRemoteName(const QBluetoothAddress& address) override;

private:
    // The listed devices; empty, with the reason logged once, when the file
    // cannot be used.
    QJsonArray devicesInRange();

    const QString filePath;
    const QBluetoothAddress localAddress;
    bool opened = false;
    QString lastProblem;
};

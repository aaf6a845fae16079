#pragma once

#include "records/v_found_bluetooth_device.h"

#include <QBluetoothAddress>
#include <QObject>

// Discovery, pairing and connection of braille displays and speakers, and
// the brltty daemon. Until it is built, every request is refused.
class VBluetoothManager : public QObject
{
    Q_OBJECT
public:
    VBluetoothManager(const QString& applicationName, const QBluetoothAddress& uartAdapterAddress,
                      const QBluetoothAddress& usbAdapterAddress, QObject* parent);

    void startScan();
    void stopScan();
    bool addBrailleDisplay(quint64 address, const QString& name);
    bool activateBrailleDisplay(quint64 address, const QString& name);
    bool removeBrailleDisplay(quint64 address);
    bool addSpeaker(quint64 address, const QString& name);
    bool removeSpeaker(quint64 address);
    void setConnectedUsbBrailleDisplay(const QString& driverName);
    void setDisconnectedUsbBrailleDisplay();

    // The Bluetooth braille display being added or in use; 0 when none.
    quint64 activeDisplayAddress() const { return activeDisplay; }
    // A scan is wanted and runs: set by startScan, cleared by stopScan.
    // Until the manager is built, no scan starts.
    bool scanning() const { return scanWanted; }

signals:
    void brailleDisplayFound(VFoundBluetoothDevice display);
    void speakerFound(VFoundBluetoothDevice speaker);
    void brlttyStarted(bool started);

private:
    QString applicationName;
    QBluetoothAddress uartAdapterAddress;
    QBluetoothAddress usbAdapterAddress;
    quint64 activeDisplay = 0;
    bool scanWanted = false;
};

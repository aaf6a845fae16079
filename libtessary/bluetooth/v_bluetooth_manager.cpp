#include "bluetooth/v_bluetooth_manager.h"

VBluetoothManager::VBluetoothManager(const QString& applicationName,
                                     const QBluetoothAddress& uartAdapterAddress,
                                     const QBluetoothAddress& usbAdapterAddress, QObject* parent)
    : QObject(parent)
    , applicationName(applicationName)
    , uartAdapterAddress(uartAdapterAddress)
    , usbAdapterAddress(usbAdapterAddress)
{
}

void VBluetoothManager::startScan() {}

void VBluetoothManager::stopScan() {}

bool VBluetoothManager::addBrailleDisplay(quint64, const QString&)
{
    return false;
}

bool VBluetoothManager::activateBrailleDisplay(quint64, const QString&)
{
    return false;
}

bool VBluetoothManager::removeBrailleDisplay(quint64)
{
    return false;
}

bool VBluetoothManager::addSpeaker(quint64, const QString&)
{
    return false;
}

bool VBluetoothManager::removeSpeaker(quint64)
{
    return false;
}

void VBluetoothManager::setConnectedUsbBrailleDisplay(const QString&) {}

void VBluetoothManager::setDisconnectedUsbBrailleDisplay() {}

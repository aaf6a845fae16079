/*
 * Joins the parts of a node: requests arriving from the central through the peripheral are passed
 * to the Bluetooth, Wi-Fi, audio and braille objects, and results go back to the peripheral and to
 * processing hooks. The constructor only wires signals and sets intervals;
 * registerInitialParameters fills in the saved state and start then sets things running, in that
 * order. One Bluetooth scan serves two purposes, the central's device list and the search for the
 * saved display, and bluetoothScanState records which of them still needs it. Timers drive the
 * speaker check, the Wi-Fi listing and the hourly log upload.
 */
#include "node/v_halvex_base.h"

#include "audio/v_audio_device.h"
#include "audio/v_audio_manager.h"
#include "bluetooth/v_bluetooth_manager.h"
#include "braille/v_braille_display.h"
#include "braille/v_braille_usb_monitor.h"
#include "node/v_secret_mask.h"
#include "peripheral/v_halvex_peripheral.h"
#include "platform/v_device_path.h"
#include "platform/v_system_bus_watch.h"
#include "records/v_log_text.h"
#include "wifi/v_wifi_activation.h"
#include "wifi/v_wifi_manager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTextStream>
#include <QTimer>
#include <map>

namespace
{
// Taken when the list file yields no existing file. These paths are handed to the archiver without
// a check that they exist.
const char* const DEFAULT_LOG_FILES[] = {"/home/pi/zendal/full_log_zendal.txt",
                                         "/tmp/staffhost.log", "/tmp/recognition-module.log",
                                         "/var/log/syslog", "/tmp/sightrelay.log"};
// Holds one path per line; logFiles skips blank lines and paths that do not exist.
const char* const LOG_LIST_FILE = "/home/pi/zendal/confs/files2puck.txt";
// The comparison is strict: 3600 seconds after the last upload is not yet due, 3601 is.
constexpr qint64 LOG_UPLOAD_INTERVAL_SECONDS = 3600;
// Applies only when the configured URL names no port of its own.
constexpr int LOG_SERVER_PORT = 21;
// Ends the program once the system bus is gone, for its supervisor to start
// it again on the bus that replaces it.
constexpr int SYSTEM_BUS_LOST_STATUS = 4;

// Gives the log the usual colon form, so 0x001122334455 reads as 00:11:22:33:44:55.
QString addressText(quint64 address)
{
    return QBluetoothAddress(address).toString();
}
} // namespace

// Returns end() when no device has the address, so check before dereferencing. The list is not
// const because processFoundBluetoothDevice overwrites the record through the iterator. Appending
// to the list invalidates the iterator.
QList<VFoundBluetoothDevice>::iterator findBluetoothDevice(quint64 address,
                                                           QList<VFoundBluetoothDevice>& list)
{
    return std::find_if(list.begin(), list.end(), [address](const VFoundBluetoothDevice& d) {
        return d.address.toUInt64() == address;
    });
}

// Compares the name exactly and returns the first match, or cend(). The iterator is good only
// until updateWiFiAccessPoints refills the list.
QList<VAccessPoint>::const_iterator findAccessPoint(const QString& ssid,
                                                    const QList<VAccessPoint>& list)
{
    return std::find_if(list.cbegin(), list.cend(),
                        [&ssid](const VAccessPoint& ap) { return ap.ssid == ssid; });
}

// Builds the helpers and connects them, but starts no timer, scan or stream: start does that, and
// the access point timer waits until the central asks for Wi-Fi monitoring. Objects created with
// this as parent are deleted along with the node, the others are held by shared pointers.
VHalvexBase::VHalvexBase(VHalvexPeripheral* peripheral, uint deviceNumber,
                         const QString& applicationName, uint frameCount,
                         const QString& outputDeviceName, uint sampleRate,
                         const std::chrono::milliseconds& phraseLifetime, bool keyboardEnabled,
                         bool autoAdvanceDisabled, const QBluetoothAddress& uartAdapterAddress,
                         const QBluetoothAddress& usbAdapterAddress, const QString& logArchivePath,
                         const QString& secondAudioDevice)
    : QObject(nullptr)
    , peripheral(peripheral)
    , deviceNumber(deviceNumber)
    , logArchivePath(logArchivePath)
    , accessPointsTimer(new QTimer(this))
    , wifiManager(new VWiFiManager(this))
    , visibleAccessPoints(std::make_shared<QList<VAccessPoint>>())
    , brailleDisplay(
          new VBrailleDisplay(phraseLifetime, keyboardEnabled, autoAdvanceDisabled, this))
    , bluetoothManager(
          new VBluetoothManager(applicationName, uartAdapterAddress, usbAdapterAddress, this))
    , detectedDevices(std::make_shared<QList<VFoundBluetoothDevice>>())
    , audioDevice(
          std::make_shared<VAudioDevice>(applicationName, frameCount, outputDeviceName, sampleRate))
    , speakersTimer(new QTimer(this))
    , audioManager(std::make_shared<VAudioManager>(applicationName))
    , usbMonitor(new VBrailleUsbMonitor(this))
    , logsTimer(new QTimer(this))
    , networkAccessManager(new QNetworkAccessManager(this))
    , secondAudioDevice(secondAudioDevice)
{
    // The node becomes the owner: Qt deletes a child with its parent, so the caller must not
    // delete the peripheral afterwards while the node lives. Both must belong to the same thread
    // for the parent to be set.
    peripheral->setParent(this);

    // Five seconds between listings, counted only while the central monitors Wi-Fi.
    accessPointsTimer->setInterval(5000);
    connect(accessPointsTimer, &QTimer::timeout, this, &VHalvexBase::updateWiFiAccessPoints);
    // Also the longest a changed Bluetooth speaker or a lost main stream normally goes unnoticed,
    // since updateBluetoothSpeakers polls instead of waiting for an event.
    speakersTimer->setInterval(5000);
    connect(speakersTimer, &QTimer::timeout, this, &VHalvexBase::updateBluetoothSpeakers);

    using P = VHalvexPeripheral;
    connect(peripheral, &P::alarmRequested, this, &VHalvexBase::onAlarmRequested);
    connect(peripheral, &P::identificationRequested, this, &VHalvexBase::onIdentificationRequested);
    connect(peripheral, &P::setMinFreeSpaceRequested, this,
            &VHalvexBase::onSetMinFreeSpaceRequested);
    connect(peripheral, &P::setUserLanguageRequested, this,
            &VHalvexBase::onSetUserLanguageRequested);
    connect(peripheral, &P::setSendingLogsRequested, this, &VHalvexBase::onSetSendingLogsRequested);
    connect(peripheral, &P::activateWiFiConnectionRequested, this,
            &VHalvexBase::onActivateWiFiConnectionRequested);
    connect(peripheral, &P::removeWiFiConnectionRequested, this,
            &VHalvexBase::onRemoveWiFiConnectionRequested);
    connect(peripheral, &P::addWiFiConnectionRequested, this,
            &VHalvexBase::onAddWiFiConnectionRequested);
    connect(peripheral, &P::startMonitoringWiFi, this, &VHalvexBase::onStartMonitoringWiFi);
    connect(peripheral, &P::gattError, this, &VHalvexBase::processGattError);
    connect(peripheral, &P::halvexConnected, this, &VHalvexBase::onHalvexConnected);
    connect(peripheral, &P::halvexDisconnected, this, &VHalvexBase::onHalvexDisconnected);
    connect(peripheral, &P::startMonitoringBrailleDisplays, this,
            &VHalvexBase::onStartMonitoringBrailleDisplays);
    connect(peripheral, &P::addBrailleDisplay, this, &VHalvexBase::onAddBrailleDisplay);
    connect(peripheral, &P::removeBrailleDisplay, this, &VHalvexBase::onRemoveBrailleDisplay);
    connect(peripheral, &P::activateBrailleDisplay, this, &VHalvexBase::onActivateBrailleDisplay);
    connect(peripheral, &P::addSpeaker, this, &VHalvexBase::onAddSpeaker);
    connect(peripheral, &P::removeSpeaker, this, &VHalvexBase::onRemoveSpeaker);
    connect(peripheral, &P::audioModuleAddressGot, this, &VHalvexBase::onAudioModuleAddressGot);
    connect(peripheral, &P::setInstallUpdatesAutomaticallyRequested, this,
            &VHalvexBase::onSetInstallUpdatesAutomaticallyRequested);
    connect(peripheral, &P::installUpdateRequested, this, &VHalvexBase::onInstallUpdateRequested);

    connect(bluetoothManager, &VBluetoothManager::brailleDisplayFound, this,
            &VHalvexBase::onBrailleDisplayDiscovered);
    connect(bluetoothManager, &VBluetoothManager::speakerFound, this,
            &VHalvexBase::onSpeakerDiscovered);
    connect(bluetoothManager, &VBluetoothManager::brlttyStarted, this,
            &VHalvexBase::onBrlttyStarted);
    connect(bluetoothManager, &VBluetoothManager::brailleDisplayPairingFailed, this,
            &VHalvexBase::onBrailleDisplayPairingFailed);
    // Hot-plug events come from the monitor's own thread. The default connection type queues a
    // signal emitted outside the receiver's thread, so the slot runs in the node's thread and
    // usbDisplayPath needs no lock. A direct connection would break that.
    connect(usbMonitor, &VBrailleUsbMonitor::brailleDisplayConnected, this,
            &VHalvexBase::onUsbBrailleDisplayConnected);
    connect(usbMonitor, &VBrailleUsbMonitor::brailleDisplayRemoved, this,
            &VHalvexBase::onUsbBrailleDisplayRemoved);
    // Typed lines originate in the display thread, and here too the default connection type brings
    // them over to the node's thread before a hook sees them.
    connect(brailleDisplay, &VBrailleDisplay::newUserInput, this, &VHalvexBase::onNewBrailleInput);
    connect(brailleDisplay, &VBrailleDisplay::currentBrailleInputTextChanged, this,
            &VHalvexBase::onCurrentBrailleInputTextChanged);

    // Ticks every minute although uploads are an hour apart, so a due upload starts within about a
    // minute and a failed one is tried again at a later tick.
    logsTimer->setInterval(60000);
    connect(logsTimer, &QTimer::timeout, this, &VHalvexBase::onSendLogs);

    connect(new VSystemBusWatch(this), &VSystemBusWatch::lost, this, &VHalvexBase::onSystemBusLost);
}

void VHalvexBase::onSystemBusLost()
{
    // Qt Bluetooth keeps the lost connection for good: every display would
    // read as unpaired and BlueZ would never reach the pairing agent again.
    qDebug() << "System bus lost: ending for the service to start the node again";
    // Only asks the event loop to end with this status; the call returns and the current slot
    // finishes first.
    QCoreApplication::exit(SYSTEM_BUS_LOST_STATUS);
}

// Call registerInitialParameters before this, because the saved display address decides whether a
// search begins.
void VHalvexBase::start(bool advertise)
{
    // The argument is inverted: advertise true is passed on as false.
    peripheral->startAdvertising(!advertise);
    audioDevice->startPlaybackStream();
    speakersTimer->start();
    // Displays already plugged in are reported from within this call, so
    // onUsbBrailleDisplayConnected may have run before the search below begins.
    usbMonitor->start();
    logsTimer->start();
    if (searchedDisplayAddress != 0) {
        // Set before the scan starts, so that a display reported while it starts already counts as
        // a result of the search.
        bluetoothScanState = SearchingSavedDisplay;
        bluetoothManager->startScan();
        // A search that cannot run is not claimed, nor waited for.
        if (bluetoothManager->scanning()) {
            qDebug() << "Starting initial search for Braille display";
        } else {
            // Left at SearchingSavedDisplay, a later request of the central would merely join a
            // scan that does not run, since onStartMonitoringBrailleDisplays calls startScan only
            // from NotScanning.
            bluetoothScanState = NotScanning;
            qDebug() << "No initial search for Braille display: Bluetooth scanning is not "
                        "available";
        }
    }
}

// Takes over what was saved before the restart. An address of 0 means that there is no saved
// display to look for, and an invalid lastSendTime makes the logs due at the first tick.
void VHalvexBase::registerInitialParameters(
    const QString& displayName, quint64 displayAddress, const QString& savedSpeakerName,
    quint64 savedSpeakerAddress, bool installUpdatesAutomatically, uchar updateStatus,
    const QString& installedVersion, const QString& availableVersion, const QString& updateMessage,
    bool sendLogs, const QDateTime& lastSendTime)
{
    lastLogsSendTime = lastSendTime;
    // The same address is kept twice because the two copies end differently: this one drops to 0
    // once a display is accepted, while brailleDisplayAddress stays as the saved display until it
    // is replaced or forgotten.
    searchedDisplayAddress = displayAddress;
    brailleDisplayAddress = QBluetoothAddress(displayAddress);
    brailleDisplayName = displayName;
    speakerName = savedSpeakerName;
    speakerAddress = QBluetoothAddress(savedSpeakerAddress);
    peripheral->setInstallUpdatesAutomatically(installUpdatesAutomatically, false);
    peripheral->setUpdateStatus(updateStatus, installedVersion, availableVersion, updateMessage,
                                false);
    peripheral->setSendingLogs(sendLogs, false);
}

void VHalvexBase::setUpdateStatus(uchar status, const QString& installedVersion,
                                  const QString& availableVersion, const QString& updateMessage)
{
    peripheral->setUpdateStatus(status, installedVersion, availableVersion, updateMessage, true);
}

void VHalvexBase::setPowerLevel(uchar value)
{
    peripheral->setPowerLevel(value, true);
}

void VHalvexBase::setCurrentIpAddress(uint value)
{
    peripheral->setWiFiIpAddress(value, true);
}

quint32 VHalvexBase::currentWiFiIpAddress() const
{
    return wifiManager->currentWiFiIpAddress();
}

bool VHalvexBase::ethernetConnected() const
{
    return wifiManager->ethernetConnected();
}

// Tries the peripheral first. When it cannot send, the program ends with status 3 if other
// peripherals are known; otherwise the failure is just logged and the node keeps running.
void VHalvexBase::sendLocalAlarmRequest()
{
    if (peripheral->sendLocalAlarmRequest())
        return;
    if (otherPeripheralsAreKnown())
        QCoreApplication::exit(3);
    else
        qDebug() << "Addresses of other perpherals are not known.";
}

void VHalvexBase::showBrailleText(const QString& text)
{
    brailleDisplay->showText(text);
}

void VHalvexBase::clearTextsOnBrailleDisplay()
{
    brailleDisplay->clearTexts();
}

void VHalvexBase::removeLastPhraseOnBrailleDisplay()
{
    brailleDisplay->removeLastPhrase();
}

void VHalvexBase::playSound(const short* samples, uint count)
{
    audioDevice->playSound(samples, count);
}

void VHalvexBase::stopSound()
{
    audioDevice->stopSound();
}

void VHalvexBase::startSecondAudioStream(bool on)
{
    if (on)
        audioDevice->startSecondPlaybackStream(secondAudioDevice);
    else
        audioDevice->stopSecondPlaybackStream();
}

// Stores the values unchecked; logServerUsable judges the URL when an upload is due. The user name
// and password are kept apart from the URL and put into it in uploadLogs.
void VHalvexBase::setLogServer(const QUrl& baseUrl, const QString& userName,
                               const QString& password)
{
    logServerUrl = baseUrl;
    logServerUserName = userName;
    logServerPassword = password;
}

// --- Hooks with a default ---

void VHalvexBase::processSpeakerAdded(quint64, const QString&) {}
void VHalvexBase::processSpeakerRemoved(quint64) {}
void VHalvexBase::processBrailleInput(const QString&) {}
void VHalvexBase::processCurrentBrailleInputTextChanged(const QString&) {}
void VHalvexBase::processSetUserLanguageRequest(uchar) {}
void VHalvexBase::processHalvexConnected() {}
void VHalvexBase::processHalvexDisconnected() {}
void VHalvexBase::processBrlttyStarted(bool) {}

// --- Requests of the central ---

void VHalvexBase::onAlarmRequested()
{
    qDebug() << "Alarm requested";
    processAlarmRequest();
}

void VHalvexBase::onIdentificationRequested()
{
    qDebug() << "Identification requested";
    processIdentificationRequest();
}

void VHalvexBase::onSetMinFreeSpaceRequested(uchar percent)
{
    qDebug().noquote() << "Set min free space percent requested: " + QString::number(percent);
    // The hook may refuse the value. The peripheral then keeps the one it had, so the central does
    // not see a limit that was not taken.
    if (processSetMinFreeSpaceRequest(percent))
        peripheral->setMinFreeSpace(percent, true);
}

void VHalvexBase::onSetUserLanguageRequested(uchar language)
{
    qDebug().noquote() << "Set user language: " + QString::number(language);
    processSetUserLanguageRequest(language);
}

void VHalvexBase::onSetSendingLogsRequested(bool sendLogs)
{
    qDebug().noquote() << "Send logs requested: " + VLogText::boolean(sendLogs);
    processSendLogsRequest(sendLogs);
    // Follows the hook without a condition, unlike the free space limit. onSendLogs reads this
    // setting back from the peripheral at each tick.
    peripheral->setSendingLogs(sendLogs, true);
}

void VHalvexBase::onSetInstallUpdatesAutomaticallyRequested(bool automatically)
{
    qDebug().noquote() << "Set install updates automatically: " + VLogText::boolean(automatically);
    processSetInstallUpdatesAutomaticallyRequested(automatically);
    peripheral->setInstallUpdatesAutomatically(automatically, true);
}

void VHalvexBase::onInstallUpdateRequested()
{
    qDebug() << "Install update";
    // The status changes to InstallationRunning only if the hook reports true. The installed
    // version is carried over, while the available version and the message are emptied.
    if (processInstallUpdateRequested())
        peripheral->setUpdateStatus(VHalvexPeripheral::InstallationRunning,
                                    peripheral->currentInstalledVersion(), QString(), QString(),
                                    true);
}

void VHalvexBase::onAudioModuleAddressGot(QBluetoothAddress address)
{
    qDebug().noquote() << "Audio module mac address received: " + address.toString();
    processNewAudioModuleAddressReceived(address);
}

// A central that is back cancels the removals left from the previous connection. A display that
// was still pairing when the central went away is therefore kept if the central returns before
// brltty starts.
void VHalvexBase::onHalvexConnected()
{
    qDebug() << "halvex connected";
    removeDisplayOnDisconnect = false;
    pendingDisplayRemoval = 0;
    peripheral->updateTelemetry();
    processHalvexConnected();
}

void VHalvexBase::onHalvexDisconnected()
{
    qDebug() << "halvex disconnected";
    accessPointsTimer->stop();
    // Before the scan ends: its end would start brltty for the display only
    // to stop it again at once.
    if (removeDisplayOnDisconnect) {
        // Cleared before acting, so that one request leads to one removal. If the manager refuses
        // for now, pendingDisplayRemoval carries the intention on.
        removeDisplayOnDisconnect = false;
        // An active address of 0 means that no display is in use, and there is nothing to remove.
        if (const quint64 adding = bluetoothManager->activeDisplayAddress())
            removeDisplayAddedForConnection(adding);
    }
    stopBluetoothScanByRemoteRequest();
    processHalvexDisconnected();
}

void VHalvexBase::removeDisplayAddedForConnection(quint64 address)
{
    // The manager refuses every request while it still pairs the display;
    // once paired, the display becomes the one in use and brltty starts for
    // it, and then it is removed.
    if (!removeFromManager(address)) {
        // Tried again from onBrlttyStarted. Until then a new connection, a removal by request or a
        // failed pairing of this display withdraws it.
        pendingDisplayRemoval = address;
        return;
    }
    pendingDisplayRemoval = 0;
    forgetSavedDisplay(address);
}

// Marks the address for the length of the call. If the manager reports a failed pairing from
// within it, onBrailleDisplayPairingFailed sees the mark and leaves the forgetting to the caller,
// so the removal hook does not run twice.
bool VHalvexBase::removeFromManager(quint64 address)
{
    displayBeingRemoved = address;
    const bool accepted = bluetoothManager->removeBrailleDisplay(address);
    displayBeingRemoved = 0;
    return accepted;
}

// The hook runs for whichever address is given, but the saved name and address are cleared only
// when they belong to it. With A saved and B removed, A is still looked for after a restart.
void VHalvexBase::forgetSavedDisplay(quint64 address)
{
    // Another display that goes leaves the saved one saved.
    if (brailleDisplayAddress.toUInt64() == address) {
        brailleDisplayName.clear();
        brailleDisplayAddress.clear();
    }
    processBrailleDisplayRemoved(address);
}

void VHalvexBase::onNewBrailleInput(QString text)
{
    processBrailleInput(text);
}

void VHalvexBase::onCurrentBrailleInputTextChanged(QString text)
{
    processCurrentBrailleInputTextChanged(text);
}

void VHalvexBase::onBrlttyStarted(bool started)
{
    // The display learns of the change before the hook does, so a hook that shows text finds the
    // new state already passed on.
    brailleDisplay->setBrlttyRunning(started);
    processBrlttyStarted(started);
    // Not within the manager's report of the start, which stopping brltty
    // again would cut short.
    if (started && pendingDisplayRemoval != 0)
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Checked again because events may be handled between queueing and running: a
                // central may have connected, or the removal may have been withdrawn, and then the
                // display stays.
                if (pendingDisplayRemoval != 0 && !peripheral->connected())
                    removeDisplayAddedForConnection(pendingDisplayRemoval);
            },
            Qt::QueuedConnection);
    // Advertising is left alone while a USB display is in use or a central is connected.
    if (started && usbDisplayPath.isEmpty() && !peripheral->connected())
        peripheral->restartAdvertising();
}

void VHalvexBase::onUsbBrailleDisplayConnected(QString driverName, QString devicePath)
{
    qDebug().noquote() << "USB Braille display connected path=" + devicePath +
                              " driver=" + driverName;
    // One USB display is used at a time, and the first keeps its place. usbDisplayPath doubles as
    // the flag: empty means that none is in use.
    if (!usbDisplayPath.isEmpty()) {
        qDebug() << "Ignoring. Other Braille display is already connected.";
        return;
    }
    usbDisplayPath = devicePath;
    bluetoothManager->setConnectedUsbBrailleDisplay(driverName);
    peripheral->setBrailleConnectedViaUsb(true, true);
}

void VHalvexBase::onUsbBrailleDisplayRemoved(QString devicePath)
{
    qDebug().noquote() << "USB Braille display disconnected path=" + devicePath;
    // The path must match, because an ignored second display also reports its removal. With A in
    // use, unplugging B changes nothing.
    if (devicePath.isEmpty() || devicePath != usbDisplayPath) {
        qDebug() << "Ignoring. Display is not active.";
        return;
    }
    usbDisplayPath.clear();
    bluetoothManager->setDisconnectedUsbBrailleDisplay();
    peripheral->setBrailleConnectedViaUsb(false, true);
}

// --- Braille displays and speakers ---

void VHalvexBase::onStartMonitoringBrailleDisplays(bool start)
{
    qDebug().noquote() << "Start monitoring Braille displays: " + VLogText::boolean(start);
    if (!start) {
        stopBluetoothScanByRemoteRequest();
        return;
    }
    // Each monitoring begins with an empty list, so devices seen in an earlier one do not linger.
    // Publishing right away still shows the saved display and speaker before anything is found.
    detectedDevices->clear();
    setDetectedBluetoothdevices();
    // In SearchingSavedDisplay the scan already runs, so only the state changes to
    // ScanningForBoth. In the two states that already include the central nothing needs to change.
    if (bluetoothScanState == NotScanning) {
        bluetoothScanState = ScanningForCentral;
        bluetoothManager->startScan();
    } else if (bluetoothScanState == SearchingSavedDisplay) {
        bluetoothScanState = ScanningForBoth;
    }
}

// Ends the central's share of the scan. From ScanningForCentral the scan itself stops; from
// ScanningForBoth it goes on for the saved display alone. Also called on disconnection, where it
// does nothing if the central had no scan.
void VHalvexBase::stopBluetoothScanByRemoteRequest()
{
    if (bluetoothScanState == ScanningForCentral) {
        // The state goes first, so that a device reported while the scan is stopping is no longer
        // taken as a result.
        bluetoothScanState = NotScanning;
        bluetoothManager->stopScan();
        detectedDevices->clear();
    } else if (bluetoothScanState == ScanningForBoth) {
        bluetoothScanState = SearchingSavedDisplay;
    }
}

// The counterpart of stopBluetoothScanByRemoteRequest: ends the share of the search. From
// SearchingSavedDisplay the scan stops; from ScanningForBoth it continues for the central.
void VHalvexBase::processBrailleDisplayActivated()
{
    if (bluetoothScanState == SearchingSavedDisplay) {
        bluetoothScanState = NotScanning;
        bluetoothManager->stopScan();
        qDebug() << "Bluetooth scan stoped. Not more searching for Braille display";
    } else if (bluetoothScanState == ScanningForBoth) {
        bluetoothScanState = ScanningForCentral;
        qDebug() << "Not more searching for Braille display";
    }
    // Zero only ends the search; the display remains saved in brailleDisplayAddress.
    searchedDisplayAddress = 0;
}

void VHalvexBase::onBrailleDisplayDiscovered(VFoundBluetoothDevice display)
{
    qDebug().noquote() << "Braille display discovered: " + VLogText::outside(display.name) +
                              "\naddress: " + display.address.toString() +
                              "\nis paired: " + VLogText::boolean(display.paired) +
                              "\nis active: " + VLogText::boolean(display.active);
    // The central's list and the search are served independently, so in ScanningForBoth one report
    // goes to both.
    if (bluetoothScanState == ScanningForCentral || bluetoothScanState == ScanningForBoth)
        processFoundBluetoothDevice(display);
    if (bluetoothScanState != SearchingSavedDisplay && bluetoothScanState != ScanningForBoth)
        return;
    const quint64 address = display.address.toUInt64();
    if (address != searchedDisplayAddress || (display.paired && display.active))
        return;
    // A display that is paired but not active needs activation only, while an unpaired one has to
    // be added first.
    const bool accepted = display.paired
                              ? bluetoothManager->activateBrailleDisplay(address, display.name)
                              : bluetoothManager->addBrailleDisplay(address, display.name);
    // A refused request leaves state and searched address as they are, so the next report of the
    // display tries again.
    if (accepted)
        processBrailleDisplayActivated();
}

void VHalvexBase::onSpeakerDiscovered(VFoundBluetoothDevice speaker)
{
    qDebug().noquote() << "Speaker discovered: " + VLogText::outside(speaker.name) +
                              "\naddress: " + speaker.address.toString() +
                              "\nis paired: " + VLogText::boolean(speaker.paired);
    if (bluetoothScanState == ScanningForCentral || bluetoothScanState == ScanningForBoth)
        processFoundBluetoothDevice(speaker);
}

// Keeps one record per address: a new device is appended, a known one is overwritten when
// something about it changed.
void VHalvexBase::processFoundBluetoothDevice(const VFoundBluetoothDevice& device)
{
    const auto record = findBluetoothDevice(device.address.toUInt64(), *detectedDevices);
    if (record == detectedDevices->end()) {
        detectedDevices->append(device);
        qDebug() << "New device added to list";
        setDetectedBluetoothdevices();
        return;
    }
    // A scan can report the same device repeatedly. Without this comparison every repeat would
    // send the unchanged list to the peripheral.
    if (record->name == device.name && record->address == device.address &&
        record->paired == device.paired && record->active == device.active &&
        record->discovered == device.discovered)
        return;
    *record = device;
    qDebug() << "Parameters of the device were updated.";
    setDetectedBluetoothdevices();
}

void VHalvexBase::setDetectedBluetoothdevices()
{
    // Works on a copy, so that the saved devices added below are shown to the central but do not
    // enter detectedDevices, which holds only what was really reported.
    QList<VFoundBluetoothDevice> shown = *detectedDevices;
    auto appendSaved = [&shown](const QString& name, const QBluetoothAddress& address,
                                VFoundBluetoothDevice::DeviceType type) {
        // A saved device needs both address and name to be shown. One already detected keeps its
        // detected record, which avoids a second entry for the same address.
        if (address.isNull() || name.isEmpty() ||
            findBluetoothDevice(address.toUInt64(), shown) != shown.end())
            return;
        VFoundBluetoothDevice saved;
        saved.name = name;
        saved.address = address;
        saved.active = true;
        saved.type = type;
        shown.append(saved);
    };
    appendSaved(brailleDisplayName, brailleDisplayAddress, VFoundBluetoothDevice::BrailleDisplay);
    appendSaved(speakerName, speakerAddress, VFoundBluetoothDevice::Speaker);
    peripheral->setDetectedBluetoothdevices(shown);
}

void VHalvexBase::onAddBrailleDisplay(qulonglong macAddress, bool removeOnDisconnect)
{
    qDebug().noquote() << "Add Braille display: " + addressText(macAddress) +
                              ". Remove on disconnect: " + VLogText::boolean(removeOnDisconnect);
    std::optional<VFoundBluetoothDevice> record;
    if (!findRequestedDevice(macAddress, nullptr, record))
        return;
    const QString name = record->name;
    // Nothing is stored before the manager accepts. After a refusal the previously saved display
    // and its removal setting stay in force.
    if (!bluetoothManager->addBrailleDisplay(macAddress, name))
        return;
    removeDisplayOnDisconnect = removeOnDisconnect;
    brailleDisplayName = name;
    brailleDisplayAddress = QBluetoothAddress(macAddress);
    processBrailleDisplaySet(macAddress, name);
    // The user's choice also ends a search for the display saved earlier; otherwise that one could
    // take over when it comes into range.
    processBrailleDisplayActivated();
}

void VHalvexBase::onActivateBrailleDisplay(qulonglong macAddress, bool removeOnDisconnect)
{
    qDebug().noquote() << "Activate Braille display: " + addressText(macAddress) +
                              ". Remove on disconnect: " + VLogText::boolean(removeOnDisconnect);
    std::optional<VFoundBluetoothDevice> record;
    if (!findRequestedDevice(macAddress, nullptr, record))
        return;
    const QString name = record->name;
    if (!bluetoothManager->activateBrailleDisplay(macAddress, name)) {
        qDebug() << "Failed to activate braille display";
        return;
    }
    // Moves the active mark to the chosen display. Without it the list published below would still
    // show the previous one as active.
    for (VFoundBluetoothDevice& device : *detectedDevices)
        device.active = device.address.toUInt64() == macAddress;
    removeDisplayOnDisconnect = removeOnDisconnect;
    brailleDisplayName = name;
    brailleDisplayAddress = QBluetoothAddress(macAddress);
    setDetectedBluetoothdevices();
    processBrailleDisplaySet(macAddress, name);
    processBrailleDisplayActivated();
}

// Accepts the saved display even if no scan has reported it, so the user can get rid of one that
// is out of range.
void VHalvexBase::onRemoveBrailleDisplay(qulonglong macAddress)
{
    qDebug().noquote() << "Remove Braille display: " + addressText(macAddress);
    std::optional<VFoundBluetoothDevice> listed;
    if (!findRequestedDevice(macAddress, &brailleDisplayAddress, listed))
        return;
    // Removing the active display by hand settles what was asked for at disconnection. Removing
    // another one leaves that request standing.
    if (bluetoothManager->activeDisplayAddress() == macAddress)
        removeDisplayOnDisconnect = false;
    // A refusal counts only for a detected display. A display known just from the saved state is
    // forgotten even if the manager refuses, so it does not stay saved for good.
    if (!removeFromManager(macAddress) && listed)
        return;
    // Otherwise the next start of brltty would try to remove the display a second time.
    if (pendingDisplayRemoval == macAddress)
        pendingDisplayRemoval = 0;
    forgetSavedDisplay(macAddress);
}

// Undoes what onAddBrailleDisplay stored before the outcome was known. A restoredAddress other
// than 0 names the display that is in use again and becomes the saved one; 0 means that there is
// none to go back to.
void VHalvexBase::onBrailleDisplayPairingFailed(quint64 address, quint64 restoredAddress,
                                                QString restoredName)
{
    qDebug().noquote() << "Braille display not paired: " + addressText(address);
    if (pendingDisplayRemoval == address)
        pendingDisplayRemoval = 0;
    // The request belonged to the display that failed; left set, it would remove the restored
    // display when the central disconnects.
    removeDisplayOnDisconnect = false;
    // A display that never paired is not kept: after a restart the node would
    // look for it again, instead of the one the user reads on.
    if (restoredAddress != 0) {
        brailleDisplayName = restoredName;
        brailleDisplayAddress = QBluetoothAddress(restoredAddress);
        processBrailleDisplaySet(restoredAddress, restoredName);
    } else if (address != displayBeingRemoved) {
        // A removal forgets the display itself.
        forgetSavedDisplay(address);
    }
    for (VFoundBluetoothDevice& device : *detectedDevices) {
        const quint64 listed = device.address.toUInt64();
        if (listed == address)
            device.paired = false;
        // With a restoredAddress of 0 no detected device matches, and none stays marked active.
        device.active = listed == restoredAddress;
    }
    setDetectedBluetoothdevices();
}

void VHalvexBase::onAddSpeaker(qulonglong macAddress)
{
    qDebug().noquote() << "Add Speaker: " + addressText(macAddress);
    std::optional<VFoundBluetoothDevice> record;
    if (!findRequestedDevice(macAddress, nullptr, record))
        return;
    const QString name = record->name;
    // The speaker is saved only once the manager accepts it, so a refused request leaves the
    // earlier one in place.
    if (!bluetoothManager->addSpeaker(macAddress, name))
        return;
    speakerName = name;
    speakerAddress = QBluetoothAddress(macAddress);
    processSpeakerAdded(macAddress, name);
}

void VHalvexBase::onRemoveSpeaker(qulonglong macAddress)
{
    qDebug().noquote() << "Remove speaker: " + addressText(macAddress);
    std::optional<VFoundBluetoothDevice> listed;
    if (!findRequestedDevice(macAddress, &speakerAddress, listed))
        return;
    // A refusal ends the removal here even for a speaker that is saved but not detected, unlike
    // for a braille display.
    if (!bluetoothManager->removeSpeaker(macAddress))
        return;
    // Another speaker that goes leaves the saved one saved.
    if (speakerAddress.toUInt64() == macAddress) {
        speakerName.clear();
        speakerAddress.clear();
    }
    processSpeakerRemoved(macAddress);
}

// Returns true if the address was detected or equals the saved one, but fills listed only in the
// first case. Callers that pass nullptr for saved may therefore dereference listed after true;
// callers that pass a saved address must test it first. A device shown to the central only because
// it is saved can thus be removed, but not added or activated.
bool VHalvexBase::findRequestedDevice(quint64 address, const QBluetoothAddress* saved,
                                      std::optional<VFoundBluetoothDevice>& listed) const
{
    const auto record = findBluetoothDevice(address, *detectedDevices);
    if (record != detectedDevices->end())
        listed = *record;
    if (listed || (saved && saved->toUInt64() == address))
        return true;
    qDebug() << "Address was not found";
    return false;
}

// Compares the sinks present with the Bluetooth stream in use and makes at most one change to that
// stream per call: stops it, starts it or leaves it.
void VHalvexBase::updateBluetoothSpeakers()
{
    // A sound server that went away took the main stream with it; once it is
    // back, the node is not left mute.
    if (!audioDevice->hasPlaybackStream())
        audioDevice->startPlaybackStream();
    std::map<QString, QString> sinks;
    audioManager->listSinks(sinks, true);
    if (sinks.empty()) {
        if (audioDevice->hasBluetoothStream()) {
            qDebug() << "No more bluetooth sinks";
            audioDevice->stopBluetoothStream();
        }
        return;
    }
    if (!audioDevice->hasBluetoothStream()) {
        // With several sinks the one with the lowest key is taken, because a std::map iterates in
        // key order. Its value, not its key, is what opens the stream and is compared later.
        const QString description = sinks.begin()->second;
        qDebug().noquote() << "New bluetooth sink found: " + description;
        audioDevice->startBluetoothStream(description);
        return;
    }
    const QString current = audioDevice->bluetoothSinkName();
    const bool stillThere = std::any_of(sinks.cbegin(), sinks.cend(), [&current](const auto& sink) {
        return sink.second == current;
    });
    if (stillThere) {
        qDebug().noquote() << "Current bluetooth sink still exists: " + current;
    } else {
        qDebug() << "Current bluetooth sink disappeared.";
        // Only stops. If another sink is present, the next call finds no stream and starts one
        // there, about five seconds later.
        audioDevice->stopBluetoothStream();
    }
}

// --- Wi-Fi ---

void VHalvexBase::onStartMonitoringWiFi(bool start)
{
    qDebug().noquote() << "Start monitoring Wi-Fi: " + VLogText::boolean(start);
    if (!start) {
        accessPointsTimer->stop();
        return;
    }
    // A repeated request neither lists the networks again nor restarts the running interval.
    if (accessPointsTimer->isActive())
        return;
    // The timer fires first after its full interval; this call spares the central those five
    // seconds of waiting.
    updateWiFiAccessPoints();
    accessPointsTimer->start();
}

// Refills the shared list in place, so iterators from findAccessPoint must not be used after it.
void VHalvexBase::updateWiFiAccessPoints()
{
    wifiManager->listWirelessNetworks(*visibleAccessPoints);
    peripheral->setVisibleAccessPoints(*visibleAccessPoints);
}

void VHalvexBase::onActivateWiFiConnectionRequested(QString ssid)
{
    qDebug().noquote() << "Activate Wi-Fi connection: " + ssid;
    const auto accessPoint = findAccessPoint(ssid, *visibleAccessPoints);
    if (accessPoint == visibleAccessPoints->cend()) {
        qDebug() << "SSID was not found";
        return;
    }
    // Activation needs a saved connection, since this request brings no password; a new network
    // goes through onAddWiFiConnectionRequested.
    if (!accessPoint->hasConnection) {
        qDebug() << "SSID was not conneted before";
        return;
    }
    if (wifiManager->connectToNetwork(ssid, accessPoint->devicePath.path(),
                                      accessPoint->accessPointPath.path()))
        updateWiFiAccessPoints();
    else
        qDebug() << "Failed to activate connection";
}

void VHalvexBase::onAddWiFiConnectionRequested(QString ssid, QString password)
{
    qDebug().noquote() << "Add new Wi-Fi connection: " + ssid;
    const auto accessPoint = findAccessPoint(ssid, *visibleAccessPoints);
    if (accessPoint == visibleAccessPoints->cend()) {
        qDebug() << "SSID was not found";
        return;
    }
    if (accessPoint->hasConnection) {
        qDebug() << "SSID is already added";
        return;
    }
    // A copy, because updateWiFiAccessPoints refills the list that the iterator points into.
    const VAccessPoint target = *accessPoint;
    // Created ahead of the request, so that it is in place before the device begins to connect. If
    // the request fails it is deleted directly, as nothing is connected to it yet.
    auto* activation = new VWiFiActivation(target.devicePath, this);
    QDBusObjectPath profile;
    if (!wifiManager->addWirelessConnection(target, password, &profile)) {
        delete activation;
        qDebug() << "Failed to activate connection";
        return;
    }
    connect(activation, &VWiFiActivation::finished, this,
            [this, activation, profile](VWiFiActivation::Result result) {
                // The object is still emitting the signal handled here, so it may only be deleted
                // later, from the event loop.
                activation->deleteLater();
                onWiFiActivationFinished(profile, result);
            });
    // Shows the central the added network at once; onWiFiActivationFinished lists again when the
    // outcome is known.
    updateWiFiAccessPoints();
}

// Only a refused password deletes the profile. After a plain Failed the profile stays, so the
// network can be activated later without entering the password again.
void VHalvexBase::onWiFiActivationFinished(const QDBusObjectPath& profile,
                                           VWiFiActivation::Result result)
{
    if (result == VWiFiActivation::Result::Failed ||
        result == VWiFiActivation::Result::PasswordRefused)
        qDebug() << "Failed to activate connection";
    // NetworkManager keeps a profile whose password the network refused and
    // would later refuse it again; gone, the network can be added anew with
    // the right one, and the Halvex sees it unsaved.
    if (result == VWiFiActivation::Result::PasswordRefused &&
        !wifiManager->deleteConnection(profile))
        qDebug() << "Failed to delete connection";
    updateWiFiAccessPoints();
}

// The name is not looked up among the visible access points, so a network out of range can be
// removed too.
void VHalvexBase::onRemoveWiFiConnectionRequested(QString ssid)
{
    qDebug().noquote() << "Remove Wi-Fi connection: " + ssid;
    if (wifiManager->deleteWirelessConnection(ssid))
        updateWiFiAccessPoints();
    else
        qDebug() << "Failed to delete connection";
}

// --- Log upload ---

void VHalvexBase::onSendLogs()
{
    if (!peripheral->sendingLogsEnabled())
        return;
    qDebug() << "ready log to server...";
    const QDateTime now = QDateTime::currentDateTime();
    // The -1 only stands in the log line for a missing time; whether an upload is due is decided
    // by isValid.
    const qint64 sinceLast = lastLogsSendTime.isValid() ? lastLogsSendTime.secsTo(now) : -1;
    const bool due = !lastLogsSendTime.isValid() || sinceLast > LOG_UPLOAD_INTERVAL_SECONDS;
    qDebug().noquote() << "ret func send log to server part 1" << VLogText::boolean(due)
                       << sinceLast << LOG_UPLOAD_INTERVAL_SECONDS;
    // Packing blocks the main thread, so nothing is packed that could not be sent.
    bool archived = false;
    // The checks run from left to right and stop at the first that fails, so the messages about a
    // missing server or archive path appear only when an upload is due.
    if (due && logServerUsable() && logArchiveUsable()) {
        const QStringList files = logFiles();
        // Here the configured path is itself one of the logs, and the archive would be written
        // onto its own source. The member is changed, not a copy, so uploadLogs later opens the
        // same .zip file.
        if (logArchivePath == QLatin1String("/tmp/recognition-module.log"))
            logArchivePath = QStringLiteral("/tmp/recognition-module.zip");
        archived = logArchiver.pack(VDevicePath::resolve(logArchivePath), files);
    }
    qDebug().noquote() << "ret func send log to server part 2" << VLogText::boolean(archived);
    if (archived)
        uploadLogs();
}

bool VHalvexBase::logServerUsable() const
{
    if (logServerUrl.isEmpty()) {
        qDebug() << "Log server is not configured";
        return false;
    }
    // Any other scheme would be served by another of Qt's backends: a file
    // URL, for one, writes the archive locally and reports success.
    if (!logServerUrl.isValid() || logServerUrl.scheme() != QLatin1String("ftp") ||
        logServerUrl.host().isEmpty()) {
        // toDisplayString leaves out a password contained in the URL, so it does not reach the
        // log.
        qDebug().noquote() << "Log server is not an ftp URL: " + logServerUrl.toDisplayString();
        return false;
    }
    return true;
}

bool VHalvexBase::logArchiveUsable() const
{
    // zip would make an archive named ".zip" in the working directory.
    if (logArchivePath.isEmpty()) {
        qDebug() << "Log archive path is not configured";
        return false;
    }
    return true;
}

QStringList VHalvexBase::logFiles() const
{
    // zip takes any argument that begins with "-" for an option, and some of
    // its options delete or run things: every path is handed over absolute.
    QStringList listed;
    QFile listFile(VDevicePath::resolve(QString::fromLatin1(LOG_LIST_FILE)));
    if (listFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream lines(&listFile);
        while (!lines.atEnd()) {
            // Trimming removes stray blanks and line ends around a path, which would otherwise
            // make the file seem absent.
            const QString path = lines.readLine().trimmed();
            qDebug().noquote() << "list files from file " + path;
            const QFileInfo file(VDevicePath::resolve(path));
            // The test for an empty path is on the line as read, before it was resolved, so a
            // blank line cannot add a directory to the archive.
            if (!path.isEmpty() && file.exists())
                listed.append(file.absoluteFilePath());
        }
    }
    // One existing file in the list is enough to replace the defaults entirely; the two sets are
    // not merged.
    if (!listed.isEmpty()) {
        qDebug().noquote() << "list files to pucking" << listed.join(QLatin1Char(' '));
        return listed;
    }
    QStringList defaults;
    for (const char* path : DEFAULT_LOG_FILES)
        defaults.append(VDevicePath::resolve(QString::fromLatin1(path)));
    return defaults;
}

// Runs only after a successful pack. It returns once the transfer is under way, and the result
// arrives in the lambda below.
void VHalvexBase::uploadLogs()
{
    qDebug() << "log to server...";
    const QFileInfo archiveInfo(logArchivePath);
    // A path containing "ition-module", such as /tmp/recognition-module.zip, gives "-mr"; other
    // paths give "-sm-at".
    const QString tag = logArchivePath.contains(QLatin1String("ition-module"))
                            ? QStringLiteral("-mr")
                            : QStringLiteral("-sm-at");
    // Device 12 at second 1000 with the archive /tmp/recognition-module.zip gives 12-1000-mr.zip.
    // The time keeps successive uploads of a device apart. completeSuffix takes everything after
    // the first dot of the file name, so a.tar.gz keeps tar.gz.
    const QString remoteName = QString::number(deviceNumber) + '-' +
                               QString::number(QDateTime::currentSecsSinceEpoch()) + tag + '.' +
                               archiveInfo.completeSuffix();
    // Resolving replaces whatever follows the last slash of the base path: a base path of /logs/
    // gives /logs/name, whereas /logs gives /name. The configured URL needs the final slash to
    // keep its directory.
    QUrl url = logServerUrl.resolved(QUrl(remoteName));
    url.setUserName(logServerUserName);
    url.setPassword(logServerPassword);
    url.setPort(logServerUrl.port(LOG_SERVER_PORT));

    QFile archive(VDevicePath::resolve(logArchivePath));
    // lastLogsSendTime stays unchanged, so the upload is still due at the next tick.
    if (!archive.open(QIODevice::ReadOnly))
        return;
    // The archive is read into memory as a whole, so the request does not depend on the local
    // QFile, which closes when this method returns.
    QNetworkReply* reply = networkAccessManager->put(QNetworkRequest(url), archive.readAll());
    // The mask is built from the password in use now; a later setLogServer may change the member
    // before the reply finishes. The reply as context object drops the connection when it is
    // destroyed.
    connect(reply, &QNetworkReply::finished, reply,
            [this, reply, mask = VSecretMask(logServerPassword)] {
                if (reply->error() != QNetworkReply::NoError) {
                    // The error text can quote the URL with the password in it, hence the mask.
                    qDebug().noquote()
                        << "Failed to send logs: " + mask.apply(reply->errorString());
                } else {
                    // Counted from the end of a successful transfer. A failure leaves the time
                    // alone, so the next tick packs and sends again instead of waiting an hour.
                    lastLogsSendTime = QDateTime::currentDateTime();
                    processLogsSent();
                    qDebug() << "Logs were sent";
                }
                // Qt leaves deleting a finished reply to the caller, and it must not happen
                // directly inside the reply's own signal.
                reply->deleteLater();
            });
}

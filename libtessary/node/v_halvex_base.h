#pragma once

#include "node/v_log_archiver.h"
#include "records/v_found_bluetooth_device.h"
#include "records/v_wifi_access_point.h"
#include "wifi/v_wifi_activation.h"

#include <QBluetoothAddress>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;
class VAudioDevice;
class VAudioManager;
class VBluetoothManager;
class VBrailleDisplay;
class VBrailleUsbMonitor;
class VHalvexPeripheral;
class VWiFiManager;

// The first record of `list` with this address, or its end.
QList<VFoundBluetoothDevice>::iterator findBluetoothDevice(quint64 address,
                                                           QList<VFoundBluetoothDevice>& list);
// The first access point whose SSID is exactly `ssid`, or the list's end.
QList<VAccessPoint>::const_iterator findAccessPoint(const QString& ssid,
                                                    const QList<VAccessPoint>& list);

// The central object of a node program: owns the GATT service and every
// component, turns the Halvex's requests into component calls and hook calls,
// and keeps the lists of accessories and networks shown to the Halvex.
// Programs add behaviour only by implementing the hooks.
class VHalvexBase : public QObject
{
    Q_OBJECT
public:
    VHalvexBase(VHalvexPeripheral* peripheral, uint deviceNumber, const QString& applicationName,
                uint frameCount, const QString& outputDeviceName, uint sampleRate,
                const std::chrono::milliseconds& phraseLifetime, bool keyboardEnabled,
                bool autoAdvanceDisabled, const QBluetoothAddress& uartAdapterAddress,
                const QBluetoothAddress& usbAdapterAddress, const QString& logArchivePath,
                const QString& secondAudioDevice);

    void registerInitialParameters(const QString& brailleDisplayName, quint64 brailleDisplayAddress,
                                   const QString& speakerName, quint64 speakerAddress,
                                   bool installUpdatesAutomatically, uchar updateStatus,
                                   const QString& installedVersion, const QString& availableVersion,
                                   const QString& updateMessage, bool sendLogs,
                                   const QDateTime& lastLogsSendTime);
    void setUpdateStatus(uchar status, const QString& installedVersion,
                         const QString& availableVersion, const QString& updateMessage);
    void setPowerLevel(uchar value);
    void setCurrentIpAddress(uint value);
    quint32 currentWiFiIpAddress() const;
    bool ethernetConnected() const;
    void sendLocalAlarmRequest();
    void showBrailleText(const QString& text);
    void clearTextsOnBrailleDisplay();
    void removeLastPhraseOnBrailleDisplay();
    void playSound(const short* samples, uint count);
    void stopSound();
    void startSecondAudioStream(bool on);
    void processBrailleDisplayActivated();
    void stopBluetoothScanByRemoteRequest();
    // Where logs are uploaded: an ftp URL ending with "/" (port 21 unless it
    // names one), and the account. Nothing is uploaded until this is set.
    void setLogServer(const QUrl& baseUrl, const QString& userName, const QString& password);

public slots:
    virtual void start(bool advertise);

protected:
    virtual void processAlarmRequest() = 0;
    virtual void processIdentificationRequest() = 0;
    virtual bool processSetMinFreeSpaceRequest(uchar percent) = 0;
    virtual bool otherPeripheralsAreKnown() = 0;
    virtual void processBrailleDisplaySet(quint64 address, const QString& name) = 0;
    virtual void processNewAudioModuleAddressReceived(const QBluetoothAddress& address) = 0;
    virtual void processBrailleDisplayRemoved(quint64 address) = 0;
    virtual void processSpeakerAdded(quint64 address, const QString& name);
    virtual void processSpeakerRemoved(quint64 address);
    virtual void processBrailleInput(const QString& text);
    virtual void processCurrentBrailleInputTextChanged(const QString& text);
    virtual void processSetUserLanguageRequest(uchar language);
    virtual void processSendLogsRequest(bool sendLogs) = 0;
    virtual void processSetInstallUpdatesAutomaticallyRequested(bool automatically) = 0;
    virtual bool processInstallUpdateRequested() = 0;
    virtual void processLogsSent() = 0;
    virtual void processHalvexConnected();
    virtual void processHalvexDisconnected();
    virtual void processBrlttyStarted(bool started);

protected slots:
    virtual void processGattError() = 0;

protected:
    // Publishes the detected devices, with the saved display and speaker.
    void setDetectedBluetoothdevices();
    void processFoundBluetoothDevice(const VFoundBluetoothDevice& device);

    VHalvexPeripheral* peripheral;
    uint deviceNumber;
    QString logArchivePath;
    QTimer* accessPointsTimer;
    VWiFiManager* wifiManager;
    std::shared_ptr<QList<VAccessPoint>> visibleAccessPoints;
    VBrailleDisplay* brailleDisplay;
    // Why the Bluetooth manager scans, if it does.
    enum ScanState : qint32 {
        NotScanning = 0,
        ScanningForCentral = 1,
        SearchingSavedDisplay = 2,
        ScanningForBoth = 3,
    };
    ScanState bluetoothScanState = NotScanning;
    VBluetoothManager* bluetoothManager;
    std::shared_ptr<QList<VFoundBluetoothDevice>> detectedDevices;
    quint64 searchedDisplayAddress = 0;
    bool removeDisplayOnDisconnect = false;
    // A display added for a connection only that the manager refused to
    // remove when the central went, because it was still pairing it; 0 when
    // none.
    quint64 pendingDisplayRemoval = 0;
    // The display the node is asking the manager to remove, while it asks.
    quint64 displayBeingRemoved = 0;
    std::shared_ptr<VAudioDevice> audioDevice;
    QTimer* speakersTimer;
    std::shared_ptr<VAudioManager> audioManager;
    VBrailleUsbMonitor* usbMonitor;
    QString usbDisplayPath;
    QString brailleDisplayName;
    QBluetoothAddress brailleDisplayAddress;
    QString speakerName;
    QBluetoothAddress speakerAddress;
    QTimer* logsTimer;
    QNetworkAccessManager* networkAccessManager;
    QDateTime lastLogsSendTime;
    VLogArchiver logArchiver;
    QString secondAudioDevice;
    QUrl logServerUrl;
    QString logServerUserName;
    QString logServerPassword;

private slots:
    void onHalvexConnected();
    void onHalvexDisconnected();
    void onAlarmRequested();
    void onIdentificationRequested();
    void onSetMinFreeSpaceRequested(uchar minFreeSpacePercent);
    void onSetUserLanguageRequested(uchar language);
    void onSetSendingLogsRequested(bool sendLogs);
    void onActivateWiFiConnectionRequested(QString ssid);
    void onRemoveWiFiConnectionRequested(QString ssid);
    void onAddWiFiConnectionRequested(QString ssid, QString password);
    void onStartMonitoringWiFi(bool start);
    void updateWiFiAccessPoints();
    void onStartMonitoringBrailleDisplays(bool start);
    void onAddBrailleDisplay(qulonglong macAddress, bool removeOnDisconnect);
    void onRemoveBrailleDisplay(qulonglong macAddress);
    void onActivateBrailleDisplay(qulonglong macAddress, bool removeOnDisconnect);
    void onBrlttyStarted(bool started);
    void onBrailleDisplayDiscovered(VFoundBluetoothDevice display);
    void onBrailleDisplayPairingFailed(quint64 address, quint64 restoredAddress,
                                       QString restoredName);
    void onSpeakerDiscovered(VFoundBluetoothDevice speaker);
    void onAudioModuleAddressGot(QBluetoothAddress address);
    void onAddSpeaker(qulonglong macAddress);
    void onRemoveSpeaker(qulonglong macAddress);
    void updateBluetoothSpeakers();
    void onUsbBrailleDisplayConnected(QString driverName, QString devicePath);
    void onUsbBrailleDisplayRemoved(QString devicePath);
    void onNewBrailleInput(QString text);
    void onCurrentBrailleInputTextChanged(QString text);
    void onSetInstallUpdatesAutomaticallyRequested(bool automatically);
    void onInstallUpdateRequested();
    void onSendLogs();
    void onSystemBusLost();

private:
    // Looks up the device a request of the central names, among the detected
    // devices; a removal also accepts the saved device of its kind, `saved`,
    // which need not be in range. When neither holds it, logs "Address was
    // not found" and returns false. `listed` receives the detected device.
    bool findRequestedDevice(quint64 address, const QBluetoothAddress* saved,
                             std::optional<VFoundBluetoothDevice>& listed) const;
    // Removes the display that a central that went had added for its
    // connection only, now or once the manager has paired it.
    void removeDisplayAddedForConnection(quint64 address);
    // The display at `address` is gone: forgotten when it is the saved one,
    // and the program told.
    void forgetSavedDisplay(quint64 address);
    // Asks the manager to remove the display; whether it took the request.
    bool removeFromManager(quint64 address);
    // The activation of a profile that the central added has ended.
    void onWiFiActivationFinished(const QDBusObjectPath& profile, VWiFiActivation::Result result);
    // The files to pack: the list file's existing entries, or the default list.
    QStringList logFiles() const;
    // Whether the log server is set and an ftp server; logs why not.
    bool logServerUsable() const;
    // Whether there is a path to pack the logs into; logs why not.
    bool logArchiveUsable() const;
    void uploadLogs();
};

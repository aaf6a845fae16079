#pragma once

#include "peripheral/v_text_queue.h"
#include "records/v_found_bluetooth_device.h"
#include "records/v_wifi_access_point.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QList>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyController>
#include <QLowEnergyServiceData>
#include <QMap>
#include <QObject>
#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

class QTimer;
class VPeripheralController;
class VPeripheralService;

// The node's GATT server: the one primary service the Halvex talks to, its
// advertising, and the translation between the central's writes and Qt
// signals. Each node role derives its adapter from this class.
class VHalvexPeripheral : public QObject
{
    Q_OBJECT
public:
    static const QBluetoothUuid TELEMETRY_CHARACTERISTIC_UUID;
    static const QBluetoothUuid CONFIGURATION_CHARACTERISTIC_UUID;
    static const QBluetoothUuid CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID;
    static const QBluetoothUuid CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID;
    static const QBluetoothUuid PASSWORD_CHARACTERISTIC_UUID;
    static const QBluetoothUuid CONNECTION_TO_ADD_CHARACTERISTIC_UUID;
    static const QBluetoothUuid ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID;
    static const std::array<QBluetoothUuid, 10> ACCESS_POINTS_CHARACTERISTIC_UUID;
    static const QBluetoothUuid PERIPHERALS_ADDRESSES_UUID;
    static const QBluetoothUuid DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID;
    static const QBluetoothUuid BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID;
    static const QBluetoothUuid BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID;
    static const QBluetoothUuid BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID;
    static const std::array<QBluetoothUuid, 5> BLUETOOTH_DEVICES_CHARACTERISTIC_UUID;
    static const QBluetoothUuid TEXT_STREAM_CHARACTERISTIC_UUID;
    static const QBluetoothUuid TEXT_RECEIVED_CHARACTERISTIC_UUID;
    static const QBluetoothUuid UPDATE_CHARACTERISTIC_UUID;
    static const QBluetoothUuid RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID;
    static const QBluetoothUuid RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID;
    static const QBluetoothUuid FLAGS_DESCRIPTOR_UUID;
    static const QBluetoothUuid BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID;

    // Bytes of a telemetry record, the base's share and the role's together.
    static constexpr int TELEMETRY_SIZE = 20;
    // How often the node looks for its BLE adapter once it has gone, and how
    // long it waits for it before it ends for its unit to start it again.
    static constexpr std::chrono::milliseconds ADAPTER_RETRY_INTERVAL{2000};
    static constexpr std::chrono::seconds ADAPTER_WAIT_LIMIT{30};

    // The state of the software update that the role adapters send in their
    // telemetry share, one byte on the wire.
    enum UpdateStatus : uchar {
        NoUpdatePossible = 1,
        UpdateAvailable = 2,
        InstallationRunning = 3,
        InstallationFailed = 4,
    };

    // Bounds of the phrases waiting for the central (the one being sent is not
    // counted): room for a text as long as the longest one the node accepts
    // from the central and as much again.
    static constexpr int MAX_QUEUED_TEXTS = 64;
    static constexpr int MAX_QUEUED_TEXT_BYTES = 128 * 1024;
    // The longest text accepted from the central, terminator not counted.
    static constexpr int MAX_RECEIVED_TEXT_BYTES = 64 * 1024;

    VHalvexPeripheral(const QString& name, const QBluetoothUuid& serviceUuid, QObject* parent);

    void startAdvertising(bool serviceOnly);
    void stopAdvertising();
    void restartAdvertising();

    QByteArray characteristicValue(const QBluetoothUuid& characteristic) const;
    void writeCharacteristic(const QBluetoothUuid& characteristic, const QByteArray& value);
    void writeDescriptor(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                         const QByteArray& value);

    bool connected() const { return isConnected; }
    bool sendingLogsEnabled() const { return sendingLogs; }
    QString currentInstalledVersion() const { return installedVersion; }
    QLowEnergyController::ControllerState controllerState() const;
    const QLowEnergyAdvertisingData& advertisement() const { return advertisingData; }

    void setBrailleConnectedViaUsb(bool value, bool notify);
    void setWiFiIpAddress(uint value, bool notify);
    void setPowerLevel(uchar value, bool notify);
    void setSendingLogs(bool value, bool notify);
    void setMinFreeSpace(uchar value, bool notify);
    bool sendLocalAlarmRequest();
    void sendUpdateVersions();
    void sendText(const QString& text);
    void setVisibleAccessPoints(const QList<VAccessPoint>& accessPoints);
    void setDetectedBluetoothdevices(const QList<VFoundBluetoothDevice>& devices);

    virtual void setInstallUpdatesAutomatically(bool value, bool notify) = 0;
    virtual void setUpdateStatus(uchar status, const QString& installedVersion,
                                 const QString& availableVersion, const QString& message,
                                 bool notify);
    virtual QLowEnergyServiceData getServiceDescription() const;
    virtual void parseConfigurationCharacteristic(const QByteArray& value);
    virtual void descriptorWritten(const QBluetoothUuid& characteristic,
                                   const QBluetoothUuid& descriptor, const QByteArray& value);
    virtual void appendTelemetry(QByteArray& record);
    virtual void parsePeripheralsAddresses(const QByteArray& value) = 0;

signals:
    void halvexConnected();
    void halvexDisconnected();
    void telemetryChanged();
    void alarmRequested();
    void identificationRequested();
    void setMinFreeSpaceRequested(uchar minFreeSpacePercent);
    void setUserLanguageRequested(uchar language);
    void setSendingLogsRequested(bool sendLogs);
    void activateWiFiConnectionRequested(QString ssid);
    void removeWiFiConnectionRequested(QString ssid);
    void addWiFiConnectionRequested(QString ssid, QString password);
    void startMonitoringWiFi(bool start);
    void startMonitoringBrailleDisplays(bool start);
    void addBrailleDisplay(qulonglong macAddress, bool removeOnDisconnect);
    void activateBrailleDisplay(qulonglong macAddress, bool removeOnDisconnect);
    void removeBrailleDisplay(qulonglong macAddress);
    void addSpeaker(qulonglong macAddress);
    void removeSpeaker(qulonglong macAddress);
    void gattError();
    void audioModuleAddressGot(QBluetoothAddress address);
    void halvexSubscribedForText();
    void setInstallUpdatesAutomaticallyRequested(bool automatically);
    void installUpdateRequested();
    void userTextReceived(QString text);

public slots:
    void updateTelemetry();

protected:
    using CharacteristicHandler = std::function<void(const QByteArray&)>;
    using Clock = std::chrono::steady_clock;

    // Stores a telemetry field; only a change is published, and only with
    // notify.
    template <typename T>
    void setTelemetryField(T& field, T value, bool notify)
    {
        if (field == value)
            return;
        field = value;
        if (notify)
            emit telemetryChanged();
    }
    // Keeps the first handler registered for a UUID.
    void addCharacteristicHandler(const QBluetoothUuid& characteristic,
                                  CharacteristicHandler handler);
    // The clock of the disconnect window. It is monotonic so that setting the
    // system time cannot fake or hide a burst of disconnects.
    virtual Clock::time_point now() const;
    // Registers a handler a member function for each characteristic, called
    // through the member pointer so that an override is the one called.
    template <typename Role>
    void addCharacteristicParsers(
        std::initializer_list<std::pair<QBluetoothUuid, void (Role::*)(const QByteArray&)>> parsers)
    {
        Role* role = static_cast<Role*>(this);
        for (const auto& [characteristic, parse] : parsers)
            addCharacteristicHandler(
                characteristic,
                [role, parse = parse](const QByteArray& value) { (role->*parse)(value); });
    }
    // A characteristic of the service; a notifying one carries the client
    // configuration descriptor the central subscribes with.
    static QLowEnergyCharacteristicData
    characteristicData(const QBluetoothUuid& uuid,
                       QLowEnergyCharacteristic::PropertyTypes properties);
    static QByteArray littleEndian64(quint64 value);
    // A little-endian 64-bit address at `offset`, or 0 when `value` is too short.
    static quint64 readAddress(const QByteArray& value, int offset);
    // The peripherals' addresses record holds the other node's address, then
    // the audio module's; each is published unless the record gives none.
    template <typename Role>
    void publishPeripheralsAddresses(const QByteArray& value,
                                     void (Role::*otherNodeAddressGot)(QBluetoothAddress))
    {
        const auto [otherNode, audioModule] = readPeripheralsAddresses(value);
        if (!otherNode.isNull())
            (static_cast<Role*>(this)->*otherNodeAddressGot)(otherNode);
        if (!audioModule.isNull())
            emit audioModuleAddressGot(audioModule);
    }
    static std::pair<QBluetoothAddress, QBluetoothAddress>
    readPeripheralsAddresses(const QByteArray& value);
    // The role's bytes of a configuration record: a byte beyond its end
    // counts as 0, which requests nothing.
    static uchar configurationByte(const QByteArray& value, int offset);
    // A three-state byte of a configuration record: 0 leaves the setting
    // alone, 1 asks for false, any other value for true.
    template <typename Role>
    void requestThreeState(const QByteArray& value, int offset, void (Role::*request)(bool))
    {
        if (const uchar byte = configurationByte(value, offset))
            (static_cast<Role*>(this)->*request)(byte != 1);
    }
    // The base hands a role a full telemetry record; anything shorter is
    // padded with zeros rather than written past its end.
    static void padTelemetry(QByteArray& record);

    void parseConnectionToActivateCharacteristic(const QByteArray& value);
    void parseConnectionToRemoveCharacteristic(const QByteArray& value);
    void parsePasswordCharacteristic(const QByteArray& value);
    void parseConnectionToAddCharacteristic(const QByteArray& value);
    void parseDisplayToActivateCharacteristic(const QByteArray& value);
    void parseBluetoothDeviceToAddCharacteristic(const QByteArray& value);
    void parseBluetoothDeviceToRemoveCharacteristic(const QByteArray& value);
    void parseTextReceivedCharacteristic(const QByteArray& value);
    void parseReceiveTextCharacteristic(const QByteArray& value);
    void sendNextPart();
    // Ends the phrase being sent where it is; its unsent rest is dropped.
    void endPhraseBeingSent();
    // Ends the phrase being sent and forgets every waiting phrase.
    void dropTextsForCentral();
    // Forgets what the central wrote of a text so far.
    void dropReceivedText();

    bool isConnected = false;
    VPeripheralController* controller = nullptr;
    VPeripheralService* service = nullptr;
    QLowEnergyAdvertisingData advertisingData;
    bool brailleConnectedViaUsb = false;
    uint wifiIpAddress = 0;
    uchar powerLevel = 0xFF;
    bool sendingLogs = false;
    bool localAlarmRequested = false;
    uchar minFreeSpace = 0xFF;
    QMap<QBluetoothUuid, CharacteristicHandler> characteristicHandlers;
    QString wifiPassword;
    QBluetoothUuid serviceUuid;
    QList<Clock::time_point> disconnectTimes;
    bool restartingAdvertising = false;
    QTimer* textReceivedTimer = nullptr;
    // The phrase being sent, terminator included, and where its unsent rest
    // begins.
    QByteArray currentTextBytes;
    int currentTextOffset = 0;
    bool sendingText = false;
    VTextQueue textQueue{MAX_QUEUED_TEXTS, MAX_QUEUED_TEXT_BYTES};
    // Phrases wait in the queue until the central listens to the text stream.
    bool textStreamSubscribed = false;
    QString installedVersion;
    QString availableVersion;
    QString updateMessage;
    // What the central wrote of a text, up to its first zero byte.
    QByteArray receivedTextBytes;
    // A zero byte ended the text inside a chunk; it completes with the next
    // chunk that ends with one.
    bool receivedTextEnded = false;
    // A text grew too long: its chunks are ignored up to the one that ends it.
    bool discardingReceivedText = false;

private slots:
    void onCharacteristicChanged(const QBluetoothUuid& characteristic, const QByteArray& value);
    void onDescriptorWritten(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                             const QByteArray& value);
    void onDisconnected();
    void onError(QLowEnergyController::Error newError);
    void onStateChanged(QLowEnergyController::ControllerState state);
    void onTextReceivedNotificationTimeout();
    // Builds the controller again while the BLE adapter is away.
    void retryAdapter();

private:
    // A slot of a device or network list: read-only, with the flags
    // descriptor the central reads next to the name.
    static QLowEnergyCharacteristicData slotData(const QBluetoothUuid& uuid,
                                                 const QBluetoothUuid& flags, int flagsSize);
    void buildController();
    // The controller came on another adapter than the node's: it is dropped,
    // and the node looks again later or, after the limit, ends.
    void waitForAdapter(const QBluetoothAddress& defaultAdapter);
    void startControllerAdvertising();
    void onTextStreamSubscription(bool subscribed);
    void queueText(const QByteArray& phrase);

    // A rebuild waits for the old controller to be deleted; these hold the
    // request meanwhile.
    bool rebuildPending = false;
    bool pendingServiceOnly = true;
    // The adapter of the first controller, which every later one must use:
    // the Halvex knows the node by its address.
    QBluetoothAddress bleAdapter;
    std::optional<Clock::time_point> adapterAwaySince;
    QTimer* adapterRetryTimer;
};

/*
 * Runs a node without real effects: each hook the node base calls adds one line of text to a
 * shared list, and the three that must answer return a flag the test has set. Accessors open the
 * base's inherited components, timers and saved values, so that a test can drive a component or
 * fire a clock directly. The bench puts such a node on an in-memory radio beside a central. A test
 * then acts through the central and reads the outcome from the list or from the notifications.
 */
#pragma once

#include "node/v_halvex_base.h"
#include "process_wait.h"
#include "test_peripheral.h"
#include "wifi/v_network_interfaces.h"
#include "wifi/v_wifi_manager.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QTimer>

class VBluetoothManager;
class VBrailleDisplay;
class VBrailleUsbMonitor;

// A node program that only records which hooks ran, with their values.
class TestNode : public VHalvexBase
{
    Q_OBJECT
public:
    // Only the adapter and the archive path vary between tests. The base receives the same adapter
    // pointer that the field below keeps under its test type.
    explicit TestNode(TestPeripheral* adapter,
                      const QString& logArchivePath = QStringLiteral("/tmp/test-node.zip"))
        : VHalvexBase(adapter, 7, QStringLiteral("test-node"), 512, QString(), 16000,
                      std::chrono::milliseconds(60000), true, true, QBluetoothAddress(),
                      QBluetoothAddress(), logArchivePath, QString())
        , adapter(adapter)
    {
    }

    TestPeripheral* adapter;
    // One list for all hooks, in call order, so a test can check the sequence as well as the
    // values. Nothing in this class empties it.
    QStringList hooks;
    // The answers are read when the hook runs, so set them before the request is made.
    bool acceptMinFreeSpace = true;
    bool acceptInstall = true;
    bool otherPeripheralsKnown = false;

    // Reach the components as their own threads or daemons would.
    VBluetoothManager* bluetooth() const { return bluetoothManager; }
    VBrailleUsbMonitor* usb() const { return usbMonitor; }
    VBrailleDisplay* display() const { return brailleDisplay; }
    qint32 scanState() const { return bluetoothScanState; }
    // The accessories as the node keeps them.
    QList<VFoundBluetoothDevice> detected() const { return *detectedDevices; }
    quint64 searchedDisplay() const { return searchedDisplayAddress; }
    bool removesDisplayOnDisconnect() const { return removeDisplayOnDisconnect; }
    // Name and address are joined by one space, which stays in front of the address when the name
    // is empty.
    QString savedDisplay() const
    {
        return brailleDisplayName + ' ' + brailleDisplayAddress.toString();
    }
    QString savedSpeaker() const { return speakerName + ' ' + speakerAddress.toString(); }

    // NetworkManager's mock may answer slowly on a loaded machine; the Wi-Fi
    // client's own deadline is tested on the client.
    void useUnhurriedWiFiClient()
    {
        // The old client is destroyed here and only this field gets the new one, so call this
        // before keeping a pointer from the field.
        delete wifiManager;
        wifiManager = new VWiFiManager(this, std::make_shared<VNetworkInterfaces>(),
                                       std::chrono::milliseconds(PROCESS_WAIT_MS));
    }

    // The access-point list's clock, without waiting five seconds.
    QTimer* accessPointsClock() const { return accessPointsTimer; }
    // Emits the timer's signal by name, whether or not the timer is running; its schedule stays as
    // it was.
    void tickAccessPointsClock() { QMetaObject::invokeMethod(accessPointsTimer, "timeout"); }

    // The log upload's clock and what it keeps, without waiting a minute.
    QTimer* logsClock() const { return logsTimer; }
    void tickLogsClock() { QMetaObject::invokeMethod(logsTimer, "timeout"); }
    QDateTime lastLogsUpload() const { return lastLogsSendTime; }
    // A zip that hangs is stopped after this long instead.
    void setLogPackingTimeLimit(std::chrono::milliseconds limit)
    {
        // Replaces the whole archiver, so set the limit before the packing it should apply to.
        logArchiver = VLogArchiver(limit);
    }
    QString archivePath() const { return logArchivePath; }
    // Requests in flight are the manager's children until they are deleted.
    QList<QNetworkReply*> pendingUploads() const
    {
        return networkAccessManager->findChildren<QNetworkReply*>();
    }

protected:
    void processAlarmRequest() override { hooks << "alarm"; }
    void processIdentificationRequest() override { hooks << "identification"; }
    bool processSetMinFreeSpaceRequest(uchar percent) override
    {
        // The uchar is promoted to int, so 20 is recorded as "minFreeSpace 20" and not as a
        // character.
        hooks << QString("minFreeSpace %1").arg(percent);
        return acceptMinFreeSpace;
    }
    bool otherPeripheralsAreKnown() override
    {
        // The question is recorded too, so it takes a place in the expected list.
        hooks << "otherPeripheralsAreKnown";
        return otherPeripheralsKnown;
    }
    void processBrailleDisplaySet(quint64 address, const QString& name) override
    {
        // The address is lower-case hex without padding: 0x001122334455 gives "displaySet
        // 1122334455" and then the name. The name is filled in last, so a "%1" inside it stays as
        // it is.
        hooks << QString("displaySet %1 %2").arg(address, 0, 16).arg(name);
    }
    void processNewAudioModuleAddressReceived(const QBluetoothAddress& address) override
    {
        // Unlike the numeric addresses of the other hooks, this one has the colon form, such as
        // "audioModule 01:23:45:67:89:AB".
        hooks << "audioModule " + address.toString();
    }
    void processBrailleDisplayRemoved(quint64 address) override
    {
        hooks << QString("displayRemoved %1").arg(address, 0, 16);
    }
    void processSpeakerAdded(quint64 address, const QString& name) override
    {
        hooks << QString("speakerAdded %1 %2").arg(address, 0, 16).arg(name);
    }
    void processSpeakerRemoved(quint64 address) override
    {
        hooks << QString("speakerRemoved %1").arg(address, 0, 16);
    }
    void processBrailleInput(const QString& text) override { hooks << "input " + text; }
    void processCurrentBrailleInputTextChanged(const QString& text) override
    {
        hooks << "typing " + text;
    }
    void processSetUserLanguageRequest(uchar language) override
    {
        hooks << QString("language %1").arg(language);
    }
    void processSendLogsRequest(bool sendLogs) override
    {
        // A bool is recorded as a number: "sendLogs 1" or "sendLogs 0".
        hooks << QString("sendLogs %1").arg(sendLogs);
    }
    void processSetInstallUpdatesAutomaticallyRequested(bool automatically) override
    {
        hooks << QString("installAutomatically %1").arg(automatically);
    }
    bool processInstallUpdateRequested() override
    {
        // Recorded before the answer, so a refused install shows up as well.
        hooks << "installUpdate";
        return acceptInstall;
    }
    void processLogsSent() override { hooks << "logsSent"; }
    void processHalvexConnected() override { hooks << "connected"; }
    void processHalvexDisconnected() override { hooks << "disconnected"; }
    void processBrlttyStarted(bool started) override { hooks << QString("brltty %1").arg(started); }
    void processGattError() override { hooks << "gattError"; }
};

// A test node on the in-memory radio, with a central beside it.
struct NodeBench {
    explicit NodeBench(const QString& logArchivePath = QStringLiteral("/tmp/test-node.zip"))
        : node(new TestPeripheral, logArchivePath)
    {
    }

    // Members are built in this order and destroyed in reverse: the radio exists before the node's
    // peripheral is created and outlives both node and central.
    VMemoryRadio radio;
    TestNode node;
    VMemoryCentral central;

    VMemoryPeripheralController* controller() const { return radio.peripheral(); }
    // Subscribes only if the connection succeeded; false means that either step failed. Hooks
    // recorded meanwhile stay in the list.
    bool connectHalvex()
    {
        return central.connectTo(controller()) &&
               central.subscribe(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    }
    QList<QByteArray> telemetry() const
    {
        return central.notificationsOf(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    }
};

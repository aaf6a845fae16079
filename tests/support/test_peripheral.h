#pragma once

#include "peripheral/v_halvex_peripheral.h"
#include "radio/v_radio.h"
#include "v_memory_central.h"
#include "v_memory_peripheral_controller.h"
#include "v_memory_radio.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <QTimer>
#include <QtTest>
#include <utility>

// Bytes written as the hexadecimal text of the wire, "0a01a8c0".
inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The smallest role: it records what the base hands to its virtuals, writes
// one byte of its own into the telemetry, and lets the test set the clock.
class TestPeripheral : public VHalvexPeripheral
{
    Q_OBJECT
public:
    static const QBluetoothUuid SERVICE_UUID;

    TestPeripheral() : VHalvexPeripheral(QStringLiteral("test-node-7"), SERVICE_UUID, nullptr)
    {
        // A role may not take over a base characteristic.
        addCharacteristicHandler(CONFIGURATION_CHARACTERISTIC_UUID,
                                 [this](const QByteArray&) { stolenConfiguration = true; });
    }

    void setInstallUpdatesAutomatically(bool value, bool notify) override
    {
        installAutomatically = value;
        installAutomaticallyNotified = notify;
    }
    void setUpdateStatus(uchar status, const QString& installed, const QString& available,
                         const QString& message, bool notify) override
    {
        updateStatus = status;
        VHalvexPeripheral::setUpdateStatus(status, installed, available, message, notify);
    }
    void parsePeripheralsAddresses(const QByteArray& value) override
    {
        addressWrites.append(value);
    }
    void parseConfigurationCharacteristic(const QByteArray& value) override
    {
        VHalvexPeripheral::parseConfigurationCharacteristic(value);
        roleConfigurations.append(value);
    }
    void descriptorWritten(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                           const QByteArray& value) override
    {
        otherDescriptorWrites.append({characteristic, descriptor, value});
    }
    void appendTelemetry(QByteArray& record) override { record[19] = char(roleByte); }
    Clock::time_point now() const override { return Clock::time_point() + clock; }

    bool acknowledgementTimerActive() const { return textReceivedTimer->isActive(); }
    int acknowledgementTimeout() const { return textReceivedTimer->interval(); }
    bool isSendingText() const { return sendingText; }
    // What the timer's expiry does, without waiting for it.
    void expireAcknowledgementTimer() { QMetaObject::invokeMethod(textReceivedTimer, "timeout"); }

    bool stolenConfiguration = false;
    bool installAutomatically = false;
    bool installAutomaticallyNotified = false;
    int updateStatus = -1;
    QList<QByteArray> addressWrites;
    QList<QByteArray> roleConfigurations;
    QList<VMemoryPeripheralController::NodeWrite> otherDescriptorWrites;
    uchar roleByte = 0;
    std::chrono::milliseconds clock{1000000};
};

// Acknowledges the node's text chunks as a Halvex does until the node goes
// quiet, and returns the phrases received so far on the text stream.
inline QStringList collectTexts(VMemoryCentral& central)
{
    const auto chunks = [&central] {
        return central.notificationsOf(VHalvexPeripheral::TEXT_STREAM_CHARACTERISTIC_UUID);
    };
    int received = 0;
    do {
        received = chunks().size();
        central.write(VHalvexPeripheral::TEXT_RECEIVED_CHARACTERISTIC_UUID, QByteArray(1, '\x01'));
    } while (chunks().size() > received);
    QByteArray stream;
    for (const QByteArray& chunk : chunks())
        stream += chunk;
    QStringList texts;
    for (const QByteArray& text : stream.split('\0'))
        texts.append(QString::fromUtf8(text));
    // What follows the last terminator is no phrase.
    texts.removeLast();
    return texts;
}

// A node of any role advertising on the in-memory radio and a central beside
// it. The arguments are those of the role's constructor.
template <class Node>
struct GattBench {
    VMemoryRadio radio;
    Node peripheral;
    VMemoryCentral central;

    template <typename... Args>
    explicit GattBench(Args&&... args) : peripheral(std::forward<Args>(args)...)
    {
        peripheral.startAdvertising(false);
    }

    VMemoryPeripheralController* controller() const { return radio.peripheral(); }

    // Connects and subscribes to telemetry, which makes the central
    // "connected" for the node.
    bool connectHalvex()
    {
        return central.connectTo(controller()) &&
               central.subscribe(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    }

    // Lets the deferred deletion of a replaced controller run, after which the
    // peripheral builds the next one.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void disconnectHalvex()
    {
        central.disconnectFromPeripheral();
        settle();
    }

    QList<QByteArray> textChunks() const
    {
        return central.notificationsOf(VHalvexPeripheral::TEXT_STREAM_CHARACTERISTIC_UUID);
    }
    void acknowledgeText(const QByteArray& value = QByteArray(1, '\x01'))
    {
        central.write(VHalvexPeripheral::TEXT_RECEIVED_CHARACTERISTIC_UUID, value);
    }
    // Acknowledges chunk after chunk until the node sends no more, then
    // returns every phrase the central has received on the text stream.
    QStringList receiveTexts() { return collectTexts(central); }

    QList<QByteArray> telemetryRecords() const
    {
        return central.notificationsOf(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    }
    // Builds a record now and returns it as the central received it.
    QByteArray telemetry()
    {
        peripheral.updateTelemetry();
        return telemetryRecords().last();
    }
};

using PeripheralBench = GattBench<TestPeripheral>;

// The central's requests as the node announced them, in order, one line each.
class RequestLog : public QObject
{
    Q_OBJECT
public:
    explicit RequestLog(VHalvexPeripheral* p)
    {
        using P = VHalvexPeripheral;
        auto add = [this](const QString& line) {
            lines.append(line);
            emit logged(line);
        };
        connect(p, &P::alarmRequested, this, [add] { add("alarm"); });
        connect(p, &P::identificationRequested, this, [add] { add("identification"); });
        connect(p, &P::setMinFreeSpaceRequested, this,
                [add](uchar v) { add(QString("minFreeSpace %1").arg(v)); });
        connect(p, &P::setUserLanguageRequested, this,
                [add](uchar v) { add(QString("language %1").arg(v)); });
        connect(p, &P::activateWiFiConnectionRequested, this,
                [add](const QString& ssid) { add("activateWiFi " + ssid); });
        connect(p, &P::removeWiFiConnectionRequested, this,
                [add](const QString& ssid) { add("removeWiFi " + ssid); });
        connect(p, &P::addWiFiConnectionRequested, this,
                [add](const QString& ssid, const QString& password) {
                    add("addWiFi " + ssid + " password=" + password);
                });
        connect(p, &P::startMonitoringWiFi, this,
                [add](bool start) { add(QString("monitorWiFi %1").arg(start)); });
        connect(p, &P::startMonitoringBrailleDisplays, this,
                [add](bool start) { add(QString("monitorDisplays %1").arg(start)); });
        connect(p, &P::addBrailleDisplay, this, [add](qulonglong a, bool remove) {
            add(QString("addDisplay %1 %2").arg(a, 0, 16).arg(remove));
        });
        connect(p, &P::activateBrailleDisplay, this, [add](qulonglong a, bool remove) {
            add(QString("activateDisplay %1 %2").arg(a, 0, 16).arg(remove));
        });
        connect(p, &P::removeBrailleDisplay, this,
                [add](qulonglong a) { add(QString("removeDisplay %1").arg(a, 0, 16)); });
        connect(p, &P::addSpeaker, this,
                [add](qulonglong a) { add(QString("addSpeaker %1").arg(a, 0, 16)); });
        connect(p, &P::removeSpeaker, this,
                [add](qulonglong a) { add(QString("removeSpeaker %1").arg(a, 0, 16)); });
        connect(p, &P::halvexSubscribedForText, this, [add] { add("subscribedForText"); });
        connect(p, &P::userTextReceived, this, [add](const QString& t) { add("text " + t); });
        connect(p, &P::installUpdateRequested, this, [add] { add("installUpdate"); });
        connect(p, &P::setInstallUpdatesAutomaticallyRequested, this,
                [add](bool v) { add(QString("installUpdatesAutomatically %1").arg(v)); });
        connect(p, &P::setSendingLogsRequested, this,
                [add](bool v) { add(QString("sendingLogs %1").arg(v)); });
        connect(p, &P::audioModuleAddressGot, this,
                [add](const QBluetoothAddress& a) { add("audioModule " + a.toString()); });
    }

    QStringList lines;

signals:
    void logged(const QString& line);
};

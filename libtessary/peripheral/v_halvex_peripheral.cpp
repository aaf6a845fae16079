#include "peripheral/v_halvex_peripheral.h"

#include "radio/v_peripheral_controller.h"
#include "radio/v_peripheral_service.h"
#include "radio/v_radio.h"
#include "records/v_log_text.h"

#include <QDebug>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyDescriptorData>
#include <QTimer>
#include <QtEndian>

namespace
{
// Qt gives a null UUID for malformed text instead of failing, so a slip in one of the literals
// below would show only as a characteristic the central cannot find.
QBluetoothUuid uuid(const char* text)
{
    return QBluetoothUuid(QString::fromLatin1(text));
}

constexpr int TEXT_CHUNK_SIZE = 20;
constexpr int UPDATE_VERSION_LENGTH = 9;
constexpr auto DISCONNECT_WINDOW = std::chrono::seconds(16);
constexpr int MAX_DISCONNECTS_IN_WINDOW = 2;

// Text written by the central ends at its first zero byte, if any.
QString textUpToZero(const QByteArray& value)
{
    const int end = value.indexOf('\0');
    return QString::fromUtf8(end < 0 ? value : value.left(end));
}

// A Bluetooth address is 48 bits; whatever the central puts above them is not
// part of it and must not make a null address look like a real one.
constexpr quint64 ADDRESS_BITS = 0xFFFFFFFFFFFFULL;
} // namespace

const QBluetoothUuid VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID{quint16(0x0002)};
const QBluetoothUuid VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID{quint16(0x0001)};
const QBluetoothUuid VHalvexPeripheral::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID =
    uuid("49C0F63B-38A4-4007-8D14-AA03AA87C104");
const QBluetoothUuid VHalvexPeripheral::CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID =
    uuid("F4A1F558-F4F1-4954-BCFF-867DA0F3A96F");
const QBluetoothUuid VHalvexPeripheral::PASSWORD_CHARACTERISTIC_UUID =
    uuid("B31EE1B5-597D-4A39-A124-58832DF9BE4E");
const QBluetoothUuid VHalvexPeripheral::CONNECTION_TO_ADD_CHARACTERISTIC_UUID =
    uuid("875F5405-F5E1-4621-A96C-87D0176AA369");
const QBluetoothUuid VHalvexPeripheral::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID =
    uuid("39D2F309-CC60-4E3D-97BC-D145B806EFAF");
// Entry i of the published list goes to slot i, so the number of UUIDs here is also the most
// access points the central can be shown at once.
const std::array<QBluetoothUuid, 10> VHalvexPeripheral::ACCESS_POINTS_CHARACTERISTIC_UUID = {
    uuid("96977886-3989-4050-B3EC-533B42D0B67D"), uuid("AC90933A-ED48-4FD6-8D3F-92B8C716B043"),
    uuid("5A1E2807-C4EF-4554-92D5-B590B0EE65EF"), uuid("7F0DC3E9-01CE-46BA-A74C-295276553D1D"),
    uuid("659630B1-0FF1-40FA-BE91-64275897FDDB"), uuid("4B34EF9C-BEEF-4ED1-B2E9-C8E93FD1322F"),
    uuid("67C11BCE-4B85-4F2D-A9B8-7E96D987A875"), uuid("35008B29-6EA4-4F21-8EEC-DE308DDCB1A7"),
    uuid("C1F68BEF-0091-42B9-ACF3-94ABD97B9026"), uuid("8E92A46F-2715-4A45-9B51-E47DBFA2CB4C")};
const QBluetoothUuid VHalvexPeripheral::PERIPHERALS_ADDRESSES_UUID =
    uuid("14A40AA8-ED73-47D3-9845-CD3237B9E979");
const QBluetoothUuid VHalvexPeripheral::DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID =
    uuid("092EE1A3-70D2-4B1E-93EE-451771895192");
const QBluetoothUuid VHalvexPeripheral::BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID =
    uuid("C2734312-FA44-4E72-B07C-C48C8EDBCBC2");
const QBluetoothUuid VHalvexPeripheral::BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID =
    uuid("C2734323-FA44-4E72-B07C-C48C8EDBCBC2");
const QBluetoothUuid VHalvexPeripheral::BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID =
    uuid("ADC33DA8-8171-4D69-ABB6-903954A9A9C2");
const std::array<QBluetoothUuid, 5> VHalvexPeripheral::BLUETOOTH_DEVICES_CHARACTERISTIC_UUID = {
    uuid("D5E8BCAB-C6CE-4648-BEA8-99D922D3DC2D"), uuid("0FE43F5F-090D-4A10-9BF7-66253FCA62E7"),
    uuid("3845DA40-F9F6-4B6D-9BFE-08E4D87E8695"), uuid("4CCA74EE-F462-435D-836F-F6B1C97EC801"),
    uuid("8C58365A-159C-438B-98B3-50679F4C3B87")};
const QBluetoothUuid VHalvexPeripheral::TEXT_STREAM_CHARACTERISTIC_UUID =
    uuid("5956FEBC-5605-4D60-876E-F2BACBA9D882");
const QBluetoothUuid VHalvexPeripheral::TEXT_RECEIVED_CHARACTERISTIC_UUID =
    uuid("9F153066-E824-4301-B634-B85223ED7F69");
const QBluetoothUuid VHalvexPeripheral::UPDATE_CHARACTERISTIC_UUID =
    uuid("DD3E3FB8-0D4D-4FDF-A33C-02616FB37893");
const QBluetoothUuid VHalvexPeripheral::RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID =
    uuid("25878F44-2CF9-4ABD-9019-274A633A6C4C");
const QBluetoothUuid VHalvexPeripheral::RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID =
    uuid("8CC10A5B-3290-4F9E-80CF-9BF85440AC5B");
// The descriptors reuse the short values 0x0001 and 0x0002 of two characteristics. They do not
// clash, because characteristicHandlers is searched by characteristic UUID alone and descriptor
// writes carry both UUIDs.
const QBluetoothUuid VHalvexPeripheral::FLAGS_DESCRIPTOR_UUID{quint16(0x0001)};
const QBluetoothUuid VHalvexPeripheral::BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID{quint16(0x0002)};

VHalvexPeripheral::VHalvexPeripheral(const QString& name, const QBluetoothUuid& serviceUuid,
                                     QObject* parent)
    : QObject(parent)
    , serviceUuid(serviceUuid)
    , textReceivedTimer(new QTimer(this))
    , adapterRetryTimer(new QTimer(this))
{
    advertisingData.setDiscoverability(QLowEnergyAdvertisingData::DiscoverabilityGeneral);
    advertisingData.setIncludePowerLevel(true);
    advertisingData.setLocalName(name);
    advertisingData.setServices({serviceUuid});

    textReceivedTimer->setInterval(1000);
    textReceivedTimer->setSingleShot(true);
    connect(textReceivedTimer, &QTimer::timeout, this,
            &VHalvexPeripheral::onTextReceivedNotificationTimeout);
    adapterRetryTimer->setInterval(ADAPTER_RETRY_INTERVAL);
    adapterRetryTimer->setSingleShot(true);
    connect(adapterRetryTimer, &QTimer::timeout, this, &VHalvexPeripheral::retryAdapter);

    // Calling through the member pointer dispatches virtually, so a role's
    // override of the configuration or addresses parser is the one called.
    addCharacteristicParsers<VHalvexPeripheral>({
        {CONFIGURATION_CHARACTERISTIC_UUID, &VHalvexPeripheral::parseConfigurationCharacteristic},
        {CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseConnectionToActivateCharacteristic},
        {CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseConnectionToRemoveCharacteristic},
        {PASSWORD_CHARACTERISTIC_UUID, &VHalvexPeripheral::parsePasswordCharacteristic},
        {CONNECTION_TO_ADD_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseConnectionToAddCharacteristic},
        {PERIPHERALS_ADDRESSES_UUID, &VHalvexPeripheral::parsePeripheralsAddresses},
        {DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseDisplayToActivateCharacteristic},
        {BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseBluetoothDeviceToAddCharacteristic},
        {BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseBluetoothDeviceToRemoveCharacteristic},
        {TEXT_RECEIVED_CHARACTERISTIC_UUID, &VHalvexPeripheral::parseTextReceivedCharacteristic},
        {RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID,
         &VHalvexPeripheral::parseReceiveTextCharacteristic},
    });

    connect(this, &VHalvexPeripheral::telemetryChanged, this, &VHalvexPeripheral::updateTelemetry);
}

void VHalvexPeripheral::addCharacteristicHandler(const QBluetoothUuid& characteristic,
                                                 CharacteristicHandler handler)
{
    // The first handler of a characteristic stays: a later one for the same UUID is dropped
    // without notice, where a plain insert would replace it.
    if (!characteristicHandlers.contains(characteristic))
        characteristicHandlers.insert(characteristic, std::move(handler));
}

VHalvexPeripheral::Clock::time_point VHalvexPeripheral::now() const
{
    return Clock::now();
}

quint64 VHalvexPeripheral::readAddress(const QByteArray& value, int offset)
{
    // Eight bytes are needed from the offset on, so offset 8 takes a value of at least 16 bytes; a
    // shorter one reads as 0.
    if (offset < 0 || value.size() < offset + 8)
        return 0;
    return qFromLittleEndian<quint64>(value.constData() + offset);
}

QLowEnergyCharacteristicData
VHalvexPeripheral::characteristicData(const QBluetoothUuid& uuid,
                                      QLowEnergyCharacteristic::PropertyTypes properties)
{
    QLowEnergyCharacteristicData data;
    data.setUuid(uuid);
    data.setProperties(properties);
    // A central subscribes by writing this descriptor, so a notifying characteristic cannot do
    // without it. Its two zero bytes mean that notifications start switched off.
    if (properties & QLowEnergyCharacteristic::Notify)
        data.addDescriptor(QLowEnergyDescriptorData(
            QBluetoothUuid::ClientCharacteristicConfiguration, QByteArray(2, '\0')));
    return data;
}

// One slot of a published list: the characteristic holds the name and the descriptor the flags.
// flagsSize has to match the record that the list setter writes, 4 bytes for an access point and
// 12 for a Bluetooth device.
QLowEnergyCharacteristicData VHalvexPeripheral::slotData(const QBluetoothUuid& uuid,
                                                         const QBluetoothUuid& flags, int flagsSize)
{
    QLowEnergyCharacteristicData data = characteristicData(uuid, QLowEnergyCharacteristic::Read);
    QLowEnergyDescriptorData descriptor(flags, QByteArray(flagsSize, '\0'));
    // Qt makes descriptors writable by default; the central only reads these.
    descriptor.setReadPermissions(true);
    descriptor.setWritePermissions(false);
    data.addDescriptor(descriptor);
    return data;
}

QByteArray VHalvexPeripheral::littleEndian64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Takes two addresses of eight bytes each, at offsets 0 and 8. A value of 8 to 15 bytes gives the
// first and a null second; the mask makes 0x0001000000000000 a null address too.
std::pair<QBluetoothAddress, QBluetoothAddress>
VHalvexPeripheral::readPeripheralsAddresses(const QByteArray& value)
{
    // A record too short for an address reads as 0: no address given.
    return {QBluetoothAddress(readAddress(value, 0) & ADDRESS_BITS),
            QBluetoothAddress(readAddress(value, 8) & ADDRESS_BITS)};
}

// A byte the central left out reads as 0, the same as a field left at zero, so short configuration
// records need no special case. The offset must not be negative.
uchar VHalvexPeripheral::configurationByte(const QByteArray& value, int offset)
{
    return offset < value.size() ? uchar(value.at(offset)) : uchar(0);
}

void VHalvexPeripheral::padTelemetry(QByteArray& record)
{
    if (record.size() < TELEMETRY_SIZE)
        record.append(QByteArray(TELEMETRY_SIZE - record.size(), '\0'));
}

// --- Controller and service lifecycle ---

void VHalvexPeripheral::startAdvertising(bool serviceOnly)
{
    if (rebuildPending) {
        // A rebuild already waits for the old controller; one new controller
        // is enough, and it advertises if any request asked for it.
        pendingServiceOnly = pendingServiceOnly && serviceOnly;
        return;
    }
    pendingServiceOnly = serviceOnly;
    if (!controller) {
        buildController();
        return;
    }
    // The old service dies with its controller; the new controller is built
    // only once the old one is gone, so two never hold the radio at once.
    // `this` is the context so that a peripheral being destroyed never
    // rebuilds from inside its own teardown.
    QObject* watched = service ? static_cast<QObject*>(service) : controller;
    rebuildPending = true;
    connect(
        watched, &QObject::destroyed, this, [this] { buildController(); }, Qt::DirectConnection);
    // Deferred because onDisconnected gets here from a signal of this very controller, which must
    // not be deleted while it is still emitting.
    controller->deleteLater();
}

void VHalvexPeripheral::buildController()
{
    rebuildPending = false;
    service = nullptr;
    controller = VRadio::createPeripheral(this);
    const QBluetoothAddress adapter = controller->localAddress();
    qDebug().noquote() << "BLE adapter address: " + adapter.toString();
    // Qt 5 gives a peripheral BlueZ's default adapter of the moment, which
    // changes when an adapter goes or comes; the node never moves to another.
    if (bleAdapter.isNull()) {
        bleAdapter = adapter;
    } else if (adapter != bleAdapter) {
        waitForAdapter(adapter);
        return;
    }
    adapterAwaySince.reset();
    connect(controller, &VPeripheralController::disconnected, this,
            &VHalvexPeripheral::onDisconnected);
    connect(controller, &VPeripheralController::error, this, &VHalvexPeripheral::onError);
    connect(controller, &VPeripheralController::stateChanged, this,
            &VHalvexPeripheral::onStateChanged);
    service = controller->addService(getServiceDescription(), controller);
    if (service) {
        connect(service, &VPeripheralService::characteristicChanged, this,
                &VHalvexPeripheral::onCharacteristicChanged);
        connect(service, &VPeripheralService::descriptorWritten, this,
                &VHalvexPeripheral::onDescriptorWritten);
    }
    if (!pendingServiceOnly && controller->state() != QLowEnergyController::AdvertisingState)
        startControllerAdvertising();
}

void VHalvexPeripheral::waitForAdapter(const QBluetoothAddress& defaultAdapter)
{
    controller->deleteLater();
    controller = nullptr;
    const Clock::time_point time = now();
    if (!adapterAwaySince) {
        adapterAwaySince = time;
        qDebug().noquote() << QStringLiteral("BLE adapter %1 is gone (the default adapter is now "
                                             "%2): waiting up to %3 s for it")
                                  .arg(bleAdapter.toString(), defaultAdapter.isNull()
                                                                  ? QStringLiteral("none")
                                                                  : defaultAdapter.toString())
                                  .arg(ADAPTER_WAIT_LIMIT.count());
    }
    if (time - *adapterAwaySince >= ADAPTER_WAIT_LIMIT) {
        qDebug().noquote() << "BLE adapter " + bleAdapter.toString() + " did not come back";
        adapterAwaySince.reset();
        emit gattError();
        return;
    }
    adapterRetryTimer->start();
}

void VHalvexPeripheral::retryAdapter()
{
    if (!controller && !rebuildPending)
        buildController();
}

void VHalvexPeripheral::startControllerAdvertising()
{
    controller->startAdvertising(QLowEnergyAdvertisingParameters(), advertisingData,
                                 advertisingData);
}

void VHalvexPeripheral::stopAdvertising()
{
    if (controller)
        controller->stopAdvertising();
}

void VHalvexPeripheral::restartAdvertising()
{
    if (controller && controller->state() == QLowEnergyController::AdvertisingState &&
        !restartingAdvertising) {
        restartingAdvertising = true;
        controller->stopAdvertising();
        qDebug() << "Restarting advertising...";
    } else {
        qDebug() << "Not restarting advertising because controller is not advetising";
    }
}

void VHalvexPeripheral::onStateChanged(QLowEnergyController::ControllerState state)
{
    // Without the flag an ordinary stopAdvertising, which also leads to the unconnected state,
    // would be undone here.
    if (state == QLowEnergyController::UnconnectedState && restartingAdvertising) {
        restartingAdvertising = false;
        startControllerAdvertising();
        qDebug() << "Restarted advertising";
    }
}

QLowEnergyController::ControllerState VHalvexPeripheral::controllerState() const
{
    return controller ? controller->state() : QLowEnergyController::UnconnectedState;
}

QByteArray VHalvexPeripheral::characteristicValue(const QBluetoothUuid& characteristic) const
{
    return service ? service->characteristicValue(characteristic) : QByteArray();
}

void VHalvexPeripheral::writeCharacteristic(const QBluetoothUuid& characteristic,
                                            const QByteArray& value)
{
    if (service)
        service->writeCharacteristic(characteristic, value);
}

void VHalvexPeripheral::writeDescriptor(const QBluetoothUuid& characteristic,
                                        const QBluetoothUuid& descriptor, const QByteArray& value)
{
    if (service)
        service->writeDescriptor(characteristic, descriptor, value);
}

QLowEnergyServiceData VHalvexPeripheral::getServiceDescription() const
{
    QLowEnergyServiceData data;
    data.setType(QLowEnergyServiceData::ServiceTypePrimary);
    data.setUuid(serviceUuid);
    const auto notify = QLowEnergyCharacteristic::Notify;
    const auto write = QLowEnergyCharacteristic::Write;
    data.addCharacteristic(characteristicData(TELEMETRY_CHARACTERISTIC_UUID, notify));
    data.addCharacteristic(characteristicData(CONFIGURATION_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(PASSWORD_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(CONNECTION_TO_ADD_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID, notify));
    for (const QBluetoothUuid& slot : ACCESS_POINTS_CHARACTERISTIC_UUID)
        data.addCharacteristic(slotData(slot, FLAGS_DESCRIPTOR_UUID, 4));
    data.addCharacteristic(characteristicData(PERIPHERALS_ADDRESSES_UUID, write));
    data.addCharacteristic(characteristicData(DISPLAY_TO_ACTIVATE_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(BLUETOOTH_DEVICE_TO_ADD_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(
        characteristicData(BLUETOOTH_DEVICE_TO_REMOVE_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID, notify));
    for (const QBluetoothUuid& slot : BLUETOOTH_DEVICES_CHARACTERISTIC_UUID)
        data.addCharacteristic(slotData(slot, BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID, 12));
    // Each direction of text has a pair of characteristics: chunks go out on this one and are
    // acknowledged on the next; further down, chunks come in on one and are acknowledged by
    // notification on the other.
    data.addCharacteristic(characteristicData(TEXT_STREAM_CHARACTERISTIC_UUID, notify));
    data.addCharacteristic(characteristicData(TEXT_RECEIVED_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(
        characteristicData(UPDATE_CHARACTERISTIC_UUID, QLowEnergyCharacteristic::Read));
    data.addCharacteristic(characteristicData(RECEIVE_TEXT_STREAM_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID, notify));
    return data;
}

// --- Writes of the central ---

void VHalvexPeripheral::onCharacteristicChanged(const QBluetoothUuid& characteristic,
                                                const QByteArray& value)
{
    const auto handler = characteristicHandlers.constFind(characteristic);
    if (handler != characteristicHandlers.constEnd())
        (*handler)(value);
}

void VHalvexPeripheral::onDescriptorWritten(const QBluetoothUuid& characteristic,
                                            const QBluetoothUuid& descriptor,
                                            const QByteArray& value)
{
    const bool isClientConfiguration =
        descriptor == QBluetoothUuid(QBluetoothUuid::ClientCharacteristicConfiguration);
    const uchar firstByte = value.isEmpty() ? 0 : uchar(value.at(0));

    if (isClientConfiguration && characteristic == ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID) {
        // 0 ends and 1 begins the monitoring; 2, which asks for indications, does neither.
        if (firstByte <= 1)
            emit startMonitoringWiFi(firstByte == 1);
    } else if (isClientConfiguration && characteristic == TELEMETRY_CHARACTERISTIC_UUID) {
        // Only the first write after a disconnect counts, so a repeated subscription does not drop
        // texts already waiting or announce the central twice.
        if (!isConnected) {
            dropTextsForCentral();
            isConnected = true;
            dropReceivedText();
            // isConnected is already true here, because sendText would otherwise drop what the
            // slots of this signal send. The versions follow the signal, so that they include what
            // those slots have set.
            emit halvexConnected();
            sendUpdateVersions();
        }
    } else if (isClientConfiguration &&
               characteristic == BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID) {
        if (firstByte <= 1)
            emit startMonitoringBrailleDisplays(firstByte == 1);
    } else if (isClientConfiguration && characteristic == TEXT_STREAM_CHARACTERISTIC_UUID) {
        if (firstByte <= 1)
            onTextStreamSubscription(firstByte == 1);
    } else {
        // Other descriptors end up here, and so do subscriptions to characteristics not named
        // above, such as RECEIVE_TEXT_RECEIVED. Values above 1 for the two lists and the text
        // stream do not: their own branch has dropped them.
        descriptorWritten(characteristic, descriptor, value);
    }
}

void VHalvexPeripheral::descriptorWritten(const QBluetoothUuid&, const QBluetoothUuid&,
                                          const QByteArray&)
{
}

// --- Failures ---

void VHalvexPeripheral::onDisconnected()
{
    // The rule guards against a failing link to the Halvex: only a central
    // that had subscribed to telemetry counts, not a one-shot visitor such as
    // an alarm raised by another node.
    if (isConnected) {
        const Clock::time_point disconnectTime = now();
        QList<Clock::time_point> recent;
        for (const Clock::time_point& t : qAsConst(disconnectTimes)) {
            if (disconnectTime - t < DISCONNECT_WINDOW)
                recent.append(t);
        }
        recent.append(disconnectTime);
        disconnectTimes = recent;
        // The list already holds the present disconnect. With disconnects at 0, 7 and 15 seconds
        // it has three entries, and gattError is raised; with the third at 16 seconds the first is
        // out of the window and two remain.
        if (disconnectTimes.size() > MAX_DISCONNECTS_IN_WINDOW) {
            emit gattError();
            disconnectTimes.clear();
        }
    }
    // A password written by one central must never serve a request of the next
    // one, and nothing torn of one connection may reach the next.
    wifiPassword.clear();
    dropTextsForCentral();
    dropReceivedText();
    textStreamSubscribed = false;
    startAdvertising(false);
    isConnected = false;
    // Sent last and for every disconnect, even when halvexConnected was not emitted before it. Its
    // slots see isConnected false, so a text they send is dropped.
    emit halvexDisconnected();
}

void VHalvexPeripheral::onError(QLowEnergyController::Error newError)
{
    qDebug().noquote() << QStringLiteral("QLowEnergyController error: ") +
                              VLogText::enumerator(newError);
    // Just these two errors are passed on as gattError; the others, such as a connection closed by
    // the remote side, are only logged.
    if (newError == QLowEnergyController::UnknownError ||
        newError == QLowEnergyController::AdvertisingError)
        emit gattError();
}

// --- Telemetry, configuration and update status ---

void VHalvexPeripheral::setBrailleConnectedViaUsb(bool value, bool notify)
{
    setTelemetryField(brailleConnectedViaUsb, value, notify);
}

void VHalvexPeripheral::setWiFiIpAddress(uint value, bool notify)
{
    setTelemetryField(wifiIpAddress, value, notify);
}

void VHalvexPeripheral::setPowerLevel(uchar value, bool notify)
{
    setTelemetryField(powerLevel, value, notify);
}

void VHalvexPeripheral::setSendingLogs(bool value, bool notify)
{
    setTelemetryField(sendingLogs, value, notify);
}

void VHalvexPeripheral::setMinFreeSpace(uchar value, bool notify)
{
    setTelemetryField(minFreeSpace, value, notify);
}

bool VHalvexPeripheral::sendLocalAlarmRequest()
{
    // Only a central that subscribed to telemetry ever sees the alarm bit.
    if (!isConnected) {
        qDebug() << "Halvex is not connected";
        return false;
    }
    // Lives for one record: updateTelemetry copies it into byte 2 and clears it, so the record
    // after that carries 0 again.
    localAlarmRequested = true;
    emit telemetryChanged();
    return true;
}

void VHalvexPeripheral::updateTelemetry()
{
    if (!service)
        return;
    // Zero-filled, so bytes not set below read as 0. Bytes 0 to 8 have fixed positions;
    // appendTelemetry gets the record before it is written and may change it.
    QByteArray record(TELEMETRY_SIZE, '\0');
    record[0] = char(powerLevel);
    record[1] = char(sendingLogs);
    record[2] = char(localAlarmRequested);
    localAlarmRequested = false;
    record[3] = char(minFreeSpace);
    qToLittleEndian(quint32(wifiIpAddress), record.data() + 4);
    record[8] = char(brailleConnectedViaUsb);
    appendTelemetry(record);
    writeCharacteristic(TELEMETRY_CHARACTERISTIC_UUID, record);
}

void VHalvexPeripheral::appendTelemetry(QByteArray&) {}

// Each byte is a request of its own, and one write may carry several; 0 or a missing byte asks for
// nothing. The hexadecimal bytes 00 01 14 emit identificationRequested and then
// setMinFreeSpaceRequested with 20. As 0 means no request, neither a free space of 0 nor language
// 0 can be requested this way.
void VHalvexPeripheral::parseConfigurationCharacteristic(const QByteArray& value)
{
    if (value.size() > 0 && value.at(0) != 0)
        emit alarmRequested();
    if (value.size() > 1 && value.at(1) != 0)
        emit identificationRequested();
    if (value.size() > 2 && value.at(2) != 0)
        emit setMinFreeSpaceRequested(uchar(value.at(2)));
    if (value.size() > 3 && value.at(3) != 0)
        emit setUserLanguageRequested(uchar(value.at(3)));
}

void VHalvexPeripheral::setUpdateStatus(uchar, const QString& installed, const QString& available,
                                        const QString& message, bool notify)
{
    // Kept even while no central is connected: the versions go out when one subscribes to
    // telemetry, the message when one subscribes to the text stream.
    installedVersion = installed;
    availableVersion = available;
    updateMessage = message;
    if (notify)
        emit telemetryChanged();
    if (isConnected) {
        sendUpdateVersions();
        // Until the central listens to the text stream the message waits as
        // the update status; the subscription sends the current one.
        if (textStreamSubscribed)
            sendText(updateMessage);
    }
}

void VHalvexPeripheral::sendUpdateVersions()
{
    // "1.4.0" and "1.5.0" give "1.4.0|1.5.0", and with no available version the record ends in the
    // bar. Each part has at most nine characters, though more bytes when they are not ASCII.
    const QByteArray record = installedVersion.left(UPDATE_VERSION_LENGTH).toUtf8() + '|' +
                              availableVersion.left(UPDATE_VERSION_LENGTH).toUtf8();
    writeCharacteristic(UPDATE_CHARACTERISTIC_UUID, record);
}

// --- Text exchange ---

void VHalvexPeripheral::sendText(const QString& text)
{
    if (!isConnected)
        return;
    QByteArray phrase = text.toUtf8();
    // The zero byte tells the central where a text ends across chunks. It also makes every queued
    // phrase at least one byte long, which sendNextPart needs, as it takes empty currentTextBytes
    // for a finished phrase.
    phrase.append('\0');
    // Queued before the subscription is checked, so a phrase for a connected central that is not
    // yet listening waits for it.
    queueText(phrase);
    if (!textStreamSubscribed)
        return;
    if (!sendingText)
        sendNextPart();
    else
        qDebug() << "Not sending new phrase. Waiting for the previous one...";
}

void VHalvexPeripheral::queueText(const QByteArray& phrase)
{
    for (int dropped = textQueue.append(phrase); dropped > 0; --dropped)
        qDebug() << "Too many phrases wait for the Halvex. Dropping the oldest one...";
}

// Begins or ends the sending of texts. With A and B waiting, a control text C sent from
// halvexSubscribedForText and an update message M, a first subscription sends C, M, A, B. When
// already subscribed, waiting phrases stay in the queue, and C and M go behind them.
void VHalvexPeripheral::onTextStreamSubscription(bool subscribed)
{
    const bool wasSubscribed = textStreamSubscribed;
    textStreamSubscribed = subscribed;
    if (!subscribed) {
        // The chunks would go nowhere: the phrase being sent ends here, and the
        // waiting ones wait for the next subscription.
        endPhraseBeingSent();
        return;
    }
    // The control texts of the subscription go before what waited for it.
    const QList<QByteArray> held = wasSubscribed ? QList<QByteArray>() : textQueue.takeAll();
    emit halvexSubscribedForText();
    if (!updateMessage.isEmpty())
        sendText(updateMessage);
    for (const QByteArray& phrase : held)
        queueText(phrase);
    // Needed when neither the slots nor the update message started anything: the held phrases have
    // only been queued, and queueText does not send.
    if (!sendingText)
        sendNextPart();
}

// Sends one chunk; the acknowledgement or the timeout calls it again for the next. When a phrase
// is finished it takes another from the queue, and with none waiting or no subscription it clears
// sendingText, after which sendText may start it anew.
void VHalvexPeripheral::sendNextPart()
{
    textReceivedTimer->stop();
    if (currentTextBytes.isEmpty()) {
        if (textQueue.isEmpty() || !textStreamSubscribed) {
            sendingText = false;
            return;
        }
        currentTextBytes = textQueue.takeFirst();
        currentTextOffset = 0;
    }
    sendingText = true;
    textReceivedTimer->start();
    // The phrase stays as it is and only the offset moves: cutting the sent
    // chunk off the front would copy the rest for every chunk.
    const QByteArray chunk = currentTextBytes.mid(currentTextOffset, TEXT_CHUNK_SIZE);
    // A phrase of 45 bytes, its zero byte included, goes out as 20, 20 and 5 bytes, with the
    // offset at 20, 40 and 45. The cut is by bytes, so a character of several bytes may be split
    // and the central has to join the chunks before decoding.
    currentTextOffset += chunk.size();
    // After the last chunk the phrase is cleared but sendingText stays true, so a new phrase still
    // waits until this chunk is acknowledged or times out.
    if (currentTextOffset >= currentTextBytes.size()) {
        currentTextBytes.clear();
        currentTextOffset = 0;
    }
    writeCharacteristic(TEXT_STREAM_CHARACTERISTIC_UUID, chunk);
}

void VHalvexPeripheral::endPhraseBeingSent()
{
    // The unsent rest of the phrase is given up, not put back into the queue; phrases still
    // waiting there are untouched.
    textReceivedTimer->stop();
    currentTextBytes.clear();
    currentTextOffset = 0;
    sendingText = false;
}

void VHalvexPeripheral::dropTextsForCentral()
{
    endPhraseBeingSent();
    textQueue.clear();
}

void VHalvexPeripheral::dropReceivedText()
{
    receivedTextBytes.clear();
    receivedTextEnded = false;
    discardingReceivedText = false;
}

void VHalvexPeripheral::parseTextReceivedCharacteristic(const QByteArray&)
{
    if (sendingText)
        sendNextPart();
}

void VHalvexPeripheral::onTextReceivedNotificationTimeout()
{
    qDebug() << "Text received notification was not received. Sending next part by timeout...";
    // A chunk without an acknowledgement is not repeated: the offset has already moved past it, so
    // this goes on with the next one.
    sendNextPart();
}

void VHalvexPeripheral::parseReceiveTextCharacteristic(const QByteArray& chunk)
{
    // An empty write has no last byte to end the text with; it only gets its
    // acknowledgement.
    const bool endsText = !chunk.isEmpty() && chunk.endsWith('\0');
    // The rest of a text that was too long is swallowed here, up to and including the chunk that
    // ends in a zero byte; the chunk after it begins a new text.
    if (discardingReceivedText) {
        discardingReceivedText = !endsText;
    } else {
        // Bytes after the text's first zero byte are never part of it.
        if (!receivedTextEnded) {
            const int zero = chunk.indexOf('\0');
            const int length = zero < 0 ? chunk.size() : zero;
            // The sum is taken in 64 bits so that it cannot overflow. A text of exactly
            // MAX_RECEIVED_TEXT_BYTES is still accepted.
            if (receivedTextBytes.size() + qint64(length) > MAX_RECEIVED_TEXT_BYTES) {
                qDebug().noquote() << QStringLiteral("Text from Halvex is longer than %1 bytes. "
                                                     "Dropping it...")
                                          .arg(MAX_RECEIVED_TEXT_BYTES);
                dropReceivedText();
                // Set after dropReceivedText, which clears it. If this chunk also ends the text
                // there is nothing left to discard.
                discardingReceivedText = !endsText;
            } else {
                receivedTextBytes.append(chunk.constData(), length);
                receivedTextEnded = zero >= 0;
            }
        }
        // A chunk such as "AB", zero, "CD" fixes the text as "AB" but hands it on only once a
        // later chunk ends in zero. receivedTextEnded is false here when the ending chunk made the
        // text too long; without that check an empty text would be emitted.
        if (endsText && receivedTextEnded) {
            // Decoded as a whole, since a character of several bytes may have been split between
            // chunks.
            const QString text = QString::fromUtf8(receivedTextBytes);
            dropReceivedText();
            emit userTextReceived(text);
        }
    }
    // Every chunk is acknowledged, dropped ones too, so that a central that waits for it can go on
    // to its next chunk.
    writeCharacteristic(RECEIVE_TEXT_RECEIVED_CHARACTERISTIC_UUID, QByteArray(1, '\x01'));
}

// --- Device and network lists ---

void VHalvexPeripheral::setVisibleAccessPoints(const QList<VAccessPoint>& accessPoints)
{
    const int count = qMin(accessPoints.size(), int(ACCESS_POINTS_CHARACTERISTIC_UUID.size()));
    for (int i = 0; i < count; ++i) {
        const VAccessPoint& accessPoint = accessPoints.at(i);
        QByteArray flags(4, '\0');
        flags[0] = char(accessPoint.hasConnection);
        flags[1] = char(accessPoint.connectionActive);
        flags[2] = char(accessPoint.passwordRequired());
        flags[3] = char(accessPoint.strength & 0xFF);
        writeDescriptor(ACCESS_POINTS_CHARACTERISTIC_UUID[i], FLAGS_DESCRIPTOR_UUID, flags);
        writeCharacteristic(ACCESS_POINTS_CHARACTERISTIC_UUID[i], accessPoint.ssid.toUtf8());
    }
    // The count goes last, as it is what notifies the central: by then the slots are filled. Slots
    // past the count keep their old values, so only the count tells how many are valid.
    writeCharacteristic(ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID, QByteArray(1, char(count)));
}

void VHalvexPeripheral::setDetectedBluetoothdevices(const QList<VFoundBluetoothDevice>& devices)
{
    const int count = qMin(devices.size(), int(BLUETOOTH_DEVICES_CHARACTERISTIC_UUID.size()));
    for (int i = 0; i < count; ++i) {
        const VFoundBluetoothDevice& device = devices.at(i);
        // Fills the 12 bytes declared for the slot: address in 0 to 7, paired in 8, active in 9,
        // type in 10, discovered in 11.
        QByteArray flags = littleEndian64(device.address.toUInt64());
        flags.append(char(device.paired));
        flags.append(char(device.active));
        flags.append(char(device.type & 0xFF));
        flags.append(char(device.discovered));
        writeDescriptor(BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[i],
                        BLUETOOTH_DEVICE_FLAGS_DESCRIPTOR_UUID, flags);
        writeCharacteristic(BLUETOOTH_DEVICES_CHARACTERISTIC_UUID[i], device.name.toUtf8());
    }
    writeCharacteristic(BLUETOOTH_DEVICES_COUNT_CHARACTERISTIC_UUID, QByteArray(1, char(count)));
}

void VHalvexPeripheral::parseConnectionToActivateCharacteristic(const QByteArray& value)
{
    emit activateWiFiConnectionRequested(textUpToZero(value));
}

void VHalvexPeripheral::parseConnectionToRemoveCharacteristic(const QByteArray& value)
{
    emit removeWiFiConnectionRequested(textUpToZero(value));
}

void VHalvexPeripheral::parsePasswordCharacteristic(const QByteArray& value)
{
    // The password comes in a write of its own and waits here for the next request to add a
    // network, so the central has to write it first.
    wifiPassword = textUpToZero(value);
    // The radio keeps the last written value; the password is held here only.
    writeCharacteristic(PASSWORD_CHARACTERISTIC_UUID, QByteArray());
}

void VHalvexPeripheral::parseConnectionToAddCharacteristic(const QByteArray& value)
{
    // Taken and cleared before the signal, so one password serves one request; a second request
    // without a new write gets an empty password.
    const QString password = wifiPassword;
    wifiPassword.clear();
    emit addWiFiConnectionRequested(textUpToZero(value), password);
}

// The address records have a fixed size; a shorter write names no device and
// is ignored.
void VHalvexPeripheral::parseDisplayToActivateCharacteristic(const QByteArray& value)
{
    if (value.size() < 10)
        return;
    // Bytes 0 to 7 are the address and byte 9 the flag for removal on disconnect; byte 8 is not
    // read here.
    emit activateBrailleDisplay(readAddress(value, 0), value.at(9) != 0);
}

void VHalvexPeripheral::parseBluetoothDeviceToAddCharacteristic(const QByteArray& value)
{
    if (value.size() < 10)
        return;
    const quint64 address = readAddress(value, 0);
    switch (value.at(8)) {
    case VFoundBluetoothDevice::BrailleDisplay:
        emit addBrailleDisplay(address, value.at(9) != 0);
        break;
    case VFoundBluetoothDevice::Speaker:
        emit addSpeaker(address);
        break;
    default:
        break;
    }
}

void VHalvexPeripheral::parseBluetoothDeviceToRemoveCharacteristic(const QByteArray& value)
{
    // One byte shorter than the record for adding, as there is no flag: nine bytes with Speaker in
    // byte 8 emit removeSpeaker, while the same bytes written for adding are ignored.
    if (value.size() < 9)
        return;
    const quint64 address = readAddress(value, 0);
    switch (value.at(8)) {
    case VFoundBluetoothDevice::BrailleDisplay:
        emit removeBrailleDisplay(address);
        break;
    case VFoundBluetoothDevice::Speaker:
        emit removeSpeaker(address);
        break;
    default:
        break;
    }
}

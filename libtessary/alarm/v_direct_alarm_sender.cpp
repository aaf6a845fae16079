/*
 * Delivers an alarm to one Bluetooth LE peripheral: it connects as a central, discovers the
 * peripheral's only service and writes a record with the alarm byte set to the configuration
 * characteristic. After start(), control passes from signal to signal, each slot making the next
 * request on the shared controller or service. The slots that give up or succeed ask for a
 * disconnection, and the disconnected signal leads to finishAttempt(). A refused connection and
 * the time limit get there without one. The outcome counts as failure until the peripheral
 * confirms the write.
 */
#include "alarm/v_direct_alarm_sender.h"

#include "peripheral/v_halvex_peripheral.h"
#include "radio/v_central_controller.h"
#include "radio/v_central_service.h"
#include "radio/v_radio.h"
#include "records/v_log_text.h"

#include <QDebug>
#include <QPointer>
#include <QStringList>
#include <QTimer>

VDirectAlarmSender::VDirectAlarmSender(QObject* parent)
    : QObject(parent)
    , targetCharacteristicUuid(VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID)
    , attemptTimer(new QTimer(this))
{
    attemptTimer->setSingleShot(true);
    attemptTimer->setInterval(ATTEMPT_TIME_LIMIT);
    connect(attemptTimer, &QTimer::timeout, this, &VDirectAlarmSender::onAttemptTimedOut);
}

void VDirectAlarmSender::start(const QBluetoothAddress& address, const QString& adapter)
{
    // The service goes before the controller that created it. finishAttempt() leaves both pointers
    // null, so these deletes act only when start() replaces an attempt still running.
    delete service;
    service = nullptr;
    delete controller;
    controller = VRadio::createCentral(address, adapter, this);
    using C = VCentralController;
    connect(controller, &C::connected, this, &VDirectAlarmSender::onConnectedToPeripheral);
    connect(controller, &C::disconnected, this, &VDirectAlarmSender::onDisconnectedFromPeripheral);
    connect(controller, &C::discoveryFinished, this,
            &VDirectAlarmSender::onPeripheralDiscoveryFinished);
    connect(controller, &C::error, this, &VDirectAlarmSender::onControllerError);
    // The flags and the timer are set before connecting: a failure reported from within
    // connectToDevice() would otherwise meet attemptRunning still false, and finishAttempt() would
    // ignore it. The one timer covers connection, discovery and write together.
    success = false;
    attemptRunning = true;
    attemptTimer->start();
    controller->connectToDevice();
}

void VDirectAlarmSender::onConnectedToPeripheral()
{
    qDebug().noquote() << "Connected to " + controller->remoteAddress().toString();
    controller->discoverServices();
}

void VDirectAlarmSender::onPeripheralDiscoveryFinished()
{
    const QList<QBluetoothUuid> found = controller->services();
    QStringList names;
    for (const QBluetoothUuid& uuid : found)
        names.append(uuid.toString());
    qDebug().noquote() << "Services of " + controller->remoteAddress().toString() +
                              " discovered: " + names.join(QStringLiteral(", "));
    // With no service, first() would have nothing to return; with several, nothing here tells
    // which to use. Either way success is still false when the disconnection is reported.
    if (found.size() != 1) {
        controller->disconnectFromDevice();
        return;
    }
    service = controller->createServiceObject(found.first(), this);
    if (!service) {
        controller->disconnectFromDevice();
        return;
    }
    using S = VCentralService;
    connect(service, &S::stateChanged, this, &VDirectAlarmSender::onServiceStateChanged);
    connect(service, &S::characteristicWritten, this, &VDirectAlarmSender::onCharacteristicWritten);
    connect(service, &S::error, this, &VDirectAlarmSender::onServiceError);
    service->discoverDetails();
}

void VDirectAlarmSender::onServiceStateChanged(QLowEnergyService::ServiceState newState)
{
    if (newState != QLowEnergyService::ServiceDiscovered)
        return;
    qDebug().noquote() << "Service " + service->serviceUuid().toString() + " discovered";
    if (!service->hasCharacteristic(targetCharacteristicUuid)) {
        controller->disconnectFromDevice();
        return;
    }
    // Zeros up to the alarm byte, which comes last: an index of 3 would give the four bytes 00 00
    // 00 01.
    QByteArray record(alarmByteIndex + 1, '\0');
    record[alarmByteIndex] = 1;
    service->writeCharacteristic(targetCharacteristicUuid, record);
}

void VDirectAlarmSender::onCharacteristicWritten(const QBluetoothUuid& characteristic,
                                                 const QByteArray&)
{
    if (characteristic != targetCharacteristicUuid)
        return;
    // Set before disconnecting, since the disconnection reports this value. If only the time limit
    // ends the attempt after this, it still reports true.
    success = true;
    controller->disconnectFromDevice();
}

void VDirectAlarmSender::onServiceError(QLowEnergyService::ServiceError newError)
{
    // Other service errors leave the attempt running until a disconnection or the time limit ends
    // it.
    if (newError == QLowEnergyService::CharacteristicWriteError)
        controller->disconnectFromDevice();
}

void VDirectAlarmSender::onControllerError(QLowEnergyController::Error newError)
{
    qDebug().noquote() << QStringLiteral("onControllerError: ") + VLogText::enumerator(newError);
    // A connection that fails ends in an error alone, with no disconnection:
    // Qt's BlueZ controller reports a refused Connect while it is still
    // connecting and becomes unconnected only afterwards. So the state is
    // looked at once the controller has finished handling the failure.
    QPointer<VCentralController> failed(controller);
    QMetaObject::invokeMethod(
        this,
        [this, failed] {
            // By the time this runs the controller may be deleted, which clears the QPointer, or a
            // new attempt may have put another in its place. An error that leaves the link up does
            // not finish the attempt here.
            if (failed && failed == controller &&
                failed->state() == QLowEnergyController::UnconnectedState)
                finishAttempt();
        },
        Qt::QueuedConnection);
}

void VDirectAlarmSender::onDisconnectedFromPeripheral()
{
    qDebug().noquote() << "Disconnected from " + controller->remoteAddress().toString();
    finishAttempt();
}

void VDirectAlarmSender::onAttemptTimedOut()
{
    qDebug().noquote()
        << QStringLiteral("No answer from %1 within %2 s")
               .arg(controller->remoteAddress().toString())
               .arg(std::chrono::duration_cast<std::chrono::seconds>(ATTEMPT_TIME_LIMIT).count());
    finishAttempt();
}

void VDirectAlarmSender::finishAttempt()
{
    // A timeout and a disconnection can both arrive for one attempt; the first reports, the later
    // ones stop here.
    if (!attemptRunning)
        return;
    attemptRunning = false;
    attemptTimer->stop();
    // Their signals are still being delivered, so they go later; and they are
    // let go of first, since a new attempt may start from the signal below.
    for (QObject* object : {static_cast<QObject*>(service), static_cast<QObject*>(controller)}) {
        if (object) {
            // A late signal would otherwise reach slots that use controller, which is null from
            // here on.
            object->disconnect(this);
            object->deleteLater();
        }
    }
    service = nullptr;
    controller = nullptr;
    emit alarmSendingFinished(success);
}

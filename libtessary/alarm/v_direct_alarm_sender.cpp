#include "alarm/v_direct_alarm_sender.h"

#include "peripheral/v_halvex_peripheral.h"
#include "platform/v_central_controller.h"
#include "platform/v_central_service.h"
#include "platform/v_radio.h"

#include <QDebug>
#include <QMetaEnum>
#include <QStringList>

VDirectAlarmSender::VDirectAlarmSender(QObject* parent)
    : QObject(parent)
    , targetCharacteristicUuid(VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID)
{
}

void VDirectAlarmSender::start(const QBluetoothAddress& address)
{
    delete service;
    service = nullptr;
    delete controller;
    controller = VRadio::createCentral(address, this);
    using C = VCentralController;
    connect(controller, &C::connected, this, &VDirectAlarmSender::onConnectedToPeripheral);
    connect(controller, &C::disconnected, this, &VDirectAlarmSender::onDisconnectedFromPeripheral);
    connect(controller, &C::discoveryFinished, this,
            &VDirectAlarmSender::onPeripheralDiscoveryFinished);
    connect(controller, &C::error, this, &VDirectAlarmSender::onControllerError);
    success = false;
    attemptRunning = true;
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
    QByteArray record(alarmByteIndex + 1, '\0');
    record[alarmByteIndex] = 1;
    service->writeCharacteristic(targetCharacteristicUuid, record);
}

void VDirectAlarmSender::onCharacteristicWritten(const QBluetoothUuid& characteristic,
                                                 const QByteArray&)
{
    if (characteristic != targetCharacteristicUuid)
        return;
    success = true;
    controller->disconnectFromDevice();
}

void VDirectAlarmSender::onServiceError(QLowEnergyService::ServiceError newError)
{
    if (newError == QLowEnergyService::CharacteristicWriteError)
        controller->disconnectFromDevice();
}

void VDirectAlarmSender::onControllerError(QLowEnergyController::Error newError)
{
    qDebug().noquote() << QStringLiteral("onControllerError: ") +
                              QString::fromLatin1(
                                  QMetaEnum::fromType<QLowEnergyController::Error>().valueToKey(
                                      newError));
    // A connection that never came about ends in an error alone on some
    // stacks; the attempt is over all the same.
    if (controller->state() == QLowEnergyController::UnconnectedState)
        finishAttempt();
}

void VDirectAlarmSender::onDisconnectedFromPeripheral()
{
    qDebug().noquote() << "Disconnected from " + controller->remoteAddress().toString();
    finishAttempt();
}

void VDirectAlarmSender::finishAttempt()
{
    if (!attemptRunning)
        return;
    attemptRunning = false;
    emit alarmSendingFinished(success);
    // Their signals are still being delivered.
    if (service)
        service->deleteLater();
    controller->disconnect(this);
    controller->deleteLater();
    service = nullptr;
    controller = nullptr;
}

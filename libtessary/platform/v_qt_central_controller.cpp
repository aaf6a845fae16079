/*
 * Maps the client interface onto a Qt controller for one remote address. Calls pass straight
 * through, and Qt's signals are relayed as this class's own, so results such as a finished
 * discovery arrive by signal and not from the call that asked for them.
 */
#include "platform/v_qt_central_controller.h"

#include "platform/v_qt_central_service.h"

#include <QBluetoothDeviceInfo>

VQtCentralController::VQtCentralController(const QBluetoothAddress& remote, QObject* parent)
    : VCentralController(parent)
    , controller(
          QLowEnergyController::createCentral(QBluetoothDeviceInfo(remote, QString(), 0), this))
{
    using C = QLowEnergyController;
    connect(controller, &C::connected, this, &VCentralController::connected);
    connect(controller, &C::disconnected, this, &VCentralController::disconnected);
    connect(controller, &C::discoveryFinished, this, &VCentralController::discoveryFinished);
    // In Qt 5 `error` names both a getter and this signal, so the overload has to be picked.
    connect(controller, QOverload<C::Error>::of(&C::error), this, &VCentralController::error);
}

void VQtCentralController::connectToDevice()
{
    controller->connectToDevice();
}

void VQtCentralController::disconnectFromDevice()
{
    controller->disconnectFromDevice();
}

void VQtCentralController::discoverServices()
{
    controller->discoverServices();
}

QList<QBluetoothUuid> VQtCentralController::services() const
{
    return controller->services();
}

VCentralService* VQtCentralController::createServiceObject(const QBluetoothUuid& service,
                                                           QObject* parent)
{
    // The wrapper is made first because it becomes the parent of Qt's service object, which then
    // lives no longer than the wrapper.
    auto* wrapper = new VQtCentralService(parent);
    QLowEnergyService* qtService = controller->createServiceObject(service, wrapper);
    // Qt gives null for a service it has not discovered; the caller gets null too, and no empty
    // wrapper stays behind.
    if (!qtService) {
        delete wrapper;
        return nullptr;
    }
    wrapper->attach(qtService);
    return wrapper;
}

QBluetoothAddress VQtCentralController::remoteAddress() const
{
    return controller->remoteAddress();
}

QLowEnergyController::ControllerState VQtCentralController::state() const
{
    return controller->state();
}

#include "radio/v_qt_central_controller.h"

#include "radio/v_central_service.h"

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
    connect(controller, QOverload<C::Error>::of(&C::error), this, &VCentralController::error);
}

VQtCentralController::~VQtCentralController()
{
    // Qt's services go before their controller, as a client that owns its
    // service objects would delete them.
    qDeleteAll(opened);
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

QBluetoothAddress VQtCentralController::remoteAddress() const
{
    return controller->remoteAddress();
}

QLowEnergyController::ControllerState VQtCentralController::state() const
{
    return controller->state();
}

int VQtCentralController::openService(const QBluetoothUuid& service)
{
    QLowEnergyService* qtService = controller->createServiceObject(service, this);
    if (!qtService)
        return -1;
    const int index = opened.size();
    opened.append(qtService);
    using S = QLowEnergyService;
    connect(qtService, &S::stateChanged, this, [this, index](S::ServiceState newState) {
        if (VCentralService* object = serviceAt(index))
            emit object->stateChanged(newState);
    });
    connect(qtService, &S::characteristicWritten, this,
            [this, index](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                if (VCentralService* object = serviceAt(index))
                    emit object->characteristicWritten(c.uuid(), value);
            });
    connect(qtService, QOverload<S::ServiceError>::of(&S::error), this,
            [this, index](S::ServiceError newError) {
                if (VCentralService* object = serviceAt(index))
                    emit object->error(newError);
            });
    return index;
}

void VQtCentralController::discoverDetails(int service)
{
    opened.at(service)->discoverDetails();
}

bool VQtCentralController::hasCharacteristic(int service,
                                             const QBluetoothUuid& characteristic) const
{
    return opened.at(service)->characteristic(characteristic).isValid();
}

void VQtCentralController::writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                                               const QByteArray& value)
{
    QLowEnergyService* qtService = opened.at(service);
    qtService->writeCharacteristic(qtService->characteristic(characteristic), value,
                                   QLowEnergyService::WriteWithResponse);
}

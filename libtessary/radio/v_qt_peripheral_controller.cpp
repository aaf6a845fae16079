#include "radio/v_qt_peripheral_controller.h"

#include "radio/v_peripheral_service.h"

namespace
{
// Qt 5.15 creates the advertiser of a peripheral controller after the HCI
// manager it listens to, both as children of the controller's private object.
// Deleting the controller then destroys the manager first, and the
// advertiser's destructor disconnects from the dead manager and crashes. This
// happens on every teardown once advertising was started, stopped or failed.
// Deleting the advertiser first is what the later Qt fix amounts to.
void deleteAdvertiserFirst(QLowEnergyController* controller)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // QLowEnergyController holds nothing but its private pointer after the
    // QObject base; no public way leads to it.
    QObject* privateObject =
        *reinterpret_cast<QObject**>(reinterpret_cast<char*>(controller) + sizeof(QObject));
    if (!privateObject ||
        qstrcmp(privateObject->metaObject()->className(), "QLowEnergyControllerPrivateBluez") != 0)
        return;
    for (QObject* child : privateObject->children()) {
        if (qstrcmp(child->metaObject()->className(), "QLeAdvertiser") == 0)
            delete child;
    }
#else
    Q_UNUSED(controller)
#endif
}
} // namespace

VQtPeripheralController::VQtPeripheralController(QObject* parent)
    : VPeripheralController(parent), controller(QLowEnergyController::createPeripheral(this))
{
    using C = QLowEnergyController;
    connect(controller, &C::stateChanged, this, [this](C::ControllerState state) {
        if (state == C::ConnectedState)
            disconnectReported = false;
        emit stateChanged(state);
    });
    // Qt 5.15 reports a central's ordinary disconnect twice, once from the
    // socket's error and once from its disconnection, and that error as a
    // RemoteHostClosedError: it is one disconnect and no failure.
    connect(controller, &C::disconnected, this, [this] {
        if (disconnectReported)
            return;
        disconnectReported = true;
        emit disconnected();
    });
    connect(controller, QOverload<C::Error>::of(&C::error), this, [this](C::Error newError) {
        if (newError != C::RemoteHostClosedError)
            emit error(newError);
    });
}

VQtPeripheralController::~VQtPeripheralController()
{
    controller->disconnect(this);
    for (QLowEnergyService* qtService : qAsConst(services))
        qtService->disconnect(this);
    deleteAdvertiserFirst(controller);
    delete controller;
}

int VQtPeripheralController::addServiceData(const QLowEnergyServiceData& service)
{
    QLowEnergyService* qtService = controller->addService(service, this);
    if (!qtService)
        return -1;
    const int index = services.size();
    services.append(qtService);
    connect(qtService, &QLowEnergyService::characteristicChanged, this,
            [this, index](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                if (VPeripheralService* object = serviceAt(index))
                    emit object->characteristicChanged(c.uuid(), value);
            });
    connect(qtService, &QLowEnergyService::descriptorWritten, this,
            [this, index](const QLowEnergyDescriptor& descriptor, const QByteArray& value) {
                onDescriptorWritten(index, descriptor, value);
            });
    return index;
}

void VQtPeripheralController::startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                                               const QLowEnergyAdvertisingData& advertisingData,
                                               const QLowEnergyAdvertisingData& scanResponseData)
{
    controller->startAdvertising(parameters, advertisingData, scanResponseData);
}

void VQtPeripheralController::stopAdvertising()
{
    controller->stopAdvertising();
}

QLowEnergyController::ControllerState VQtPeripheralController::state() const
{
    return controller->state();
}

QBluetoothAddress VQtPeripheralController::localAddress() const
{
    return controller->localAddress();
}

void VQtPeripheralController::writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                                                  const QByteArray& value)
{
    QLowEnergyService* qtService = services.at(service);
    const QLowEnergyCharacteristic c = qtService->characteristic(characteristic);
    if (c.isValid())
        qtService->writeCharacteristic(c, value, QLowEnergyService::WriteWithResponse);
}

void VQtPeripheralController::writeDescriptor(int service, const QBluetoothUuid& characteristic,
                                              const QBluetoothUuid& descriptor,
                                              const QByteArray& value)
{
    QLowEnergyService* qtService = services.at(service);
    const QLowEnergyDescriptor d = qtService->characteristic(characteristic).descriptor(descriptor);
    if (d.isValid())
        qtService->writeDescriptor(d, value);
}

QByteArray VQtPeripheralController::characteristicValue(int service,
                                                        const QBluetoothUuid& characteristic) const
{
    return services.at(service)->characteristic(characteristic).value();
}

QByteArray VQtPeripheralController::descriptorValue(int service,
                                                    const QBluetoothUuid& characteristic,
                                                    const QBluetoothUuid& descriptor) const
{
    return services.at(service)->characteristic(characteristic).descriptor(descriptor).value();
}

void VQtPeripheralController::onDescriptorWritten(int service,
                                                  const QLowEnergyDescriptor& descriptor,
                                                  const QByteArray& value)
{
    VPeripheralService* object = serviceAt(service);
    if (!object)
        return;
    // Qt's descriptor does not name its characteristic; the handles do.
    for (const QLowEnergyCharacteristic& c : services.at(service)->characteristics()) {
        for (const QLowEnergyDescriptor& d : c.descriptors()) {
            if (d.handle() == descriptor.handle()) {
                emit object->descriptorWritten(c.uuid(), descriptor.uuid(), value);
                return;
            }
        }
    }
}

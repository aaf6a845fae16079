#include "platform/v_qt_peripheral_controller.h"

#include "platform/v_qt_peripheral_service.h"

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
    // The private class is not declared here, so its meta-object name identifies it. With another
    // backend the function leaves everything as it is.
    if (!privateObject ||
        qstrcmp(privateObject->metaObject()->className(), "QLowEnergyControllerPrivateBluez") != 0)
        return;
    for (QObject* child : privateObject->children()) {
        if (qstrcmp(child->metaObject()->className(), "QLeAdvertiser") == 0)
            delete child;
    }
#else
    // From Qt 6 on nothing is done here, and the macro only silences the warning about the unused
    // parameter.
    Q_UNUSED(controller)
#endif
}
} // namespace

// The Qt controller is created without a parent, so this object must delete it, which lets the
// destructor choose the moment.
VQtPeripheralController::VQtPeripheralController(QObject* parent)
    : VPeripheralController(parent), controller(QLowEnergyController::createPeripheral())
{
    // Signal to signal: the base class emits exactly when Qt does, with the same arguments.
    connect(controller, &QLowEnergyController::stateChanged, this,
            &VPeripheralController::stateChanged);
    connect(controller, &QLowEnergyController::disconnected, this,
            &VPeripheralController::disconnected);
    // The overload selects the signal, as Qt 5 also has a getter named error.
    connect(controller, QOverload<QLowEnergyController::Error>::of(&QLowEnergyController::error),
            this, &VPeripheralController::error);
}

VQtPeripheralController::~VQtPeripheralController()
{
    controller->disconnect(this);
    deleteAdvertiserFirst(controller);
    delete controller;
}

VPeripheralService* VQtPeripheralController::addService(const QLowEnergyServiceData& service,
                                                        QObject* parent)
{
    auto* wrapper = new VQtPeripheralService(parent ? parent : this);
    QLowEnergyService* qtService = controller->addService(service, wrapper);
    if (!qtService) {
        delete wrapper;
        return nullptr;
    }
    wrapper->attach(qtService);
    return wrapper;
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

/*
 * Connects to a peer as a GATT client, in two stages: a scan until the peer is heard, then a Qt
 * controller made for it, whose signals are passed on as this object's own. Until that controller
 * exists, state is derived from the scanning flag and service calls find nothing. Opened services
 * are kept in a list, and their index ties Qt's service objects to the ones the caller holds.
 */
#include "radio/v_qt_central_controller.h"

#include "radio/v_central_service.h"
#include "radio/v_le_device_scan.h"
#include "radio/v_local_adapter.h"

#include <QBluetoothDeviceInfo>
#include <QDebug>

// An empty name gives a null address, meaning the default adapter, whereas a name that cannot be
// resolved gives no value, which connectToDevice reports as an error. Resolving a kernel name
// waits for D-Bus, so construction can block.
VQtCentralController::VQtCentralController(const QBluetoothAddress& remote, const QString& adapter,
                                           QObject* parent)
    : VCentralController(parent)
    , remote(remote)
    , adapterName(adapter)
    , adapter(adapter.isEmpty() ? QBluetoothAddress() : VLocalAdapter::resolve(adapter))
{
}

VQtCentralController::~VQtCentralController()
{
    // Qt's services go before their controller, as a client that owns its
    // service objects would delete them.
    qDeleteAll(opened);
}

void VQtCentralController::connectToDevice()
{
    if (!adapter) {
        qDebug().noquote() << "No Bluetooth adapter " + adapterName;
        emit error(QLowEnergyController::InvalidBluetoothAdapterError);
        return;
    }
    // Once the peer has been heard, reconnecting uses the same Qt controller and skips the scan.
    if (controller) {
        controller->connectToDevice();
        return;
    }
    // After a failed or stopped scan the same object is started again, so its signals are
    // connected only once.
    if (!scan) {
        scan = new VLeDeviceScan(remote, *adapter, SCAN_TIME_LIMIT, this);
        connect(scan, &VLeDeviceScan::found, this, &VQtCentralController::onHeard);
        connect(scan, &VLeDeviceScan::failed, this, &VQtCentralController::onScanFailed);
    }
    scanning = true;
    scan->start();
}

void VQtCentralController::onHeard()
{
    scanning = false;
    // Qt takes a null local address for no adapter at all; the default one is
    // what the other form uses.
    controller =
        adapter->isNull()
            ? QLowEnergyController::createCentral(QBluetoothDeviceInfo(remote, QString(), 0), this)
            : QLowEnergyController::createCentral(remote, *adapter, this);
    using C = QLowEnergyController;
    // Connected before connectToDevice is called, so that no early signal is lost.
    connect(controller, &C::connected, this, &VCentralController::connected);
    connect(controller, &C::disconnected, this, &VCentralController::disconnected);
    connect(controller, &C::discoveryFinished, this, &VCentralController::discoveryFinished);
    connect(controller, QOverload<C::Error>::of(&C::error), this, &VCentralController::error);
    controller->connectToDevice();
}

void VQtCentralController::onScanFailed(QLowEnergyController::Error newError)
{
    scanning = false;
    emit error(newError);
}

// Stopping a scan emits neither found nor failed, and state goes straight back to unconnected.
void VQtCentralController::disconnectFromDevice()
{
    if (controller) {
        controller->disconnectFromDevice();
    } else if (scanning) {
        scanning = false;
        scan->stop();
    }
}

void VQtCentralController::discoverServices()
{
    if (controller)
        controller->discoverServices();
}

QList<QBluetoothUuid> VQtCentralController::services() const
{
    return controller ? controller->services() : QList<QBluetoothUuid>();
}

QBluetoothAddress VQtCentralController::remoteAddress() const
{
    return remote;
}

QLowEnergyController::ControllerState VQtCentralController::state() const
{
    if (controller)
        return controller->state();
    return scanning ? QLowEnergyController::ConnectingState
                    : QLowEnergyController::UnconnectedState;
}

// Qt makes a service object only for a service it has already discovered, so discoverServices must
// have finished; otherwise this returns -1.
int VQtCentralController::openService(const QBluetoothUuid& service)
{
    QLowEnergyService* qtService =
        controller ? controller->createServiceObject(service, this) : nullptr;
    if (!qtService)
        return -1;
    // The size before appending is the new entry's position. Entries are not removed while this
    // object lives, so the index captured by the handlers below stays right.
    const int index = opened.size();
    opened.append(qtService);
    using S = QLowEnergyService;
    connect(qtService, &S::stateChanged, this, [this, index](S::ServiceState newState) {
        // The handlers look the service object up at each signal and drop the signal when there is
        // none.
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
    // The index must come from a successful openService; at() does not accept -1.
    opened.at(service)->discoverDetails();
}

bool VQtCentralController::hasCharacteristic(int service,
                                             const QBluetoothUuid& characteristic) const
{
    // Qt knows the characteristics only after discoverDetails has done its work, so before that
    // the answer is false.
    return opened.at(service)->characteristic(characteristic).isValid();
}

void VQtCentralController::writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                                               const QByteArray& value)
{
    // A write with response is what makes Qt confirm it through characteristicWritten, which
    // openService forwards.
    QLowEnergyService* qtService = opened.at(service);
    qtService->writeCharacteristic(qtService->characteristic(characteristic), value,
                                   QLowEnergyService::WriteWithResponse);
}

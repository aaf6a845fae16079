/*
 * Wraps one Qt service of a remote device: calls go down to it, and its signals come back up as
 * those of the base class. attach must come first, because the other methods use the Qt service it
 * stores.
 */
#include "platform/v_qt_central_service.h"

void VQtCentralService::attach(QLowEnergyService* qtService)
{
    service = qtService;
    using S = QLowEnergyService;
    connect(service, &S::stateChanged, this, &VCentralService::stateChanged);
    // Needs a lambda because Qt passes a characteristic object where the base signal carries a
    // UUID.
    connect(service, &S::characteristicWritten, this,
            [this](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                emit characteristicWritten(c.uuid(), value);
            });
    connect(service, QOverload<S::ServiceError>::of(&S::error), this, &VCentralService::error);
}

QBluetoothUuid VQtCentralService::serviceUuid() const
{
    return service->serviceUuid();
}

void VQtCentralService::discoverDetails()
{
    service->discoverDetails();
}

bool VQtCentralService::hasCharacteristic(const QBluetoothUuid& characteristic) const
{
    return service->characteristic(characteristic).isValid();
}

void VQtCentralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                            const QByteArray& value)
{
    // The response is what lets Qt report the finished write through characteristicWritten.
    service->writeCharacteristic(service->characteristic(characteristic), value,
                                 QLowEnergyService::WriteWithResponse);
}

/*
 * Wraps one Qt service in peripheral role. The node's reads and writes look up the attribute by
 * UUID on each call, and the central's writes come back as signals that carry UUIDs. attach has to
 * be called before anything else, since it supplies the Qt service that the other methods use.
 */
#include "platform/v_qt_peripheral_service.h"

// Call it once per object: a second call would leave the connections to the first Qt service in
// place, and its signals would still be passed on.
void VQtPeripheralService::attach(QLowEnergyService* qtService)
{
    service = qtService;
    connect(service, &QLowEnergyService::characteristicChanged, this,
            [this](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                emit characteristicChanged(c.uuid(), value);
            });
    // Goes through a slot of its own because the signal to emit also needs the characteristic's
    // UUID, which Qt does not pass.
    connect(service, &QLowEnergyService::descriptorWritten, this,
            &VQtPeripheralService::onDescriptorWritten);
}

QBluetoothUuid VQtPeripheralService::serviceUuid() const
{
    return service->serviceUuid();
}

void VQtPeripheralService::writeCharacteristic(const QBluetoothUuid& characteristic,
                                               const QByteArray& value)
{
    const QLowEnergyCharacteristic c = service->characteristic(characteristic);
    // Only a characteristic that exists is written; for an unknown UUID the call has no effect.
    if (c.isValid())
        service->writeCharacteristic(c, value, QLowEnergyService::WriteWithResponse);
}

void VQtPeripheralService::writeDescriptor(const QBluetoothUuid& characteristic,
                                           const QBluetoothUuid& descriptor,
                                           const QByteArray& value)
{
    // An unknown characteristic leads to an invalid descriptor, so a single check covers both
    // lookups.
    const QLowEnergyDescriptor d = service->characteristic(characteristic).descriptor(descriptor);
    if (d.isValid())
        service->writeDescriptor(d, value);
}

QByteArray VQtPeripheralService::characteristicValue(const QBluetoothUuid& characteristic) const
{
    // An unknown UUID reads as an empty array, the same as a value that is empty.
    return service->characteristic(characteristic).value();
}

QByteArray VQtPeripheralService::descriptorValue(const QBluetoothUuid& characteristic,
                                                 const QBluetoothUuid& descriptor) const
{
    return service->characteristic(characteristic).descriptor(descriptor).value();
}

// Searches the descriptors of each characteristic for the written handle and emits the signal
// once, for the owner it finds; without a match nothing is emitted.
void VQtPeripheralService::onDescriptorWritten(const QLowEnergyDescriptor& descriptor,
                                               const QByteArray& value)
{
    // Qt's descriptor does not name its characteristic; the handles do.
    for (const QLowEnergyCharacteristic& c : service->characteristics()) {
        for (const QLowEnergyDescriptor& d : c.descriptors()) {
            // Handles are compared because descriptors of different characteristics can share a
            // UUID, and that would name the wrong owner.
            if (d.handle() == descriptor.handle()) {
                emit descriptorWritten(c.uuid(), descriptor.uuid(), value);
                return;
            }
        }
    }
}

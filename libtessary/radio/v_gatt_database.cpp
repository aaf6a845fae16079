/*
 * Keeps a peripheral's attributes in memory as a table of services, their characteristics and
 * their descriptors. addService copies Qt's service description into the table and returns a
 * position; later calls name the service by that position and everything below it by UUID. The
 * node's side stores values without looking at access rights, while the central's side checks them
 * and answers with a reason when it refuses. Both sides change the same stored values, so what a
 * central writes to the client configuration descriptor decides whether the node's next value is
 * to be notified.
 */
#include "radio/v_gatt_database.h"

#include <QLowEnergyCharacteristicData>
#include <QLowEnergyDescriptorData>

const QBluetoothUuid VGattDatabase::CLIENT_CHARACTERISTIC_CONFIGURATION_UUID =
    QBluetoothUuid(QBluetoothUuid::ClientCharacteristicConfiguration);

namespace
{
// Two zero bytes, the full width of this descriptor, with the notification bit clear.
const QByteArray CCCD_DISABLED = QByteArray(2, '\0');
}

// Services are only ever appended, so an index stays valid as long as the table does: the first
// service gets 0, the second 1. A characteristic described without a client configuration
// descriptor gets none here, and a central can then never subscribe to it.
int VGattDatabase::addService(const QLowEnergyServiceData& data)
{
    Service service;
    service.uuid = data.uuid();
    for (const QLowEnergyCharacteristicData& c : data.characteristics()) {
        Characteristic characteristic;
        characteristic.uuid = c.uuid();
        characteristic.properties = c.properties();
        characteristic.value = c.value();
        for (const QLowEnergyDescriptorData& d : c.descriptors())
            characteristic.descriptors.append(
                {d.uuid(), d.value(), d.isReadable(), d.isWritable()});
        service.characteristics.append(characteristic);
    }
    serviceTable.append(service);
    return serviceTable.size() - 1;
}

// When two services share a UUID the first one added is found; the other is reachable only by the
// index addService returned.
int VGattDatabase::serviceIndex(const QBluetoothUuid& uuid) const
{
    for (int i = 0; i < serviceTable.size(); ++i) {
        if (serviceTable[i].uuid == uuid)
            return i;
    }
    return -1;
}

// Properties are not checked, because the node may set a value that the central can neither write
// nor read. False means either that nobody subscribed or that the characteristic is unknown, in
// which case nothing is stored.
bool VGattDatabase::setCharacteristicValue(int service, const QBluetoothUuid& characteristic,
                                           const QByteArray& value)
{
    Characteristic* c = find(service, characteristic);
    if (!c)
        return false;
    c->value = value;
    return notificationsEnabled(*c);
}

void VGattDatabase::setDescriptorValue(int service, const QBluetoothUuid& characteristic,
                                       const QBluetoothUuid& descriptor, const QByteArray& value)
{
    if (Characteristic* c = find(service, characteristic)) {
        if (Descriptor* d = find(*c, descriptor))
            d->value = value;
    }
}

QByteArray VGattDatabase::characteristicValue(int service,
                                              const QBluetoothUuid& characteristic) const
{
    const Characteristic* c = find(service, characteristic);
    return c ? c->value : QByteArray();
}

QByteArray VGattDatabase::descriptorValue(int service, const QBluetoothUuid& characteristic,
                                          const QBluetoothUuid& descriptor) const
{
    const Characteristic* c = find(service, characteristic);
    const Descriptor* d = c ? find(*c, descriptor) : nullptr;
    return d ? d->value : QByteArray();
}

// Only the subscription descriptors are reset; characteristic values and other descriptors keep
// what was last written to them.
void VGattDatabase::resetSubscriptions()
{
    for (Service& service : serviceTable) {
        for (Characteristic& c : service.characteristics) {
            if (Descriptor* d = find(c, CLIENT_CHARACTERISTIC_CONFIGURATION_UUID))
                d->value = CCCD_DISABLED;
        }
    }
}

// The output is assigned only on success, so after a refusal the caller's array still holds its
// earlier content.
QString VGattDatabase::read(int service, const QBluetoothUuid& characteristic,
                            QByteArray* value) const
{
    const Characteristic* c = find(service, characteristic);
    if (!c)
        return QStringLiteral("unknown characteristic");
    if (!(c->properties & QLowEnergyCharacteristic::Read))
        return QStringLiteral("characteristic is not readable");
    *value = c->value;
    return QString();
}

QString VGattDatabase::readDescriptor(int service, const QBluetoothUuid& characteristic,
                                      const QBluetoothUuid& descriptor, QByteArray* value) const
{
    const Characteristic* c = find(service, characteristic);
    if (!c)
        return QStringLiteral("unknown characteristic");
    const Descriptor* d = find(*c, descriptor);
    if (!d)
        return QStringLiteral("unknown descriptor");
    if (!d->readable)
        return QStringLiteral("descriptor is not readable");
    *value = d->value;
    return QString();
}

QString VGattDatabase::write(int service, const QBluetoothUuid& characteristic,
                             const QByteArray& value)
{
    Characteristic* c = find(service, characteristic);
    if (!c)
        return QStringLiteral("unknown characteristic");
    // Either write property is enough, since the caller does not say which kind of write the
    // central used.
    if (!(c->properties &
          (QLowEnergyCharacteristic::Write | QLowEnergyCharacteristic::WriteNoResponse)))
        return QStringLiteral("characteristic is not writable");
    c->value = value;
    return QString();
}

QString VGattDatabase::writeDescriptor(int service, const QBluetoothUuid& characteristic,
                                       const QBluetoothUuid& descriptor, const QByteArray& value)
{
    Characteristic* c = find(service, characteristic);
    if (!c)
        return QStringLiteral("unknown characteristic");
    Descriptor* d = find(*c, descriptor);
    if (!d)
        return QStringLiteral("unknown descriptor");
    if (!d->writable)
        return QStringLiteral("descriptor is not writable");
    d->value = value;
    return QString();
}

// The range check lets callers pass on the -1 of a failed serviceIndex and get null back. The
// pointer leads into the table's own storage, so it must not be kept across an addService, which
// may move the elements.
VGattDatabase::Characteristic* VGattDatabase::find(int service,
                                                   const QBluetoothUuid& characteristic)
{
    if (service < 0 || service >= serviceTable.size())
        return nullptr;
    for (Characteristic& c : serviceTable[service].characteristics) {
        if (c.uuid == characteristic)
            return &c;
    }
    return nullptr;
}

// Casting const away is harmless here because the search changes no value and the result is handed
// out as const again.
const VGattDatabase::Characteristic* VGattDatabase::find(int service,
                                                         const QBluetoothUuid& characteristic) const
{
    return const_cast<VGattDatabase*>(this)->find(service, characteristic);
}

VGattDatabase::Descriptor* VGattDatabase::find(Characteristic& characteristic,
                                               const QBluetoothUuid& descriptor)
{
    for (Descriptor& d : characteristic.descriptors) {
        if (d.uuid == descriptor)
            return &d;
    }
    return nullptr;
}

const VGattDatabase::Descriptor* VGattDatabase::find(const Characteristic& characteristic,
                                                     const QBluetoothUuid& descriptor)
{
    return find(const_cast<Characteristic&>(characteristic), descriptor);
}

// Bit 0 of the first byte is the notification bit: 01 00 enables, while 00 00 and 02 00 do not.
// The emptiness test must come before at(0), since a central may have written an empty value. The
// characteristic must also declare Notify, whatever its descriptor says.
bool VGattDatabase::notificationsEnabled(const Characteristic& characteristic)
{
    const Descriptor* cccd = find(characteristic, CLIENT_CHARACTERISTIC_CONFIGURATION_UUID);
    return cccd && !cccd->value.isEmpty() && (cccd->value.at(0) & 0x01) &&
           (characteristic.properties & QLowEnergyCharacteristic::Notify);
}

/*
 * Plays the remote end of a connection by calling straight into a peripheral controller. Reads go
 * to the controller's database, while writes go through its by-central methods so that the node
 * can react. Notifications come back through receiveNotification() and pile up until cleared. Both
 * sides hold a pointer to the other, and connecting, disconnecting and destruction keep the two in
 * step.
 */
#include "v_memory_central.h"

#include "v_memory_peripheral_controller.h"

VMemoryCentral::~VMemoryCentral()
{
    disconnectFromPeripheral();
}

bool VMemoryCentral::connectTo(VMemoryPeripheralController* target)
{
    // acceptCentral() comes last because it changes the peripheral's state; the cheaper refusals
    // must leave that untouched.
    if (isConnected() || !target || !target->acceptCentral(this))
        return false;
    peripheral = target;
    return true;
}

void VMemoryCentral::disconnectFromPeripheral()
{
    if (!peripheral)
        return;
    // The member is cleared before dropCentral(), which emits disconnected(): a handler then sees
    // this side as disconnected, and a connection it makes is not wiped out afterwards.
    VMemoryPeripheralController* target = peripheral;
    peripheral = nullptr;
    target->dropCentral();
}

QVector<VGattDatabase::Service> VMemoryCentral::services() const
{
    return peripheral ? peripheral->database().services() : QVector<VGattDatabase::Service>();
}

QByteArray VMemoryCentral::read(const QBluetoothUuid& characteristic, QString* error) const
{
    if (!peripheral) {
        report(error, QStringLiteral("not connected"));
        return QByteArray();
    }
    QByteArray value;
    // Also runs on success, where the empty reason clears whatever text the caller's string still
    // held.
    report(error, peripheral->database().read(serviceOf(characteristic), characteristic, &value));
    return value;
}

QByteArray VMemoryCentral::readDescriptor(const QBluetoothUuid& characteristic,
                                          const QBluetoothUuid& descriptor, QString* error) const
{
    if (!peripheral) {
        report(error, QStringLiteral("not connected"));
        return QByteArray();
    }
    QByteArray value;
    report(error, peripheral->database().readDescriptor(serviceOf(characteristic), characteristic,
                                                        descriptor, &value));
    return value;
}

bool VMemoryCentral::write(const QBluetoothUuid& characteristic, const QByteArray& value,
                           QString* error)
{
    if (!peripheral) {
        report(error, QStringLiteral("not connected"));
        return false;
    }
    // An empty reason means the write was accepted. A characteristic no service holds is passed on
    // with index -1.
    const QString reason =
        peripheral->writeByCentral(serviceOf(characteristic), characteristic, value);
    report(error, reason);
    return reason.isEmpty();
}

bool VMemoryCentral::writeDescriptor(const QBluetoothUuid& characteristic,
                                     const QBluetoothUuid& descriptor, const QByteArray& value,
                                     QString* error)
{
    if (!peripheral) {
        report(error, QStringLiteral("not connected"));
        return false;
    }
    const QString reason = peripheral->writeDescriptorByCentral(serviceOf(characteristic),
                                                                characteristic, descriptor, value);
    report(error, reason);
    return reason.isEmpty();
}

bool VMemoryCentral::subscribe(const QBluetoothUuid& characteristic, bool enable)
{
    // The two bytes are little-endian, so 01 00 is the value 1, the notification bit; 00 00 turns
    // it off.
    return writeDescriptor(characteristic, VGattDatabase::CLIENT_CHARACTERISTIC_CONFIGURATION_UUID,
                           enable ? QByteArray::fromHex("0100") : QByteArray::fromHex("0000"));
}

QList<QByteArray> VMemoryCentral::notificationsOf(const QBluetoothUuid& characteristic) const
{
    QList<QByteArray> values;
    for (const Notification& n : received) {
        if (n.characteristic == characteristic)
            values.append(n.value);
    }
    return values;
}

void VMemoryCentral::receiveNotification(const QBluetoothUuid& characteristic,
                                         const QByteArray& value)
{
    // Stored before the signal, so that a slot on notified() already finds the value in
    // notifications().
    received.append({characteristic, value});
    emit notified(characteristic, value);
}

void VMemoryCentral::peripheralGone()
{
    // The controller calls this from its destructor, when the QPointer is not yet null; without it
    // a later call could reach a half-destroyed object.
    peripheral = nullptr;
}

int VMemoryCentral::serviceOf(const QBluetoothUuid& characteristic) const
{
    // Dereferences the peripheral unchecked, so callers test the connection first.
    const QVector<VGattDatabase::Service>& table = peripheral->database().services();
    for (int i = 0; i < table.size(); ++i) {
        for (const VGattDatabase::Characteristic& c : table[i].characteristics) {
            if (c.uuid == characteristic)
                return i;
        }
    }
    return -1;
}

void VMemoryCentral::report(QString* error, const QString& reason)
{
    // Callers may pass null when the reason does not interest them.
    if (error)
        *error = reason;
}

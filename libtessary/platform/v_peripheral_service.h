#pragma once

#include <QBluetoothUuid>
#include <QByteArray>
#include <QObject>

// One GATT service added to a peripheral controller. Writing a characteristic
// stores the value that reads return and notifies a central that subscribed.
class VPeripheralService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QBluetoothUuid serviceUuid() const = 0;
    virtual void writeCharacteristic(const QBluetoothUuid& characteristic,
                                     const QByteArray& value) = 0;
    virtual void writeDescriptor(const QBluetoothUuid& characteristic,
                                 const QBluetoothUuid& descriptor, const QByteArray& value) = 0;
    virtual QByteArray characteristicValue(const QBluetoothUuid& characteristic) const = 0;
    virtual QByteArray descriptorValue(const QBluetoothUuid& characteristic,
                                       const QBluetoothUuid& descriptor) const = 0;

signals:
    // The central wrote these; the stored value has already changed.
    void characteristicChanged(const QBluetoothUuid& characteristic, const QByteArray& value);
    void descriptorWritten(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                           const QByteArray& value);
};

#pragma once

#include <QBluetoothUuid>
#include <QByteArray>
#include <QObject>
#include <QPointer>

class VPeripheralController;

// One GATT service added to a peripheral controller: the controller and the
// service's place in it, whatever the radio. Writing a characteristic stores
// the value that reads return and notifies a central that subscribed.
class VPeripheralService : public QObject
{
    Q_OBJECT
public:
    QBluetoothUuid serviceUuid() const { return uuid; }
    void writeCharacteristic(const QBluetoothUuid& characteristic, const QByteArray& value);
    void writeDescriptor(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                         const QByteArray& value);
    QByteArray characteristicValue(const QBluetoothUuid& characteristic) const;
    QByteArray descriptorValue(const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const;

signals:
    // The central wrote these; the stored value has already changed.
    void characteristicChanged(const QBluetoothUuid& characteristic, const QByteArray& value);
    void descriptorWritten(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                           const QByteArray& value);

private:
    friend class VPeripheralController;
    VPeripheralService(VPeripheralController* controller, int index, const QBluetoothUuid& uuid,
                       QObject* parent);

    // The service may be parented elsewhere and outlive its controller.
    QPointer<VPeripheralController> controller;
    int index;
    QBluetoothUuid uuid;
};

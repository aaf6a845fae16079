#pragma once

#include <QBluetoothUuid>
#include <QByteArray>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyServiceData>
#include <QString>
#include <QVector>

// The attribute table of a peripheral that is not backed by BlueZ: the
// services a node added, the current values, and which characteristics the
// connected central subscribed to. The radios without real hardware share it.
//
// The central-side operations return an empty string on success and the
// reason otherwise; they never touch the node's code, the caller does.
class VGattDatabase
{
public:
    struct Descriptor {
        QBluetoothUuid uuid;
        QByteArray value;
        bool readable = false;
        bool writable = false;
    };
    struct Characteristic {
        QBluetoothUuid uuid;
        QLowEnergyCharacteristic::PropertyTypes properties;
        QByteArray value;
        QVector<Descriptor> descriptors;
    };
    struct Service {
        QBluetoothUuid uuid;
        QVector<Characteristic> characteristics;
    };

    static const QBluetoothUuid CLIENT_CHARACTERISTIC_CONFIGURATION_UUID;

    // Returns the index of the new service.
    int addService(const QLowEnergyServiceData& data);
    const QVector<Service>& services() const { return serviceTable; }
    // -1 when no service has this UUID.
    int serviceIndex(const QBluetoothUuid& uuid) const;

    // Node side. Returns true when the value should be notified to the
    // central, that is when it enabled notifications of this characteristic.
    bool setCharacteristicValue(int service, const QBluetoothUuid& characteristic,
                                const QByteArray& value);
    void setDescriptorValue(int service, const QBluetoothUuid& characteristic,
                            const QBluetoothUuid& descriptor, const QByteArray& value);
    QByteArray characteristicValue(int service, const QBluetoothUuid& characteristic) const;
    QByteArray descriptorValue(int service, const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const;
    // Every connection starts with all notifications disabled.
    void resetSubscriptions();

    // Central side.
    QString read(int service, const QBluetoothUuid& characteristic, QByteArray* value) const;
    QString readDescriptor(int service, const QBluetoothUuid& characteristic,
                           const QBluetoothUuid& descriptor, QByteArray* value) const;
    QString write(int service, const QBluetoothUuid& characteristic, const QByteArray& value);
    QString writeDescriptor(int service, const QBluetoothUuid& characteristic,
                            const QBluetoothUuid& descriptor, const QByteArray& value);

private:
    Characteristic* find(int service, const QBluetoothUuid& characteristic);
    const Characteristic* find(int service, const QBluetoothUuid& characteristic) const;
    static Descriptor* find(Characteristic& characteristic, const QBluetoothUuid& descriptor);
    static const Descriptor* find(const Characteristic& characteristic,
                                  const QBluetoothUuid& descriptor);
    static bool notificationsEnabled(const Characteristic& characteristic);

    QVector<Service> serviceTable;
};

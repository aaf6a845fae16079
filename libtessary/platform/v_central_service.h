#pragma once

#include <QBluetoothUuid>
#include <QByteArray>
#include <QLowEnergyService>
#include <QObject>

// A service of the peer, seen from the client side.
class VCentralService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QBluetoothUuid serviceUuid() const = 0;
    virtual void discoverDetails() = 0;
    // Meaningful once the details are discovered.
    virtual bool hasCharacteristic(const QBluetoothUuid& characteristic) const = 0;
    // A write with response; the peer's answer comes as characteristicWritten
    // or as error(CharacteristicWriteError). A write that cannot be sent at
    // all (no such characteristic, details not discovered, connection gone)
    // gives error(OperationError) at once.
    virtual void writeCharacteristic(const QBluetoothUuid& characteristic,
                                     const QByteArray& value) = 0;

signals:
    void stateChanged(QLowEnergyService::ServiceState newState);
    void characteristicWritten(const QBluetoothUuid& characteristic, const QByteArray& value);
    void error(QLowEnergyService::ServiceError newError);
};

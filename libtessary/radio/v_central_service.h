#pragma once

#include <QBluetoothUuid>
#include <QByteArray>
#include <QLowEnergyService>
#include <QObject>
#include <QPointer>

class VCentralController;

// A service of the peer, seen from the client side: the controller and the
// service's place in it, whatever the radio.
class VCentralService : public QObject
{
    Q_OBJECT
public:
    QBluetoothUuid serviceUuid() const { return uuid; }
    void discoverDetails();
    // Meaningful once the details are discovered.
    bool hasCharacteristic(const QBluetoothUuid& characteristic) const;
    // A write with response; the peer's answer comes as characteristicWritten
    // or as error(CharacteristicWriteError). A write that cannot be sent at
    // all (no such characteristic, details not discovered, connection gone)
    // gives error(OperationError) at once.
    void writeCharacteristic(const QBluetoothUuid& characteristic, const QByteArray& value);

signals:
    void stateChanged(QLowEnergyService::ServiceState newState);
    void characteristicWritten(const QBluetoothUuid& characteristic, const QByteArray& value);
    void error(QLowEnergyService::ServiceError newError);

private:
    friend class VCentralController;
    VCentralService(VCentralController* controller, int index, const QBluetoothUuid& uuid,
                    QObject* parent);

    // The service may be parented elsewhere and outlive its controller.
    QPointer<VCentralController> controller;
    int index;
    QBluetoothUuid uuid;
};

#pragma once

#include <QBluetoothAddress>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyAdvertisingParameters>
#include <QLowEnergyController>
#include <QLowEnergyServiceData>
#include <QObject>
#include <QPointer>
#include <QVector>

class VPeripheralService;

// What the node needs of a GATT server in peripheral role. The states and
// errors are Qt's own, so the code above this seam reads as it would against
// QLowEnergyController; only characteristics and descriptors travel as UUIDs,
// because Qt's handles cannot exist without a Qt service behind them.
//
// A backend implements this class alone: the service objects it hands out
// are all of the one VPeripheralService, which forwards to the private
// operations below, as Qt's own QLowEnergyService forwards to its controller.
class VPeripheralController : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The returned service is a child of `parent` (the controller when null);
    // null when the radio refuses the service.
    VPeripheralService* addService(const QLowEnergyServiceData& service, QObject* parent = nullptr);
    virtual void startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                                  const QLowEnergyAdvertisingData& advertisingData,
                                  const QLowEnergyAdvertisingData& scanResponseData) = 0;
    virtual void stopAdvertising() = 0;
    virtual QLowEnergyController::ControllerState state() const = 0;
    virtual QBluetoothAddress localAddress() const = 0;

signals:
    void stateChanged(QLowEnergyController::ControllerState state);
    void disconnected();
    void error(QLowEnergyController::Error newError);

protected:
    // The service object of the backend's service `index`, if it still lives;
    // the backend emits the central's writes through it.
    VPeripheralService* serviceAt(int index) const;

private:
    friend class VPeripheralService;

    // Puts the service on the radio; returns the index by which the service
    // object names it from then on, or -1 when the radio refuses it.
    virtual int addServiceData(const QLowEnergyServiceData& service) = 0;
    // The node's writes: the value is stored for reads and notified to a
    // central that subscribed.
    virtual void writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                                     const QByteArray& value) = 0;
    virtual void writeDescriptor(int service, const QBluetoothUuid& characteristic,
                                 const QBluetoothUuid& descriptor, const QByteArray& value) = 0;
    virtual QByteArray characteristicValue(int service,
                                           const QBluetoothUuid& characteristic) const = 0;
    virtual QByteArray descriptorValue(int service, const QBluetoothUuid& characteristic,
                                       const QBluetoothUuid& descriptor) const = 0;

    QVector<QPointer<VPeripheralService>> serviceObjects;
};

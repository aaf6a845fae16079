#pragma once

#include <QBluetoothAddress>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyAdvertisingParameters>
#include <QLowEnergyController>
#include <QLowEnergyServiceData>
#include <QObject>

class VPeripheralService;

// What the node needs of a GATT server in peripheral role. The states and
// errors are Qt's own, so the code above this seam reads as it would against
// QLowEnergyController; only characteristics and descriptors travel as UUIDs,
// because Qt's handles cannot exist without a Qt service behind them.
class VPeripheralController : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The returned service is a child of `parent` (the controller when null).
    virtual VPeripheralService* addService(const QLowEnergyServiceData& service,
                                           QObject* parent = nullptr) = 0;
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
};

#pragma once

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QList>
#include <QLowEnergyController>
#include <QObject>

class VCentralService;

// What a node program needs of a GATT client: connect to one peer, find its
// services, and open one of them. States and errors are Qt's own. A failed
// connection may end in error() alone, without disconnected(), and the error
// may come while the state is still ConnectingState, or even from inside
// connectToDevice().
class VCentralController : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void connectToDevice() = 0;
    virtual void disconnectFromDevice() = 0;
    virtual void discoverServices() = 0;
    virtual QList<QBluetoothUuid> services() const = 0;
    // The returned service is a child of `parent`; null for an unknown UUID.
    virtual VCentralService* createServiceObject(const QBluetoothUuid& service,
                                                 QObject* parent) = 0;
    virtual QBluetoothAddress remoteAddress() const = 0;
    virtual QLowEnergyController::ControllerState state() const = 0;

signals:
    void connected();
    void disconnected();
    void discoveryFinished();
    void error(QLowEnergyController::Error newError);
};

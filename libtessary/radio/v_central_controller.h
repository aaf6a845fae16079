#pragma once

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QList>
#include <QLowEnergyController>
#include <QObject>
#include <QPointer>
#include <QVector>

class VCentralService;

// What a node program needs of a GATT client: connect to one peer, find its
// services, and open one of them. States and errors are Qt's own. A failed
// connection may end in error() alone, without disconnected(), and the error
// may come while the state is still ConnectingState, or even from inside
// connectToDevice().
//
// A backend implements this class alone: every service object is a
// VCentralService, which forwards to the private operations below.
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
    VCentralService* createServiceObject(const QBluetoothUuid& service, QObject* parent);
    virtual QBluetoothAddress remoteAddress() const = 0;
    virtual QLowEnergyController::ControllerState state() const = 0;

signals:
    void connected();
    void disconnected();
    void discoveryFinished();
    void error(QLowEnergyController::Error newError);

protected:
    // The service object of the backend's service `index`, if it still lives;
    // the backend emits the service's signals through it.
    VCentralService* serviceAt(int index) const;

private:
    friend class VCentralService;

    // Opens a discovered service; returns the index by which the service
    // object names it from then on, or -1 for an unknown UUID.
    virtual int openService(const QBluetoothUuid& service) = 0;
    virtual void discoverDetails(int service) = 0;
    virtual bool hasCharacteristic(int service, const QBluetoothUuid& characteristic) const = 0;
    virtual void writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                                     const QByteArray& value) = 0;

    QVector<QPointer<VCentralService>> serviceObjects;
};

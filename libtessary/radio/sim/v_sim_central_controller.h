#pragma once

#include "radio/sim/v_sim_wire.h"
#include "radio/v_central_controller.h"

#include <QLowEnergyService>
#include <deque>
#include <functional>

class QLocalSocket;

// A GATT client on the simulated radio: connects to the node's socket
// DIRECTORY/ADDRESS.sock and speaks the radio's requests, one JSON object per
// line. A node that has no socket there, or that serves another central,
// refuses at once: the controller reports ConnectionError and goes back to the
// unconnected state without a disconnection, as Qt's BlueZ controller does
// for a connection that fails.
//
// Its signals come from the event loop, never from inside its own calls.
class VSimCentralController : public VCentralController
{
    Q_OBJECT
public:
    VSimCentralController(const QString& directory, const QBluetoothAddress& remote,
                          QObject* parent = nullptr);
    // Ends a connection without reporting it.
    ~VSimCentralController() override;

    void connectToDevice() override;
    void disconnectFromDevice() override;
    void discoverServices() override;
    QList<QBluetoothUuid> services() const override;
    QBluetoothAddress remoteAddress() const override { return remote; }
    QLowEnergyController::ControllerState state() const override { return currentState; }

    QString socketPath() const;

private:
    using ReplyHandler = std::function<void(const VSimWire::Reply&)>;
    struct PendingRequest {
        qint64 id;
        VSimWire::Reply::Kind expected;
        ReplyHandler handle;
    };
    // A service of the node that a service object was made for. The node's
    // services reply already carries every characteristic, so discovering
    // the details asks the node nothing more; the states run as with Qt.
    struct OpenedService {
        VGattDatabase::Service service;
        QLowEnergyService::ServiceState state = QLowEnergyService::DiscoveryRequired;
    };

    int openService(const QBluetoothUuid& service) override;
    void discoverDetails(int service) override;
    bool hasCharacteristic(int service, const QBluetoothUuid& characteristic) const override;
    // The node's answer comes as the service's characteristicWritten or
    // error(CharacteristicWriteError); nothing comes if the connection ends
    // first.
    void writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;
    void setServiceState(int service, QLowEnergyService::ServiceState state);

    void openSocket();
    void onSocketConnected();
    void onConnectionLost();
    void readReplies();
    void handleLine(const QByteArray& line);
    // Sends the request that `encode` makes with a new id; `handle` receives
    // the reply, which must be of the `expected` kind or an error.
    void request(const std::function<QByteArray(qint64 id)>& encode, VSimWire::Reply::Kind expected,
                 ReplyHandler handle);
    // The node broke the protocol; the connection cannot go on.
    void dropNode(const QString& reason);
    // Forgets the connection: the socket, the requests waiting for a reply,
    // the discovered services; the opened services become invalid.
    void closeConnection();

    QString directory;
    QBluetoothAddress remote;
    QLowEnergyController::ControllerState currentState = QLowEnergyController::UnconnectedState;
    QLocalSocket* socket = nullptr;
    QByteArray input;
    bool reading = false;
    qint64 nextId = 1;
    std::deque<PendingRequest> pending;
    QVector<VGattDatabase::Service> discovered;
    QVector<OpenedService> opened;
};

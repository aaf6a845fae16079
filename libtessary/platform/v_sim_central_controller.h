#pragma once

#include "platform/v_central_controller.h"
#include "platform/v_sim_wire.h"

#include <QPointer>
#include <deque>
#include <functional>

class QLocalSocket;
class VSimCentralService;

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
    VCentralService* createServiceObject(const QBluetoothUuid& service, QObject* parent) override;
    QBluetoothAddress remoteAddress() const override { return remote; }
    QLowEnergyController::ControllerState state() const override { return currentState; }

    QString socketPath() const;

    // For the service objects: a write with response. `answered` receives
    // the node's reason for a refusal, or an empty string once the node has
    // applied the write; it is never called if the connection ends first.
    void writeCharacteristic(const QBluetoothUuid& service, const QBluetoothUuid& characteristic,
                             const QByteArray& value,
                             std::function<void(const QString& refusal)> answered);

private:
    using ReplyHandler = std::function<void(const VSimWire::Reply&)>;
    struct PendingRequest {
        qint64 id;
        VSimWire::Reply::Kind expected;
        ReplyHandler handle;
    };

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
    // the discovered services; the service objects become invalid.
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
    QList<QPointer<VSimCentralService>> serviceObjects;
};

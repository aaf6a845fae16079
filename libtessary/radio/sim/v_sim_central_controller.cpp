/*
 * Drives one central's connection as a state machine over a local socket. Requests get rising ids
 * and wait in a queue; incoming bytes are cut into lines, and each reply must answer the request
 * at the front of that queue, whose handler then runs. A reply that breaks this order ends the
 * connection. Each way of losing or ending a connection, apart from destruction, goes through the
 * same cleanup, which leaves the controller's state and signals to its caller.
 */
#include "radio/sim/v_sim_central_controller.h"

#include "radio/v_central_service.h"

#include <QDebug>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <algorithm>
#include <utility>

namespace
{
// Qt's own texts name the call rather than what it means on this radio.
QString refusal(const QLocalSocket& socket)
{
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("no node advertises there, or it is busy with another central");
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("no node listens there; the socket was left by one that is gone");
    default:
        return socket.errorString();
    }
}
} // namespace

// The directory is made absolute here, so a later change of the working directory does not move
// the socket path.
VSimCentralController::VSimCentralController(const QString& directory,
                                             const QBluetoothAddress& remote, QObject* parent)
    : VCentralController(parent)
    , directory(QDir::cleanPath(QDir(directory).absolutePath()))
    , remote(remote)
{
}

VSimCentralController::~VSimCentralController()
{
    // abort() can emit disconnected; detached first, the socket cannot call back into an object
    // that is being destroyed.
    if (socket) {
        socket->disconnect(this);
        socket->abort();
    }
}

QString VSimCentralController::socketPath() const
{
    return directory + QLatin1Char('/') + remote.toString() + QLatin1String(".sock");
}

void VSimCentralController::connectToDevice()
{
    if (currentState != QLowEnergyController::UnconnectedState)
        return;
    currentState = QLowEnergyController::ConnectingState;
    // A local socket reports a refused connection from inside its own call;
    // the outcome is told from the event loop instead, as over the air.
    QMetaObject::invokeMethod(this, &VSimCentralController::openSocket, Qt::QueuedConnection);
}

void VSimCentralController::openSocket()
{
    // The attempt may have been called off, or another one opened already.
    if (currentState != QLowEnergyController::ConnectingState || socket)
        return;
    // Connecting, disconnecting and connecting again before the event loop runs queues this method
    // twice: the first run opens the socket, the second finds it set and returns.
    socket = new QLocalSocket(this);
    connect(socket, &QLocalSocket::connected, this, &VSimCentralController::onSocketConnected);
    connect(socket, &QLocalSocket::disconnected, this, &VSimCentralController::onConnectionLost);
    connect(socket, &QLocalSocket::errorOccurred, this, &VSimCentralController::onConnectionLost);
    connect(socket, &QLocalSocket::readyRead, this, &VSimCentralController::readReplies);
    socket->connectToServer(socketPath());
}

void VSimCentralController::onSocketConnected()
{
    // Set before the signal, so that a slot can call discoverServices() at once, which needs this
    // state.
    currentState = QLowEnergyController::ConnectedState;
    emit connected();
}

// Serves both disconnected and errorOccurred. One loss can raise both signals; the first to arrive
// detaches the socket in closeConnection(), so the loss is reported once.
void VSimCentralController::onConnectionLost()
{
    const bool wasConnected = currentState != QLowEnergyController::ConnectingState;
    // The text is taken from the socket, so this has to come before closeConnection() sets the
    // pointer to null.
    if (!wasConnected)
        qWarning().noquote() << "Simulated radio: cannot connect to " + remote.toString() + " (" +
                                    socketPath() + "): " + refusal(*socket);
    closeConnection();
    if (wasConnected) {
        currentState = QLowEnergyController::UnconnectedState;
        emit disconnected();
        return;
    }
    // In the order of Qt's BlueZ controller, which code above the seam must
    // cope with anyway: the error comes while the state is still connecting.
    emit error(QLowEnergyController::ConnectionError);
    currentState = QLowEnergyController::UnconnectedState;
}

void VSimCentralController::disconnectFromDevice()
{
    switch (currentState) {
    case QLowEnergyController::UnconnectedState:
    case QLowEnergyController::ClosingState:
        return;
    case QLowEnergyController::ConnectingState:
        // Never connected, so there is no disconnection to report.
        closeConnection();
        // An openSocket() still in the queue sees this state and does nothing.
        currentState = QLowEnergyController::UnconnectedState;
        return;
    default:
        break;
    }
    closeConnection();
    currentState = QLowEnergyController::ClosingState;
    // Until this runs the state is closing, in which connectToDevice() returns at once, so no new
    // attempt can be overwritten by the unconnected state set here.
    QMetaObject::invokeMethod(
        this,
        [this] {
            currentState = QLowEnergyController::UnconnectedState;
            emit disconnected();
        },
        Qt::QueuedConnection);
}

void VSimCentralController::discoverServices()
{
    if (currentState != QLowEnergyController::ConnectedState)
        return;
    currentState = QLowEnergyController::DiscoveringState;
    request(&VSimWire::servicesRequest, VSimWire::Reply::Services,
            [this](const VSimWire::Reply& reply) {
                if (reply.kind == VSimWire::Reply::Error) {
                    dropNode(QStringLiteral("it refused the services request: ") + reply.error);
                    return;
                }
                discovered = reply.services;
                currentState = QLowEnergyController::DiscoveredState;
                emit discoveryFinished();
            });
}

QList<QBluetoothUuid> VSimCentralController::services() const
{
    QList<QBluetoothUuid> uuids;
    for (const VGattDatabase::Service& service : discovered)
        uuids.append(service.uuid);
    return uuids;
}

// Returns an index into `opened`, or -1 for a UUID the node did not list. Entries are never
// removed, so an index stays valid for the controller's life, even after a disconnect. Opening the
// same UUID twice gives two entries, each with its own state.
int VSimCentralController::openService(const QBluetoothUuid& uuid)
{
    for (const VGattDatabase::Service& service : discovered) {
        if (service.uuid == uuid) {
            opened.append({service});
            return opened.size() - 1;
        }
    }
    return -1;
}

void VSimCentralController::discoverDetails(int service)
{
    const QLowEnergyService::ServiceState state = opened.at(service).state;
    if (state == QLowEnergyService::InvalidService) {
        if (VCentralService* object = serviceAt(service))
            emit object->error(QLowEnergyService::OperationError);
        return;
    }
    if (state != QLowEnergyService::DiscoveryRequired)
        return;
    setServiceState(service, QLowEnergyService::DiscoveringServices);
    QMetaObject::invokeMethod(
        this,
        [this, service] {
            // The connection may have ended since the call was queued; the service is then invalid
            // and must not be turned into a discovered one.
            if (opened.at(service).state == QLowEnergyService::DiscoveringServices)
                setServiceState(service, QLowEnergyService::ServiceDiscovered);
        },
        Qt::QueuedConnection);
}

bool VSimCentralController::hasCharacteristic(int service,
                                              const QBluetoothUuid& characteristic) const
{
    const OpenedService& open = opened.at(service);
    // The characteristics are held from the moment the service is opened, but they count only
    // after discoverDetails() has finished; until then a write is refused as well.
    return open.state == QLowEnergyService::ServiceDiscovered &&
           std::any_of(open.service.characteristics.cbegin(), open.service.characteristics.cend(),
                       [&characteristic](const VGattDatabase::Characteristic& c) {
                           return c.uuid == characteristic;
                       });
}

void VSimCentralController::writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                                                const QByteArray& value)
{
    // As Qt's services do: the properties are the node's to check, but a
    // characteristic the service does not have is refused here.
    if (!hasCharacteristic(service, characteristic)) {
        if (VCentralService* object = serviceAt(service))
            emit object->error(QLowEnergyService::OperationError);
        return;
    }
    const QBluetoothUuid serviceUuid = opened.at(service).service.uuid;
    // The encoder may capture by reference because request() calls it before returning. The reply
    // handler outlives this call in `pending`, so it captures copies.
    request(
        [&](qint64 id) { return VSimWire::writeRequest(id, serviceUuid, characteristic, value); },
        VSimWire::Reply::Ok,
        [this, service, characteristic, value](const VSimWire::Reply& reply) {
            const bool refused = reply.kind == VSimWire::Reply::Error;
            if (refused)
                qWarning().noquote() << "Simulated radio: " + remote.toString() +
                                            " refused the write of " +
                                            VSimWire::uuidText(characteristic) + ": " + reply.error;
            // Looked up again when the reply comes, since the service object may be gone by then.
            VCentralService* object = serviceAt(service);
            if (!object)
                return;
            if (refused)
                emit object->error(QLowEnergyService::CharacteristicWriteError);
            else
                emit object->characteristicWritten(characteristic, value);
        });
}

void VSimCentralController::setServiceState(int service, QLowEnergyService::ServiceState state)
{
    // closeConnection() also visits services left from earlier connections; already invalid, they
    // emit no second stateChanged.
    if (opened.at(service).state == state)
        return;
    opened[service].state = state;
    if (VCentralService* object = serviceAt(service))
        emit object->stateChanged(state);
}

void VSimCentralController::request(const std::function<QByteArray(qint64)>& encode,
                                    VSimWire::Reply::Kind expected, ReplyHandler handle)
{
    // Without a connected socket the request is dropped silently and its handler never runs.
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    // Ids go on rising across connections and are not reset by closeConnection().
    const qint64 id = nextId++;
    pending.push_back({id, expected, std::move(handle)});
    socket->write(encode(id));
}

void VSimCentralController::readReplies()
{
    // A handler may run a nested event loop; the outer call goes on with the
    // lines that arrive meanwhile.
    if (reading)
        return;
    reading = true;
    QPointer<VSimCentralController> alive(this);
    // Each pass handles one line, reads more bytes or stops. With "ab" buffered and "c\nde"
    // arriving, the line "abc" is handled and "de" waits for its end. Both conditions are tested
    // again each time because a handler may delete this controller or close the socket.
    while (alive && socket) {
        const int end = input.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = input.left(end);
            input.remove(0, end + 1);
            handleLine(line);
        } else if (socket->bytesAvailable() > 0) {
            input.append(socket->readAll());
        } else {
            break;
        }
    }
    // If a handler deleted the controller, its members must not be touched.
    if (alive)
        reading = false;
}

void VSimCentralController::handleLine(const QByteArray& line)
{
    VSimWire::Reply reply;
    QString problem;
    if (!VSimWire::parseReply(line, &reply, &problem)) {
        dropNode(QStringLiteral("it sent ") + problem);
        return;
    }
    // This central subscribes to nothing, so a notification is nothing it
    // waits for.
    if (reply.kind == VSimWire::Reply::Notification)
        return;
    // Replies have to come in the order of the requests: with 1 and 2 waiting, a reply to 2 ends
    // the connection, and so does one without an id, even an error.
    if (pending.empty() || !reply.id || *reply.id != pending.front().id) {
        dropNode(QStringLiteral("it sent a reply out of turn: ") + QString::fromUtf8(line));
        return;
    }
    // Taken off the queue before its handler runs: the handler may close the connection, which
    // clears the queue, or run a nested event loop that matches later replies against the new
    // front.
    PendingRequest answered = std::move(pending.front());
    pending.pop_front();
    if (reply.kind != answered.expected && reply.kind != VSimWire::Reply::Error) {
        dropNode(QStringLiteral("it sent a reply of the wrong kind: ") + QString::fromUtf8(line));
        return;
    }
    answered.handle(reply);
}

void VSimCentralController::dropNode(const QString& reason)
{
    qWarning().noquote() << "Simulated radio: dropping the connection to " + remote.toString() +
                                ": " + reason;
    // The services turn invalid first, then the error is emitted while the controller still has
    // its former state; unconnected is set before disconnected, so a slot of that signal can
    // connect again.
    closeConnection();
    emit error(QLowEnergyController::UnknownError);
    currentState = QLowEnergyController::UnconnectedState;
    emit disconnected();
}

// Leaves `currentState` alone: each caller sets it, in the order its own signals need.
void VSimCentralController::closeConnection()
{
    if (socket) {
        // Detached before abort(), whose disconnected signal would otherwise enter
        // onConnectionLost() in the middle of this cleanup.
        socket->disconnect(this);
        socket->abort();
        // Its signals may be on their way out right now.
        socket->deleteLater();
        socket = nullptr;
    }
    input.clear();
    // Handlers of unanswered requests are discarded without being called.
    pending.clear();
    discovered.clear();
    // Runs last, because setServiceState() emits signals: a slot then finds no socket to write to
    // and no discovered service to open.
    for (int service = 0; service < opened.size(); ++service)
        setServiceState(service, QLowEnergyService::InvalidService);
}

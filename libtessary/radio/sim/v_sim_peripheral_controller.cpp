/*
 * Puts a node on the simulated radio as a listening local socket and a JSON advertisement in one
 * directory, and serves one central at a time. startAdvertising runs advertise, which takes the
 * address lock, opens the socket and writes the file, in that order. withdraw undoes the last two
 * when advertising ends through a failure, a stop, an arriving central or destruction. The
 * arriving central becomes the connection that notifyCentral sends through, until its closed
 * signal returns the controller to the unconnected state.
 */
#include "radio/sim/v_sim_peripheral_controller.h"

#include "radio/sim/v_sim_address_lock.h"
#include "radio/sim/v_sim_connection.h"
#include "radio/sim/v_sim_wire.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSaveFile>

namespace
{
// Keeps the order of `first` and appends what only `second` has: {A, B} and {B, C} give A, B, C.
QList<QBluetoothUuid> servicesOf(const QLowEnergyAdvertisingData& first,
                                 const QLowEnergyAdvertisingData& second)
{
    QList<QBluetoothUuid> services = first.services();
    for (const QBluetoothUuid& service : second.services()) {
        if (!services.contains(service))
            services.append(service);
    }
    return services;
}
} // namespace

VSimPeripheralController::VSimPeripheralController(const QString& directory,
                                                   const QBluetoothAddress& address,
                                                   QObject* parent)
    : VDatabasePeripheralController(parent)
    , directory(QDir::cleanPath(QDir(directory).absolutePath()))
    , address(address)
    , server(new QLocalServer(this))
    // The parent, the node's GATT server, keeps the address across the
    // controllers it makes.
    , addressLock(VSimAddressLock::heldBy(parent, pathOf(".lock")))
{
    connect(server, &QLocalServer::newConnection, this, &VSimPeripheralController::onNewConnection);
}

VSimPeripheralController::~VSimPeripheralController()
{
    // Left to QObject's child cleanup, the connection would outlive this class's own members, to
    // which it holds a pointer.
    delete connection;
    withdraw();
}

QString VSimPeripheralController::socketPath() const
{
    return pathOf(".sock");
}

QString VSimPeripheralController::advertisementPath() const
{
    return pathOf(".json");
}

QString VSimPeripheralController::pathOf(const char* suffix) const
{
    // The constructor calls this to initialise addressLock, so directory and address must stay
    // declared before addressLock in the class.
    return directory + QLatin1Char('/') + address.toString() + QLatin1String(suffix);
}

void VSimPeripheralController::startAdvertising(const QLowEnergyAdvertisingParameters&,
                                                const QLowEnergyAdvertisingData& advertisingData,
                                                const QLowEnergyAdvertisingData& scanResponseData)
{
    // A call while advertising or connected is ignored without an error.
    if (state() != QLowEnergyController::UnconnectedState)
        return;
    // The order of Qt's controller, which also enters the advertising state
    // before it learns that it cannot advertise.
    setState(QLowEnergyController::AdvertisingState);
    const QString reason = advertise(advertisingData, scanResponseData);
    if (reason.isEmpty())
        return;
    qWarning().noquote() << "Simulated radio: cannot advertise " + address.toString() + " in " +
                                directory + ": " + reason;
    // advertise can fail with the socket already listening, so it is closed before any slot of
    // error() runs. The state is still AdvertisingState during that signal; a new startAdvertising
    // succeeds only after the change below.
    withdraw();
    emit error(QLowEnergyController::AdvertisingError);
    setState(QLowEnergyController::UnconnectedState);
}

// Stops at the first failure and leaves what the earlier steps made to the caller, which calls
// withdraw. The address lock is not given back there.
QString VSimPeripheralController::advertise(const QLowEnergyAdvertisingData& advertisingData,
                                            const QLowEnergyAdvertisingData& scanResponseData)
{
    if (address.isNull())
        return QStringLiteral("no valid address (TESSARY_SIM_ADDRESS)");
    if (!QDir().mkpath(directory))
        return QStringLiteral("the directory cannot be created");
    QString reason;
    // Must come before removeServer, which would otherwise delete the socket file of another node
    // that is using the address.
    if (!addressLock->acquire(&reason))
        return reason;
    // The address is this node's: a socket file left there is stale.
    const QString socket = socketPath();
    QLocalServer::removeServer(socket);
    if (!server->listen(socket))
        return server->errorString();

    const QString name = advertisingData.localName().isEmpty() ? scanResponseData.localName()
                                                               : advertisingData.localName();
    // Written after listen, so a central that finds the new file already has a socket to connect
    // to. QSaveFile puts the file in place only at commit, so no reader sees half of it.
    QSaveFile file(advertisementPath());
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(VSimWire::advertisement(
            address, name, servicesOf(advertisingData, scanResponseData),
            advertisingData.includePowerLevel() || scanResponseData.includePowerLevel())) < 0 ||
        !file.commit())
        return QStringLiteral("the advertisement cannot be written: ") + file.errorString();
    // Set only after a successful commit, so withdraw removes only an advertisement that this
    // controller wrote.
    advertisementWritten = true;
    return QString();
}

void VSimPeripheralController::stopAdvertising()
{
    if (state() != QLowEnergyController::AdvertisingState)
        return;
    // In the connected state there is nothing to withdraw, because onNewConnection has done it
    // already.
    withdraw();
    setState(QLowEnergyController::UnconnectedState);
}

void VSimPeripheralController::withdraw()
{
    // Closing the server also removes its socket file, so a central that
    // tries to connect now fails at once.
    server->close();
    if (advertisementWritten) {
        QFile::remove(advertisementPath());
        advertisementWritten = false;
    }
}

void VSimPeripheralController::onNewConnection()
{
    // Taken before withdraw, because closing the server discards the connections still pending in
    // it.
    QLocalSocket* socket = server->nextPendingConnection();
    if (!socket)
        return;
    // The server listens only while advertising, and closing it refuses every
    // central that comes after this one.
    withdraw();
    database().resetSubscriptions();
    connection = new VSimConnection(socket, this, this);
    connect(connection, &VSimConnection::closed, this,
            &VSimPeripheralController::onConnectionClosed);
    // Comes last: a slot of stateChanged may write a value at once, and notifyCentral then needs
    // the connection in place.
    setState(QLowEnergyController::ConnectedState);
}

void VSimPeripheralController::onConnectionClosed()
{
    // This slot runs inside the connection's own signal, so the object must survive until control
    // is back in the event loop. The pointer is cleared before the signals below, whose slots may
    // write values or start advertising again.
    connection->deleteLater();
    connection = nullptr;
    setState(QLowEnergyController::UnconnectedState);
    emit disconnected();
}

void VSimPeripheralController::notifyCentral(int service, const QBluetoothUuid& characteristic,
                                             const QByteArray& value)
{
    if (connection)
        connection->sendNotification(database().services().at(service).uuid, characteristic, value);
}

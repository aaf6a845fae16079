#include "radio/sim/v_sim_connection.h"

#include "radio/v_database_peripheral_controller.h"

#include <QDebug>
#include <QLocalSocket>
#include <QPointer>

namespace
{
// Output the central has not taken yet. A central that stops reading would
// otherwise make the node hold every notification in memory for as long as
// the connection lasts.
constexpr qint64 MAX_PENDING_OUTPUT = 1024 * 1024;
} // namespace

VSimConnection::VSimConnection(QLocalSocket* socket, VDatabasePeripheralController* controller,
                               QObject* parent)
    : QObject(parent), socket(socket), controller(controller)
{
    socket->setParent(this);
    connect(socket, &QLocalSocket::readyRead, this, &VSimConnection::readRequests);
    connect(socket, &QLocalSocket::disconnected, this, &VSimConnection::close);
}

VSimConnection::~VSimConnection()
{
    socket->disconnect(this);
    socket->abort();
}

void VSimConnection::sendNotification(const QBluetoothUuid& service,
                                      const QBluetoothUuid& characteristic, const QByteArray& value)
{
    send(VSimWire::notification(service, characteristic, value));
}

void VSimConnection::readRequests()
{
    // The node's code may run a nested event loop while it handles a
    // request; the outer call goes on with the lines that arrive meanwhile.
    if (reading)
        return;
    reading = true;
    QPointer<VSimConnection> alive(this);
    // Lines are taken from `start` on and the buffer is compacted once at the
    // end, so that a flood of short lines costs no more than one long one.
    int start = 0;
    while (alive && open) {
        int end = input.indexOf('\n', start);
        if (end < 0 && socket->bytesAvailable() > 0) {
            input.remove(0, start);
            start = 0;
            input.append(socket->readAll());
            end = input.indexOf('\n');
        }
        // However the line arrived in pieces, a long one is refused alike.
        if ((end < 0 ? input.size() : end) - start > VSimWire::MAX_LINE_LENGTH) {
            drop(QStringLiteral("it sent a line longer than %1 bytes")
                     .arg(VSimWire::MAX_LINE_LENGTH));
            break;
        }
        if (end < 0)
            break;
        const QByteArray line = input.mid(start, end - start);
        start = end + 1;
        handle(line);
    }
    if (alive) {
        input.remove(0, start);
        reading = false;
    }
}

void VSimConnection::handle(const QByteArray& line)
{
    VSimWire::Request request;
    QString error;
    switch (VSimWire::parseRequest(line, &request, &error)) {
    case VSimWire::Parse::NotAnObject:
        drop(QStringLiteral("it sent a line that is not a JSON object"));
        break;
    case VSimWire::Parse::Malformed:
        send(VSimWire::errorReply(request.id, error));
        break;
    case VSimWire::Parse::Request:
        answer(request);
        break;
    }
}

void VSimConnection::answer(const VSimWire::Request& request)
{
    const qint64 id = *request.id;
    const VGattDatabase& database = controller->database();
    if (request.operation == VSimWire::Request::Services) {
        send(VSimWire::servicesReply(id, database.services()));
        return;
    }
    const int service = database.serviceIndex(request.service);
    if (service < 0) {
        send(VSimWire::errorReply(id, QStringLiteral("unknown service")));
        return;
    }
    const bool forDescriptor = !request.descriptor.isNull();
    QString reason;
    if (request.operation == VSimWire::Request::Read) {
        QByteArray value;
        reason = forDescriptor ? database.readDescriptor(service, request.characteristic,
                                                         request.descriptor, &value)
                               : database.read(service, request.characteristic, &value);
        send(reason.isEmpty() ? VSimWire::valueReply(id, value) : VSimWire::errorReply(id, reason));
        return;
    }
    // The node's code runs inside the write, and every notification it sends
    // goes out before the reply; it might also end this connection.
    QPointer<VSimConnection> alive(this);
    reason = forDescriptor
                 ? controller->writeDescriptorByCentral(service, request.characteristic,
                                                        request.descriptor, request.value)
                 : controller->writeByCentral(service, request.characteristic, request.value);
    if (alive)
        send(reason.isEmpty() ? VSimWire::okReply(id) : VSimWire::errorReply(id, reason));
}

void VSimConnection::send(const QByteArray& line)
{
    if (!open || socket->state() != QLocalSocket::ConnectedState)
        return;
    socket->write(line);
    if (socket->bytesToWrite() > MAX_PENDING_OUTPUT)
        drop(QStringLiteral("it left more than %1 bytes unread").arg(MAX_PENDING_OUTPUT));
}

void VSimConnection::drop(const QString& reason)
{
    qWarning().noquote() << "Simulated radio: dropping the central: " + reason;
    // What the node already answered goes out; the rest of the input is lost.
    socket->flush();
    socket->abort();
    close();
}

void VSimConnection::close()
{
    if (!open)
        return;
    open = false;
    socket->disconnect(this);
    QMetaObject::invokeMethod(
        this, [this] { emit closed(); }, Qt::QueuedConnection);
}

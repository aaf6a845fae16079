/*
 * Serves one socket on its own thread: run() adopts the descriptor and enters an event loop, which
 * turns each read into a message until the peer disconnects or quit() is called.
 */
#include "v_command_connection.h"

#include <QDebug>

VCommandConnection::VCommandConnection(qintptr socketDescriptor, QObject* parent)
    : QThread(parent), socketDescriptor(socketDescriptor)
{
}

void VCommandConnection::run()
{
    qDebug() << " Thread started";
    // Created inside run(), so the socket belongs to this thread and its notifications arrive
    // through the event loop below.
    QTcpSocket connection;
    socket = &connection;
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite)) {
        emit error(socket->error());
        socket = nullptr;
        return;
    }
    // Direct: the thread object itself lives on the thread that made it.
    connect(
        socket, &QTcpSocket::readyRead, socket, [this] { readyRead(); }, Qt::DirectConnection);
    connect(
        socket, &QTcpSocket::disconnected, socket, [this] { disconnected(); },
        Qt::DirectConnection);
    qDebug().noquote() << QString::number(socketDescriptor) + " Client connected";
    exec();
    socket = nullptr;
}

void VCommandConnection::readyRead()
{
    QByteArray bytes = socket->readAll();
    // A zero byte ends the message: "abc", a zero byte and "def" give "abc".
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    emit messageReceived(QString::fromUtf8(bytes));
}

void VCommandConnection::disconnected()
{
    qDebug().noquote() << QString::number(socketDescriptor) + " Disconnected";
    exit();
}

#include "v_command_connection.h"

#include <QDebug>
#include <QTcpSocket>

namespace
{
// The bytes of the longest run of whole UTF-8 characters at their start: a
// message cut at its limit does not end in a broken character.
QByteArray wholeCharacters(const QByteArray& bytes)
{
    int last = bytes.size() - 1;
    while (last >= 0 && bytes.size() - last < 4 && (uchar(bytes.at(last)) & 0xC0) == 0x80)
        --last;
    if (last < 0)
        return bytes;
    const uchar lead = uchar(bytes.at(last));
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return bytes.size() - last < length ? bytes.left(last) : bytes;
}
} // namespace

VCommandConnection::VCommandConnection(qintptr socketDescriptor, const Limits& limits,
                                       QObject* parent)
    : QObject(parent)
    , socketDescriptor(socketDescriptor)
    , limits(limits)
    , socket(new QTcpSocket(this))
{
    quietTimer.setSingleShot(true);
    quietTimer.setInterval(limits.quiet);
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(limits.idle);
    connect(&quietTimer, &QTimer::timeout, this, &VCommandConnection::endMessage);
    connect(&idleTimer, &QTimer::timeout, this, &VCommandConnection::closeIdle);
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadOnly)) {
        qDebug().noquote() << QString::number(socketDescriptor) +
                                  " Could not take the connection: " + socket->errorString();
        ended = true;
        return;
    }
    // What one read holds at most: a flood is read, and dropped, piece by piece.
    socket->setReadBufferSize(limits.messageBytes);
    connect(socket, &QTcpSocket::readyRead, this, &VCommandConnection::readyRead);
    connect(socket, &QTcpSocket::disconnected, this, &VCommandConnection::disconnected);
    qDebug().noquote() << QString::number(socketDescriptor) + " Client connected";
    idleTimer.start();
}

bool VCommandConnection::isOpen() const
{
    return !ended;
}

void VCommandConnection::readyRead()
{
    idleTimer.start();
    take(socket->readAll());
}

void VCommandConnection::take(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    const QByteArray text = zero >= 0 ? bytes.left(zero) : bytes;
    const int room = limits.messageBytes - message.size();
    if (!dropping && text.size() > room) {
        message += text.left(room);
        message = wholeCharacters(message);
        dropping = true;
        qDebug().noquote() << QString::number(socketDescriptor) + " Message longer than " +
                                  QString::number(limits.messageBytes) +
                                  " bytes: the rest of it is dropped";
    } else if (!dropping) {
        message += text;
    }
    if (zero >= 0)
        endMessage();
    else
        quietTimer.start();
}

void VCommandConnection::endMessage()
{
    quietTimer.stop();
    const QByteArray text = message;
    message.clear();
    dropping = false;
    emit messageReceived(QString::fromUtf8(text));
}

void VCommandConnection::closeIdle()
{
    qDebug().noquote() << QString::number(socketDescriptor) + " Idle for " +
                              QString::number(limits.idle.count() / 1000) + " s: closing";
    socket->disconnectFromHost();
}

void VCommandConnection::disconnected()
{
    if (quietTimer.isActive())
        endMessage();
    idleTimer.stop();
    qDebug().noquote() << QString::number(socketDescriptor) + " Disconnected";
    ended = true;
    emit closed();
}

#include "my_thread.h"

#include "v_staffhost.h"

#include <QDebug>
#include <QMetaObject>

MyThread::MyThread(qintptr socketDescriptor, VStaffhost* controller, QObject* parent)
    : QThread(parent), socketDescriptor(socketDescriptor), controller(controller)
{
}

void MyThread::run()
{
    qDebug() << " Thread started";
    // Created inside run(), so that the socket belongs to this thread and its event loop.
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

void MyThread::readyRead()
{
    QByteArray bytes = socket->readAll();
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    const QString message = QString::fromUtf8(bytes);
    // Queued calls from every connection meet in the controller thread's one
    // event queue, so they are handled one at a time in the order posted.
    QMetaObject::invokeMethod(
        controller, [controller = controller, message] { controller->handleLocalMessage(message); },
        Qt::QueuedConnection);
}

void MyThread::disconnected()
{
    qDebug().noquote() << QString::number(socketDescriptor) + " Disconnected";
    exit();
}

#include "my_server.h"

#include "my_thread.h"
#include "v_staffhost.h"

#include <QDebug>

MyServer::MyServer(VStaffhost* controller, quint16 port, QObject* parent)
    : QTcpServer(parent), controller(controller), port(port)
{
}

MyServer::~MyServer()
{
    close();
    for (MyThread* thread : findChildren<MyThread*>(QString(), Qt::FindDirectChildrenOnly)) {
        thread->quit();
        thread->wait();
    }
}

bool MyServer::startServer()
{
    if (!listen(QHostAddress::LocalHost, port)) {
        qDebug() << "Could not start server";
        return false;
    }
    qDebug().noquote() << "Listening to port " + QString::number(port) + "...";
    return true;
}

void MyServer::incomingConnection(qintptr socketDescriptor)
{
    qDebug().noquote() << QString::number(socketDescriptor) + " Connecting...";
    auto* thread = new MyThread(socketDescriptor, this);
    // Queued: the messages of every connection meet in the one event queue of
    // the controller's thread, and are handled one at a time in the order
    // their reads completed.
    connect(thread, &MyThread::messageReceived, controller, &VStaffhost::handleLocalMessage,
            Qt::QueuedConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

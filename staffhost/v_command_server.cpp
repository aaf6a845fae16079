#include "v_command_server.h"

#include "v_command_connection.h"
#include "v_staffhost.h"

#include <QDebug>

VCommandServer::VCommandServer(VStaffhost* controller, quint16 port, QObject* parent)
    : QTcpServer(parent), controller(controller), port(port)
{
}

VCommandServer::~VCommandServer()
{
    close();
    for (VCommandConnection* thread :
         findChildren<VCommandConnection*>(QString(), Qt::FindDirectChildrenOnly)) {
        thread->quit();
        thread->wait();
    }
}

bool VCommandServer::startServer()
{
    if (!listen(QHostAddress::LocalHost, port)) {
        qDebug() << "Could not start server";
        return false;
    }
    qDebug().noquote() << "Listening to port " + QString::number(port) + "...";
    return true;
}

void VCommandServer::incomingConnection(qintptr socketDescriptor)
{
    qDebug().noquote() << QString::number(socketDescriptor) + " Connecting...";
    auto* thread = new VCommandConnection(socketDescriptor, this);
    // Queued: the messages of every connection meet in the one event queue of
    // the controller's thread, and are handled one at a time in the order
    // their reads completed.
    connect(thread, &VCommandConnection::messageReceived, controller,
            &VStaffhost::handleLocalMessage, Qt::QueuedConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

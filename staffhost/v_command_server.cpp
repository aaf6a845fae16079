#include "v_command_server.h"

#include "v_staffhost.h"

#include <QDebug>
#include <unistd.h>

VCommandServer::VCommandServer(VStaffhost* controller, quint16 port, QObject* parent)
    : VCommandServer(controller, port, Limits(), parent)
{
}

VCommandServer::VCommandServer(VStaffhost* controller, quint16 port, const Limits& limits,
                               QObject* parent)
    : QTcpServer(parent), controller(controller), port(port), limits(limits)
{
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
    if (open >= limits.connections) {
        // Closed at once, so that the client learns it, and the node keeps
        // its descriptors.
        ::close(int(socketDescriptor));
        if (!refusing)
            qDebug().noquote() << QString::number(open) +
                                      " local clients are connected: further connections are "
                                      "refused until one of them ends";
        refusing = true;
        return;
    }
    auto* connection = new VCommandConnection(socketDescriptor, limits.connection, this);
    if (!connection->isOpen()) {
        delete connection;
        return;
    }
    ++open;
    connect(connection, &VCommandConnection::messageReceived, controller,
            &VStaffhost::handleLocalMessage);
    connect(connection, &VCommandConnection::closed, this,
            [this, connection] { connectionClosed(connection); });
}

void VCommandServer::connectionClosed(VCommandConnection* connection)
{
    --open;
    connection->deleteLater();
    if (refusing && open < limits.connections) {
        refusing = false;
        qDebug() << "Local clients are served again";
    }
}

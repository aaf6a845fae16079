#pragma once

#include "v_command_connection.h"

#include <QTcpServer>

class VStaffhost;

// Receives the on-device assistant's messages on a loopback port and hands
// each to the controller, one at a time in the order they ended. All of it
// runs on the controller's thread: a connection only collects bytes. The
// assistant is one program, so a few dozen connections are open at most;
// further ones are closed at once until one of them ends.
class VCommandServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Limits {
        int connections = 32;
        VCommandConnection::Limits connection;
    };

    VCommandServer(VStaffhost* controller, quint16 port, QObject* parent = nullptr);
    VCommandServer(VStaffhost* controller, quint16 port, const Limits& limits,
                   QObject* parent = nullptr);

    // Without the server the program goes on; the failure is logged once.
    bool startServer();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void connectionClosed(VCommandConnection* connection);

    VStaffhost* controller;
    quint16 port;
    const Limits limits;
    int open = 0;
    // Connections are being refused; said once until they are served again.
    bool refusing = false;
};

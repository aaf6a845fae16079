#pragma once

#include <QTcpServer>

class VStaffhost;

// Receives the on-device assistant's messages on a loopback port: each
// connection gets a thread of its own, and every message reaches the
// controller on its thread. Nothing is ever answered.
class VCommandServer : public QTcpServer
{
    Q_OBJECT
public:
    VCommandServer(VStaffhost* controller, quint16 port, QObject* parent = nullptr);
    // Ends the connections' threads first: none may outlive the controller.
    ~VCommandServer() override;

    // Without the server the program goes on; the failure is logged once.
    bool startServer();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    VStaffhost* controller;
    quint16 port;
};

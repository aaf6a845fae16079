#pragma once

#include <QTcpSocket>
#include <QThread>

class VStaffhost;

// One connection of the assistant: reads its messages on a thread of its own
// and hands each one to the controller's thread, whole and in the order the
// reads completed.
class MyThread : public QThread
{
    Q_OBJECT
public:
    MyThread(qintptr socketDescriptor, VStaffhost* controller, QObject* parent = nullptr);

signals:
    void error(QTcpSocket::SocketError socketerror);

protected:
    void run() override;

private:
    // Both run on this thread, beside the socket.
    void readyRead();
    void disconnected();

    const qintptr socketDescriptor;
    VStaffhost* const controller;
    QTcpSocket* socket = nullptr;
};

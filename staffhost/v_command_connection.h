#pragma once

#include <QTcpSocket>
#include <QThread>

// One connection of the assistant: reads its messages on a thread of its own.
// Each read is one message.
class VCommandConnection : public QThread
{
    Q_OBJECT
public:
    VCommandConnection(qintptr socketDescriptor, QObject* parent = nullptr);

signals:
    // Emitted on the connection's thread.
    void messageReceived(const QString& message);
    void error(QTcpSocket::SocketError socketerror);

protected:
    void run() override;

private:
    // Both run on this thread, beside the socket.
    void readyRead();
    void disconnected();

    const qintptr socketDescriptor;
    QTcpSocket* socket = nullptr;
};

#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <chrono>

class QTcpSocket;

// One connection of the assistant. Its bytes carry no framing: a message
// ends at a zero byte (what follows it in the same read is dropped), when
// the client has been quiet for a moment, or when it closes, so that a word
// or a character that two reads cut is read whole. A message is kept up to
// its limit, and the rest of it is dropped; a connection idle for its limit
// is closed. Nothing is ever answered.
class VCommandConnection : public QObject
{
    Q_OBJECT
public:
    struct Limits {
        std::chrono::milliseconds quiet{200};
        std::chrono::milliseconds idle{30000};
        int messageBytes = 64 * 1024;
    };

    VCommandConnection(qintptr socketDescriptor, const Limits& limits, QObject* parent = nullptr);

    // False when the descriptor could not be taken: the connection is closed.
    bool isOpen() const;

signals:
    void messageReceived(const QString& message);
    // The connection has ended; it may be deleted.
    void closed();

private:
    void readyRead();
    void take(const QByteArray& bytes);
    void endMessage();
    void closeIdle();
    void disconnected();

    const qintptr socketDescriptor;
    const Limits limits;
    QTcpSocket* socket;
    QTimer quietTimer;
    QTimer idleTimer;
    QByteArray message;
    // The rest of a message above the limit is being dropped.
    bool dropping = false;
    bool ended = false;
};

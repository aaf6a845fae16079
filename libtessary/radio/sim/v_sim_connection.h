#pragma once

#include "radio/sim/v_sim_wire.h"

#include <QObject>

class QLocalSocket;
class VDatabasePeripheralController;

// One central on the simulated radio: reads its requests, answers them from
// the controller's attribute table, and sends the node's notifications. Every
// line goes out in the order the node produced it.
class VSimConnection : public QObject
{
    Q_OBJECT
public:
    // Takes over `socket`.
    VSimConnection(QLocalSocket* socket, VDatabasePeripheralController* controller,
                   QObject* parent);
    ~VSimConnection() override;

    void sendNotification(const QBluetoothUuid& service, const QBluetoothUuid& characteristic,
                          const QByteArray& value);

signals:
    // The central is gone: it closed its socket, or it broke the protocol or
    // stopped reading and the node dropped it. Always delivered from the
    // event loop, never from inside the node's own calls.
    void closed();

private:
    void readRequests();
    void handle(const QByteArray& line);
    void answer(const VSimWire::Request& request);
    void send(const QByteArray& line);
    void drop(const QString& reason);
    void close();

    QLocalSocket* socket;
    VDatabasePeripheralController* controller;
    QByteArray input;
    bool open = true;
    bool reading = false;
};

#pragma once

#include "radio/v_gatt_database.h"

#include <QList>
#include <QObject>
#include <QPointer>

class VMemoryPeripheralController;

// The central's side of the in-memory radio: what a Halvex does over the air,
// done by a test. Every call completes, with all the node's reactions, before
// it returns.
class VMemoryCentral : public QObject
{
    Q_OBJECT
public:
    struct Notification {
        QBluetoothUuid characteristic;
        QByteArray value;
    };

    using QObject::QObject;
    ~VMemoryCentral() override;

    // Fails unless the peripheral is advertising.
    bool connectTo(VMemoryPeripheralController* peripheral);
    void disconnectFromPeripheral();
    bool isConnected() const { return !peripheral.isNull(); }

    // The connected peripheral's services; empty when not connected.
    QVector<VGattDatabase::Service> services() const;

    // Each returns the reason in `error` when the operation is refused.
    QByteArray read(const QBluetoothUuid& characteristic, QString* error = nullptr) const;
    QByteArray readDescriptor(const QBluetoothUuid& characteristic,
                              const QBluetoothUuid& descriptor, QString* error = nullptr) const;
    bool write(const QBluetoothUuid& characteristic, const QByteArray& value,
               QString* error = nullptr);
    bool writeDescriptor(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                         const QByteArray& value, QString* error = nullptr);
    // Writes the characteristic's client configuration: 01 00 or 00 00.
    bool subscribe(const QBluetoothUuid& characteristic, bool enable = true);

    // Notifications received, oldest first.
    const QList<Notification>& notifications() const { return received; }
    QList<QByteArray> notificationsOf(const QBluetoothUuid& characteristic) const;
    void clearNotifications() { received.clear(); }

    // Called by the peripheral.
    void receiveNotification(const QBluetoothUuid& characteristic, const QByteArray& value);
    void peripheralGone();

signals:
    void notified(const QBluetoothUuid& characteristic, const QByteArray& value);

private:
    // Index of the first service holding this characteristic, -1 if none.
    int serviceOf(const QBluetoothUuid& characteristic) const;
    static void report(QString* error, const QString& reason);

    QPointer<VMemoryPeripheralController> peripheral;
    QList<Notification> received;
};

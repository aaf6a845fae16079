#pragma once

#include "radio/v_database_peripheral_controller.h"

#include <memory>

class QLocalServer;
class VSimAddressLock;
class VSimConnection;

// A peripheral on the simulated radio: centrals find it by its advertisement
// file DIRECTORY/ADDRESS.json and connect to DIRECTORY/ADDRESS.sock, a Unix
// stream socket that carries one JSON object per line.
class VSimPeripheralController : public VDatabasePeripheralController
{
    Q_OBJECT
public:
    VSimPeripheralController(const QString& directory, const QBluetoothAddress& address,
                             QObject* parent = nullptr);
    // Removes both files and ends a connection without reporting it.
    ~VSimPeripheralController() override;

    // Fails with AdvertisingError when the directory cannot be created, the
    // address is not valid, another node holds it, or the socket or the
    // advertisement cannot be made.
    void startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                          const QLowEnergyAdvertisingData& advertisingData,
                          const QLowEnergyAdvertisingData& scanResponseData) override;
    void stopAdvertising() override;
    QBluetoothAddress localAddress() const override { return address; }

    QString socketPath() const;
    QString advertisementPath() const;

private:
    void notifyCentral(int service, const QBluetoothUuid& characteristic,
                       const QByteArray& value) override;
    // Returns the reason of a failure, or an empty string.
    QString advertise(const QLowEnergyAdvertisingData& advertisingData,
                      const QLowEnergyAdvertisingData& scanResponseData);
    // Takes the node off the air: no socket to connect to, no advertisement.
    void withdraw();
    void onNewConnection();
    void onConnectionClosed();
    QString pathOf(const char* suffix) const;

    QString directory;
    QBluetoothAddress address;
    QLocalServer* server;
    VSimConnection* connection = nullptr;
    bool advertisementWritten = false;
    std::shared_ptr<VSimAddressLock> addressLock;
};

#pragma once

#include "radio/v_database_peripheral_controller.h"

#include <QPointer>

class VMemoryCentral;

// A peripheral whose radio is this process's memory: a VMemoryCentral
// connects to it directly and every write reaches the node synchronously.
// It records every write of the node (nodeWrites()).
class VMemoryPeripheralController : public VDatabasePeripheralController
{
    Q_OBJECT
public:
    explicit VMemoryPeripheralController(QObject* parent = nullptr);
    ~VMemoryPeripheralController() override;

    void startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                          const QLowEnergyAdvertisingData& advertisingData,
                          const QLowEnergyAdvertisingData& scanResponseData) override;
    void stopAdvertising() override;
    QBluetoothAddress localAddress() const override { return address; }

    void setLocalAddress(const QBluetoothAddress& localAddress) { address = localAddress; }
    QLowEnergyAdvertisingData advertisingData() const { return advertised; }
    QLowEnergyAdvertisingData scanResponseData() const { return scanResponse; }
    int advertisingStarts() const { return advertisingStartCount; }
    // Reports a controller failure as the Bluetooth stack would.
    void raiseError(QLowEnergyController::Error newError);

    // Used by VMemoryCentral.
    bool acceptCentral(VMemoryCentral* central);
    void dropCentral();

private:
    void notifyCentral(int service, const QBluetoothUuid& characteristic,
                       const QByteArray& value) override;

    QBluetoothAddress address{QStringLiteral("02:00:00:00:00:01")};
    QLowEnergyAdvertisingData advertised;
    QLowEnergyAdvertisingData scanResponse;
    int advertisingStartCount = 0;
    QPointer<VMemoryCentral> central;
};

#pragma once

#include "platform/v_gatt_database.h"
#include "platform/v_peripheral_controller.h"

#include <QPointer>

class VMemoryCentral;
class VMemoryPeripheralService;

// A peripheral whose radio is this process's memory: a VMemoryCentral
// connects to it directly and every write reaches the node synchronously.
class VMemoryPeripheralController : public VPeripheralController
{
    Q_OBJECT
public:
    // A value the node wrote; `descriptor` is null for a characteristic.
    struct NodeWrite {
        QBluetoothUuid characteristic;
        QBluetoothUuid descriptor;
        QByteArray value;
    };

    explicit VMemoryPeripheralController(QObject* parent = nullptr);
    ~VMemoryPeripheralController() override;

    VPeripheralService* addService(const QLowEnergyServiceData& service,
                                   QObject* parent = nullptr) override;
    void startAdvertising(const QLowEnergyAdvertisingParameters& parameters,
                          const QLowEnergyAdvertisingData& advertisingData,
                          const QLowEnergyAdvertisingData& scanResponseData) override;
    void stopAdvertising() override;
    QLowEnergyController::ControllerState state() const override { return currentState; }
    QBluetoothAddress localAddress() const override { return address; }

    void setLocalAddress(const QBluetoothAddress& localAddress) { address = localAddress; }
    QLowEnergyAdvertisingData advertisingData() const { return advertised; }
    QLowEnergyAdvertisingData scanResponseData() const { return scanResponse; }
    int advertisingStarts() const { return advertisingStartCount; }
    // Reports a controller failure as the Bluetooth stack would.
    void raiseError(QLowEnergyController::Error newError);

    VGattDatabase& database() { return gatt; }
    // Every write of the node, oldest first.
    const QList<NodeWrite>& nodeWrites() const { return writes; }
    void recordNodeWrite(const NodeWrite& write) { writes.append(write); }
    // The service object that owns database service `index`, if it still lives.
    VMemoryPeripheralService* serviceAt(int index) const;

    // Used by VMemoryCentral.
    bool acceptCentral(VMemoryCentral* central);
    void dropCentral();
    void notifyCentral(const QBluetoothUuid& characteristic, const QByteArray& value);

private:
    void setState(QLowEnergyController::ControllerState state);

    VGattDatabase gatt;
    QVector<QPointer<VMemoryPeripheralService>> serviceObjects;
    QLowEnergyController::ControllerState currentState = QLowEnergyController::UnconnectedState;
    QBluetoothAddress address{QStringLiteral("02:00:00:00:00:01")};
    QLowEnergyAdvertisingData advertised;
    QLowEnergyAdvertisingData scanResponse;
    int advertisingStartCount = 0;
    QList<NodeWrite> writes;
    QPointer<VMemoryCentral> central;
};

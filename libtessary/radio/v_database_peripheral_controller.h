#pragma once

#include "radio/v_gatt_database.h"
#include "radio/v_peripheral_controller.h"

#include <QList>

// A peripheral whose attribute table lives in this process: the radios
// without Bluetooth hardware. Subclasses bring the central's requests here and
// carry the notifications to it.
class VDatabasePeripheralController : public VPeripheralController
{
    Q_OBJECT
public:
    // A value the node wrote; `descriptor` is null for a characteristic.
    struct NodeWrite {
        QBluetoothUuid characteristic;
        QBluetoothUuid descriptor;
        QByteArray value;
    };

    using VPeripheralController::VPeripheralController;

    QLowEnergyController::ControllerState state() const override { return currentState; }

    VGattDatabase& database() { return gatt; }
    const VGattDatabase& database() const { return gatt; }

    // A central's writes: the value is stored before the node's code hears of
    // it through the service's signals. Each returns the reason of a refusal,
    // or an empty string.
    QString writeByCentral(int service, const QBluetoothUuid& characteristic,
                           const QByteArray& value);
    QString writeDescriptorByCentral(int service, const QBluetoothUuid& characteristic,
                                     const QBluetoothUuid& descriptor, const QByteArray& value);

    // Every write of the node since recording began, oldest first.
    const QList<NodeWrite>& nodeWrites() const { return writes; }

protected:
    void setState(QLowEnergyController::ControllerState state);
    // For a radio whose tests look at what the node wrote; a node that runs
    // for days on a radio keeps nothing.
    void recordNodeWrites() { recording = true; }

private:
    int addServiceData(const QLowEnergyServiceData& service) override;
    void writeCharacteristic(int service, const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;
    void writeDescriptor(int service, const QBluetoothUuid& characteristic,
                         const QBluetoothUuid& descriptor, const QByteArray& value) override;
    QByteArray characteristicValue(int service,
                                   const QBluetoothUuid& characteristic) const override;
    QByteArray descriptorValue(int service, const QBluetoothUuid& characteristic,
                               const QBluetoothUuid& descriptor) const override;

    // Called for a value the node published while the central has the
    // characteristic's notifications enabled.
    virtual void notifyCentral(int service, const QBluetoothUuid& characteristic,
                               const QByteArray& value) = 0;

    VGattDatabase gatt;
    QLowEnergyController::ControllerState currentState = QLowEnergyController::UnconnectedState;
    bool recording = false;
    QList<NodeWrite> writes;
};

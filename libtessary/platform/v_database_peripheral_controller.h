#pragma once

#include "platform/v_gatt_database.h"
#include "platform/v_peripheral_controller.h"

#include <QPointer>

class VDatabasePeripheralService;

// A peripheral whose attribute table lives in this process: the radios
// without Bluetooth hardware. Subclasses bring the central's requests here and
// carry the notifications to it.
class VDatabasePeripheralController : public VPeripheralController
{
    Q_OBJECT
public:
    using VPeripheralController::VPeripheralController;

    VPeripheralService* addService(const QLowEnergyServiceData& service,
                                   QObject* parent = nullptr) override;
    QLowEnergyController::ControllerState state() const override { return currentState; }

    VGattDatabase& database() { return gatt; }
    const VGattDatabase& database() const { return gatt; }
    // The service object that owns database service `index`, if it still lives.
    VDatabasePeripheralService* serviceAt(int index) const;

    // A central's writes: the value is stored before the node's code hears of
    // it through the service's signals. Each returns the reason of a refusal,
    // or an empty string.
    QString writeByCentral(int service, const QBluetoothUuid& characteristic,
                           const QByteArray& value);
    QString writeDescriptorByCentral(int service, const QBluetoothUuid& characteristic,
                                     const QBluetoothUuid& descriptor, const QByteArray& value);

    // The node's writes, through its service objects.
    virtual void nodeWroteCharacteristic(int service, const QBluetoothUuid& characteristic,
                                         const QByteArray& value);
    virtual void nodeWroteDescriptor(int service, const QBluetoothUuid& characteristic,
                                     const QBluetoothUuid& descriptor, const QByteArray& value);

protected:
    void setState(QLowEnergyController::ControllerState state);
    // Called for a value the node published while the central has the
    // characteristic's notifications enabled.
    virtual void notifyCentral(int service, const QBluetoothUuid& characteristic,
                               const QByteArray& value) = 0;

private:
    VGattDatabase gatt;
    QVector<QPointer<VDatabasePeripheralService>> serviceObjects;
    QLowEnergyController::ControllerState currentState = QLowEnergyController::UnconnectedState;
};

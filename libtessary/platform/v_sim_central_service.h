#pragma once

#include "platform/v_central_service.h"
#include "platform/v_gatt_database.h"

#include <QPointer>

class VSimCentralController;

// A service of a node on the simulated radio, seen from the client side. The
// node's services reply already carries every characteristic, so discovering
// the details asks the node nothing more; the states run as with Qt.
class VSimCentralService : public VCentralService
{
    Q_OBJECT
public:
    VSimCentralService(VSimCentralController* controller, const VGattDatabase::Service& service,
                       QObject* parent);

    QBluetoothUuid serviceUuid() const override { return service.uuid; }
    void discoverDetails() override;
    bool hasCharacteristic(const QBluetoothUuid& characteristic) const override;
    void writeCharacteristic(const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;

    // The connection ended; nothing can be done with this service any more.
    void invalidate();

private:
    void setState(QLowEnergyService::ServiceState state);

    // The service may be parented elsewhere and outlive its controller.
    QPointer<VSimCentralController> controller;
    VGattDatabase::Service service;
    QLowEnergyService::ServiceState currentState = QLowEnergyService::DiscoveryRequired;
};

/*
 * Declares a client-side service that puts a Qt service object behind the common service
 * interface, with UUIDs in place of Qt's characteristic objects.
 */
#pragma once

#include "platform/v_central_service.h"

class VQtCentralService : public VCentralService
{
    Q_OBJECT
public:
    using VCentralService::VCentralService;

    // Takes over a service object Qt made as this object's child.
    void attach(QLowEnergyService* service);

    QBluetoothUuid serviceUuid() const override;
    void discoverDetails() override;
    bool hasCharacteristic(const QBluetoothUuid& characteristic) const override;
    void writeCharacteristic(const QBluetoothUuid& characteristic,
                             const QByteArray& value) override;

private:
    // Null until attach is called; the overrides use it without a check.
    QLowEnergyService* service = nullptr;
};

/*
 * Builds GATT service descriptions from the inside out: descriptors go into a characteristic, and
 * characteristics into a primary service that a controller can add.
 */
#pragma once

#include <QBluetoothUuid>
#include <QList>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyDescriptorData>
#include <QLowEnergyServiceData>

// Small GATT services for the tests of the radios.
inline QLowEnergyCharacteristicData
characteristicData(const QBluetoothUuid& uuid, QLowEnergyCharacteristic::PropertyTypes properties,
                   const QList<QLowEnergyDescriptorData>& descriptors = {},
                   const QByteArray& value = {})
{
    QLowEnergyCharacteristicData data;
    data.setUuid(uuid);
    data.setProperties(properties);
    data.setValue(value);
    // Without a descriptor such as notificationsOff(), a characteristic with the notify property
    // gives a central nothing to subscribe through.
    for (const QLowEnergyDescriptorData& descriptor : descriptors)
        data.addDescriptor(descriptor);
    return data;
}

// The client characteristic configuration with notifications off.
inline QLowEnergyDescriptorData notificationsOff()
{
    // The value is a 16-bit little-endian bit field; a central turns notifications on by writing
    // 01 00.
    return QLowEnergyDescriptorData(QBluetoothUuid::ClientCharacteristicConfiguration,
                                    QByteArray(2, '\0'));
}

inline QLowEnergyServiceData
primaryService(const QBluetoothUuid& uuid,
               const QList<QLowEnergyCharacteristicData>& characteristics = {})
{
    QLowEnergyServiceData data;
    data.setType(QLowEnergyServiceData::ServiceTypePrimary);
    data.setUuid(uuid);
    // With the default empty list the service has a UUID and no characteristics.
    for (const QLowEnergyCharacteristicData& characteristic : characteristics)
        data.addCharacteristic(characteristic);
    return data;
}

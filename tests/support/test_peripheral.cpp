/*
 * Defines the service UUID that each TestPeripheral passes to its base.
 */
#include "test_peripheral.h"

const QBluetoothUuid TestPeripheral::SERVICE_UUID{quint16(0x182A)};

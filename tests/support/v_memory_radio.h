#pragma once

#include <QBluetoothAddress>
#include <QList>
#include <QPointer>

class VMemoryPeripheralController;

// While an instance lives, every peripheral the node creates is an in-memory
// one; the test reaches the newest through peripheral().
class VMemoryRadio
{
public:
    VMemoryRadio();
    ~VMemoryRadio();
    VMemoryRadio(const VMemoryRadio&) = delete;
    VMemoryRadio& operator=(const VMemoryRadio&) = delete;

    // The newest peripheral that still exists, or null.
    VMemoryPeripheralController* peripheral() const;
    int peripheralsCreated() const { return created.size(); }
    // The adapter the peripherals created from now on are on, as BlueZ's
    // default adapter changes when adapters go and come.
    void setAdapter(const QBluetoothAddress& address) { adapter = address; }

private:
    QList<QPointer<VMemoryPeripheralController>> created;
    QBluetoothAddress adapter{QStringLiteral("02:00:00:00:00:01")};
};

#pragma once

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

private:
    QList<QPointer<VMemoryPeripheralController>> created;
};

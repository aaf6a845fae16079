#pragma once

#include "test_peripheral.h"

#include <QBluetoothAddress>
#include <QStringList>
#include <utility>

// A role's program under test: it records the hooks it is told of and
// accepts or refuses every value request as the test says. The common
// hooks a role's tests have no use for do nothing here.
template <class Role>
class RecordingRoleNode : public Role
{
public:
    using Role::Role;

    QStringList hooks;
    bool accept = true;

protected:
    bool record(const QString& hook)
    {
        hooks << hook;
        return accept;
    }
    void processIdentificationRequest() override {}
    bool processSetMinFreeSpaceRequest(uchar) override { return true; }
    bool otherPeripheralsAreKnown() override { return false; }
    void processBrailleDisplaySet(quint64, const QString&) override {}
    void processBrailleDisplayRemoved(quint64) override {}
    void processSendLogsRequest(bool) override {}
    void processSetInstallUpdatesAutomaticallyRequested(bool) override {}
    bool processInstallUpdateRequested() override { return false; }
    void processLogsSent() override {}
    void processGattError() override { hooks << "gattError"; }
};

// A role's program started on the in-memory radio with a central subscribed
// to its telemetry as a Halvex; the hooks of the start are forgotten. The
// arguments are those of the program's constructor.
template <class Node>
struct RoleNodeBench {
    VMemoryRadio radio;
    Node node;
    VMemoryCentral central;

    template <typename... Args>
    explicit RoleNodeBench(Args&&... args) : node(std::forward<Args>(args)...)
    {
        node.start(true);
        central.connectTo(radio.peripheral());
        central.subscribe(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
        node.hooks.clear();
    }
    QList<QByteArray> telemetry() const
    {
        return central.notificationsOf(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    }
    // A configuration record with `bytes` placed at `offset`, all else zero.
    bool configure(int offset, const QByteArray& bytes)
    {
        QByteArray record(offset, '\0');
        record += bytes;
        return central.write(VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID, record);
    }
};

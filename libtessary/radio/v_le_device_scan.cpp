/*
 * Runs a low energy discovery until one given peer is heard, the time limit passes or the agent
 * fails. All three outcomes meet in finish, which lets only the first one through and turns it
 * into a found or failed signal. The running flag, set by start, is what tells a live scan from
 * one already over.
 */
#include "radio/v_le_device_scan.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QDebug>

VLeDeviceScan::VLeDeviceScan(const QBluetoothAddress& remote, const QBluetoothAddress& adapter,
                             std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent)
    , remote(remote)
    , limit(limit)
    , agent(new QBluetoothDeviceDiscoveryAgent(adapter, this))
{
    using A = QBluetoothDeviceDiscoveryAgent;
    // Qt counts this in milliseconds and takes 0 as no limit at all.
    agent->setLowEnergyDiscoveryTimeout(int(limit.count()));
    connect(agent, &A::deviceDiscovered, this, &VLeDeviceScan::onDevice);
    // A peer first reported from memory, without signal strength, may show up as heard only in a
    // later update.
    connect(
        agent, &A::deviceUpdated, this,
        [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { onDevice(info); });
    // The agent ran its full time without a match. Members need this-> here because the
    // constructor's parameters hide them.
    connect(agent, &A::finished, this, [this] {
        qDebug().noquote()
            << QStringLiteral("%1 was not heard within %2 s")
                   .arg(this->remote.toString())
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(this->limit).count());
        finish(false, QLowEnergyController::UnknownRemoteDeviceError);
    });
    connect(agent, QOverload<A::Error>::of(&A::error), this, [this](A::Error error) {
        qDebug().noquote() << "Cannot scan for " + this->remote.toString() + ": " +
                                  agent->errorString();
        finish(false, error == A::PoweredOffError || error == A::InvalidBluetoothAdapterError
                          ? QLowEnergyController::InvalidBluetoothAdapterError
                          : QLowEnergyController::UnknownRemoteDeviceError);
    });
}

void VLeDeviceScan::start()
{
    running = true;
    agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
}

void VLeDeviceScan::stop()
{
    // Cleared before the agent stops, so that nothing it still reports can reach the signals.
    running = false;
    agent->stop();
}

void VLeDeviceScan::onDevice(const QBluetoothDeviceInfo& info)
{
    // BlueZ also reports the devices it merely remembers; those carry no
    // signal strength until they are heard again.
    if (info.address() != remote || info.rssi() == 0)
        return;
    qDebug().noquote() << "Heard " + remote.toString();
    finish(true, QLowEnergyController::NoError);
}

void VLeDeviceScan::finish(bool success, QLowEnergyController::Error error)
{
    if (!running)
        return;
    // The flag falls before the signal goes out, so a slot may call start again at once.
    running = false;
    agent->stop();
    if (success)
        emit found();
    else
        emit failed(error);
}

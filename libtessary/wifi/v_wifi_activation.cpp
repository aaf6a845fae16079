/*
 * Turns three event sources, the device's StateChanged signal, the loss of NetworkManager's bus
 * name and a timer, into a single finished signal. All three end in finish, where the done flag
 * lets the first one through and drops the others.
 */
#include "wifi/v_wifi_activation.h"

#include "platform/v_system_bus.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

namespace
{
const QString SERVICE = QStringLiteral("org.freedesktop.NetworkManager");
const QString DEVICE_INTERFACE = QStringLiteral("org.freedesktop.NetworkManager.Device");

constexpr uint DEVICE_STATE_ACTIVATED = 100;
constexpr uint DEVICE_STATE_FAILED = 120;
constexpr uint DEVICE_STATE_REASON_NO_SECRETS = 7;
} // namespace

VWiFiActivation::VWiFiActivation(const QDBusObjectPath& device, QObject* parent,
                                 std::chrono::milliseconds limit)
    : QObject(parent)
{
    QDBusConnection bus = VSystemBus::connection();
    bus.connect(SERVICE, device.path(), DEVICE_INTERFACE, QStringLiteral("StateChanged"), this,
                SLOT(onDeviceStateChanged(uint, uint, uint)));
    // A restarted NetworkManager forgets the requests it was serving.
    auto* watcher =
        new QDBusServiceWatcher(SERVICE, bus, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { finish(Result::Unknown); });
    limitTimer.setSingleShot(true);
    connect(&limitTimer, &QTimer::timeout, this, [this] { finish(Result::Unknown); });
    limitTimer.start(limit);
}

void VWiFiActivation::onDeviceStateChanged(uint newState, uint, uint reason)
{
    // Other states are steps on the way and are ignored. State 120 with reason 7 gives
    // PasswordRefused, 120 with another reason gives Failed.
    if (newState == DEVICE_STATE_ACTIVATED)
        finish(Result::Activated);
    else if (newState == DEVICE_STATE_FAILED)
        finish(reason == DEVICE_STATE_REASON_NO_SECRETS ? Result::PasswordRefused : Result::Failed);
}

void VWiFiActivation::finish(Result result)
{
    if (done)
        return;
    // Set before the signal goes out, so that a slot that leads back into finish finds the
    // activation already ended.
    done = true;
    limitTimer.stop();
    emit finished(result);
}

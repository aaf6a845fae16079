#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QTimer>
#include <chrono>

// Follows one Wi-Fi device while NetworkManager activates a connection on it,
// until the device is connected or has failed. NetworkManager answers an
// activation request at once and reports how it went only later, through the
// device's state changes; a wrong password shows as a failure for missing
// secrets, since the node registers no agent that could be asked for new ones.
//
// Made before the request is sent, so that no state change of the request
// can pass unseen. Reports once, then stays silent.
class VWiFiActivation : public QObject
{
    Q_OBJECT
public:
    enum class Result {
        Activated,
        // The network refused the password (or none was given).
        PasswordRefused,
        Failed,
        // NetworkManager went away, or did not finish within the limit.
        Unknown,
    };
    Q_ENUM(Result)

    // How long an activation may take: NetworkManager's own limits (the
    // supplicant's association and the address lease) end one well within it.
    static constexpr std::chrono::milliseconds LIMIT{90000};

    VWiFiActivation(const QDBusObjectPath& device, QObject* parent,
                    std::chrono::milliseconds limit = LIMIT);

signals:
    void finished(VWiFiActivation::Result result);

private slots:
    void onDeviceStateChanged(uint newState, uint oldState, uint reason);

private:
    void finish(Result result);

    QTimer limitTimer;
    bool done = false;
};

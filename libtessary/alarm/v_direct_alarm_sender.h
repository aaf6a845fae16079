#pragma once

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QObject>
#include <QString>
#include <chrono>

class QTimer;
class VCentralController;
class VCentralService;

// Raises the alarm on another node without the Halvex: connects to it as a
// GATT client, writes the alarm byte into its configuration characteristic
// and reports whether the node confirmed the write.
class VDirectAlarmSender : public QObject
{
    Q_OBJECT
public:
    // How long an attempt may take in all: a node that accepts the
    // connection and never answers must not hold the sender for good.
    static constexpr std::chrono::milliseconds ATTEMPT_TIME_LIMIT{30000};

    explicit VDirectAlarmSender(QObject* parent);

    // `adapter` names the local adapter to reach the node through, by its
    // kernel name or its address; empty for BlueZ's default adapter. The
    // adapter first listens for the node, within the attempt's time limit.
    void start(const QBluetoothAddress& address, const QString& adapter = QString());

signals:
    // Exactly once per attempt.
    void alarmSendingFinished(bool success);

private slots:
    void onConnectedToPeripheral();
    void onDisconnectedFromPeripheral();
    void onPeripheralDiscoveryFinished();
    void onServiceStateChanged(QLowEnergyService::ServiceState newState);
    void onCharacteristicWritten(const QBluetoothUuid& characteristic, const QByteArray& newValue);
    void onServiceError(QLowEnergyService::ServiceError newError);
    void onControllerError(QLowEnergyController::Error newError);
    void onAttemptTimedOut();

private:
    void finishAttempt();

    bool success = false;
    VCentralController* controller = nullptr;
    VCentralService* service = nullptr;
    QBluetoothUuid targetCharacteristicUuid;
    int alarmByteIndex = 0;
    bool attemptRunning = false;
    QTimer* attemptTimer;
};

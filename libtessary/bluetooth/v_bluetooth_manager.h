#pragma once

#include "records/v_found_bluetooth_device.h"

#include <QBluetoothAddress>
#include <QBluetoothLocalDevice>
#include <QDBusContext>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>

class QDBusServiceWatcher;
class QTimer;
class VAudioManager;
class VClassicRadio;
class VPairingAgentAdaptor;

// Finds, pairs and connects the node's Bluetooth accessories, braille
// displays and speakers, and owns the brltty daemon: it runs for the USB
// display while one is connected, else for the Bluetooth display in use when
// no scan runs, else not at all. A scanning thread inquires and reads names;
// everything else runs on the main thread. The manager is the object on the
// system bus that carries the pairing agent, which answers through the
// manager's call context.
class VBluetoothManager : public QObject, public QDBusContext
{
    Q_OBJECT
public:
    enum PairingState : qint32 {
        PairingDisplay = 0,
        UnpairingDisplay = 1,
        PairingSpeaker = 2,
        UnpairingSpeaker = 3,
        Idle = 4
    };
    Q_ENUM(PairingState)

    // How long the manager waits for brltty and for BlueZ. The defaults are
    // the device's; tests shorten the waits they must not sit out.
    struct Timing {
        // For brltty to end after it was told to; it is killed afterwards.
        std::chrono::milliseconds stopWait{30000};
        // How often it is told again meanwhile: it loses the request that
        // comes while it starts.
        std::chrono::milliseconds stopRepeat{500};
        // A brltty that ends sooner after its start is restarted only after a
        // pause, doubled at each such end up to the longest one.
        std::chrono::milliseconds quickEnd{1000};
        std::chrono::milliseconds firstRestartPause{1000};
        std::chrono::milliseconds longestRestartPause{30000};
        // For BlueZ to report a pairing requested; Qt reports some failures
        // not at all.
        std::chrono::milliseconds pairingWait{60000};
        // Before a display whose pairing failed is asked for again, doubled
        // at each further attempt. Qt reports some failures before the
        // request returns (no system bus), and an answer at once would ask
        // again within the failure itself.
        std::chrono::milliseconds pairingRetryPause{1000};
        // How often a display is asked to pair before the manager gives up
        // and goes back to the display in use before.
        int pairingAttempts = 3;
        // An adapter that cannot inquire (an LE-only one) is asked again
        // after a pause, doubled at each failure in a row up to the longest.
        std::chrono::milliseconds firstInquiryRetryPause{300};
        std::chrono::milliseconds longestInquiryRetryPause{30000};
    };

    // Model name (found in a device name, case-sensitive) to the brltty
    // driver and the factory PIN, tried in key order.
    static inline const std::map<QString, std::pair<QString, QString>> SUPPORTED_DISPLAYS{
        {QStringLiteral("ALVA BC640 CF"), {QStringLiteral("al"), QStringLiteral("0000")}},
        {QStringLiteral("Focus 14 BT"), {QStringLiteral("fs"), QStringLiteral("0000")}},
        {QStringLiteral("Focus 40 BT"), {QStringLiteral("fs"), QStringLiteral("0000")}},
    };
    // The setting of the program that holds the displays' pairing PIN; the
    // factory PIN when absent.
    static inline const QString PIN_SETTING = QStringLiteral("brailleDisplayPin");
    static inline const QString AGENT_PATH = QStringLiteral("/tessary/agent");

    VBluetoothManager(const QString& applicationName, const QBluetoothAddress& uartAdapterAddress,
                      const QBluetoothAddress& usbAdapterAddress, QObject* parent);
    VBluetoothManager(const QString& applicationName, const QBluetoothAddress& uartAdapterAddress,
                      const QBluetoothAddress& usbAdapterAddress, const Timing& timing,
                      QObject* parent);
    ~VBluetoothManager() override;

    void startScan();
    void stopScan();
    bool addBrailleDisplay(quint64 address, const QString& name);
    bool removeBrailleDisplay(quint64 address);
    bool activateBrailleDisplay(quint64 address, const QString& name);
    bool addSpeaker(quint64 address, const QString& name);
    bool removeSpeaker(quint64 address);
    void setConnectedUsbBrailleDisplay(const QString& driverName);
    void setDisconnectedUsbBrailleDisplay();

    // The Bluetooth braille display being added or in use; 0 when none.
    quint64 activeDisplayAddress() const { return activeDisplay; }
    // A scan is wanted: set by startScan when an adapter can inquire,
    // cleared by stopScan.
    bool scanning() const { return scanWanted; }
    PairingState pairingState() const { return state; }

signals:
    void brailleDisplayFound(VFoundBluetoothDevice display);
    void speakerFound(VFoundBluetoothDevice display);
    void deviceDiscovered(QString address, QString name);
    void brlttyStarted(bool started);
    // The display at `address` was not paired: the attempts failed, or its
    // removal canceled them. The manager went back to the display in use
    // before, `restoredAddress` (0 when none).
    void brailleDisplayPairingFailed(quint64 address, quint64 restoredAddress,
                                     QString restoredName);

private slots:
    void onDeviceDiscovered(QString address, QString name);
    void onBrlttyStarted();
    void onBrlttyFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onPairingError(QBluetoothLocalDevice::Error error);
    void onPairingFinished(QBluetoothAddress address, QBluetoothLocalDevice::Pairing pairing);
    void onAudioConnectionFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onNewStdoutOfBrltty();
    void onNewStderrOfBrltty();
    void onNewStdoutOfAudioConnection();
    void onNewStderrOfAudioConnection();
    void onBrlttyError(QProcess::ProcessError error);
    void onAudioConnectionError(QProcess::ProcessError error);
    void onBrlttyRestartDue();
    void onPairingOverdue();
    void onPairingRetryDue();

private:
    // The Bluetooth speakers of the sound server, by address, to their
    // descriptions: those paired are reported.
    Q_INVOKABLE void reportPairedSpeakers(const QVariantMap& sinks);
    void scaningThread();
    // Sleeps for `pause`, or less when the scan is no longer wanted.
    void pauseWhileScanWanted(std::chrono::milliseconds pause) const;
    QStringList createBrlttyArguments(const QString& device, const QString& driver);
    static QString brlapiParameters();
    void activateUsbBrailleDisplay();
    bool activateDisplay(quint64 address, const QString& name);
    void startBrltty(const QString& device, const QString& driver);
    // Ends brltty, killing it when it does not end in time, and only then
    // announces it, so that nobody waits on a daemon that hangs.
    void stopBrltty(bool announce = true);
    void restartBrlttyLater();
    void restartBrltty();
    void requestPairing(QBluetoothLocalDevice* adapter, quint64 address,
                        QBluetoothLocalDevice::Pairing pairing);
    void endOperation();
    // A pairing operation failed, or BlueZ never answered it.
    void pairingFailed();
    void cancelDisplayPairing();
    // BlueZ paired a display whose pairing was canceled while it ran.
    void unpairCanceledDisplay();
    // The display being added is given up: the one in use before is back.
    void endDisplayPairing();
    void registerPairingAgent();
    QString pinCode(const QString& model) const;

    const QBluetoothAddress uartAdapterAddress;
    const Timing timing;
    std::atomic<bool> scanWanted{false};
    std::shared_ptr<std::thread> thread;
    QProcess* brlttyProcess;
    QString activeDisplayName;
    quint64 activeDisplay = 0;
    std::atomic<PairingState> state{Idle};
    QBluetoothLocalDevice* uartAdapter;
    QBluetoothLocalDevice* usbAdapter;
    QBluetoothLocalDevice* brailleAdapter;
    VPairingAgentAdaptor* pairingAgent;
    std::shared_ptr<VAudioManager> audioManager;
    QProcess* audioConnectionProcess;
    QString usbDisplayDriver;
    bool usbDisplayConnected = false;

    // The adapters, as the main thread asks about them.
    std::unique_ptr<VClassicRadio> adapters;
    // The pairing operation under way: its adapter and device.
    QBluetoothLocalDevice* operationAdapter = nullptr;
    QBluetoothAddress operationAddress;
    QTimer* pairingTimer;
    QTimer* pairingRetryTimer;
    // The Bluetooth display in use when the one being added was asked for.
    quint64 displayBeforeAdd = 0;
    QString displayNameBeforeAdd;
    int pairingAttempts = 0;
    // A display whose pairing a removal canceled, until it is surely unpaired.
    quint64 canceledDisplay = 0;
    // What the audio connection script wrote so far.
    QByteArray audioConnectionOutput;
    // Set while brltty is being stopped on purpose, so that its end is not
    // taken for a crash.
    bool stoppingBrltty = false;
    QElapsedTimer brlttyRunTime;
    QTimer* brlttyRestartTimer;
    std::chrono::milliseconds nextRestartPause;
    QDBusServiceWatcher* bluezWatch = nullptr;
    // Counts the requests to BlueZ to register the agent: only the failure of
    // the latest one takes the agent off the bus.
    quint64 agentRegistrations = 0;
};

#pragma once

#include "recognition/v_recognition_module_base.h"

#include <QProcess>
#include <memory>
#include <vector>

class QFile;
class VBatteryController;
class VHttpApiServer;
class VDiskManager;
class VLedIndicator;
class VServerSettings;

// The recognition module's service: bridges the Halvex and the recognition
// application beside the node, keeps the module's settings, shows its state on
// the status LEDs and keeps its software current.
class VSightRelay : public VRecognitionModuleBase
{
    Q_OBJECT
public:
    // Initialised in a source file, so the initialiser of a static object in another source file
    // must not read it: the order between the two is not fixed.
    static const QString PACKAGE_FOR_UPDATE_NAME;

    VSightRelay(const QString& applicationName, uint deviceNumber,
                const std::chrono::milliseconds& hideTextTime, uint httpPort,
                const QString& textLogDirectory, const QString& clientXmppPassword,
                const QString& logArchivePath, const std::vector<double>& calibrationVoltages,
                const std::vector<double>& calibrationLevels);
    ~VSightRelay() override;

    void start(bool advertise) override;
    uchar getPowerLevel() const;
    QString getInstalledVersion() const;
    void checkForUpdates();

signals:
    void exitAfterError();

protected:
    void processAlarmRequest() override;
    void processIdentificationRequest() override;
    bool processSetMinFreeSpaceRequest(uchar percent) override;
    bool otherPeripheralsAreKnown() override;
    void processBrailleDisplaySet(quint64 address, const QString& name) override;
    void processNewAudioModuleAddressReceived(const QBluetoothAddress& address) override;
    void processBrailleDisplayRemoved(quint64 address) override;
    void processBrailleInput(const QString& text) override;
    void processCurrentBrailleInputTextChanged(const QString& text) override;
    void processSendLogsRequest(bool sendLogs) override;
    void processSetInstallUpdatesAutomaticallyRequested(bool value) override;
    bool processInstallUpdateRequested() override;
    void processLogsSent() override;
    void processHalvexConnected() override;
    void processHalvexDisconnected() override;
    void processBrlttyStarted(bool started) override;
    void processGattError() override;
    bool processSetUseExternalMicrophoneRequested(bool value) override;
    bool processSetPushToRecognizeRequested(bool value) override;
    bool processSetFontsScaleRequested(double value) override;
    bool processSetUseDemoModeRequested(bool value) override;
    bool processSetSaveSoundRequested(bool value) override;
    bool processSetEnableOnlineChatRequested(bool value) override;
    bool processSetEnableOnlineChatCommentsRequested(bool value) override;
    void processNewSmartCaneAddressReceived(const QBluetoothAddress& address) override;
    void processUserTextReceived(const QString& text) override;
    void processClearScreen() override;

    QTimer* telemetryTimer;
    uchar currentPowerLevel = 0;
    quint32 currentIpAddress = 0;
    VServerSettings* settings;
    VHttpApiServer* httpServer;
    VDiskManager* diskManager;
    // The shared pointers release their objects after the destructor's body, in reverse order of
    // declaration: the voltage file first, then the battery controller, then the LEDs.
    std::shared_ptr<VLedIndicator> ledIndicator;
    std::shared_ptr<VBatteryController> batteryController;
    QProcess* updateProcess;
    QProcess* installProcess;
    std::shared_ptr<QFile> voltageFile;
    // Waits before the next attempt after a failed repository sync.
    QTimer* syncRetryTimer;

    // Appends one sample to the voltage file of this run.
    void saveVoltageSample(double voltage);

private slots:
    void updateTelemetry();
    void onClearTexts();
    void onRemoveLastPhrase();
    void onAddNewText(QString text);
    void onFontsScaleChanged(double newScale);
    void onActiveMicrophoneChanged(bool usingMicrophoneArray);
    void onPushToRecognize(bool pushToRecognize);
    void onUseDemoModeChanged(bool useDemoMode);
    void onSaveSoundChanged(bool saveSound);
    void onEnableOnlineChatChanged(bool enable);
    void onEnableOnlineChatCommentsChanged(bool enable);
    // Takes the arguments of QProcess::finished. Qt does not emit that signal for a program that
    // could not be started; such a failure is reported through errorOccurred.
    void onUpdateFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onInstallFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void startUpdateProcess();
    void onSaveVoltage();

private:
    // The rest of the check, once the installed version and apt's candidate
    // are known.
    void onCandidateKnown(const QString& installed, const QString& policy);
};

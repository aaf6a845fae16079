#pragma once

#include "smartcane/v_smart_cane_base.h"

#include <QString>

class QProcess;
class QTimer;
class VSmartCaneSettings;

// The smart cane's program: collects the cane's stored state from the
// assistant's files and its own settings at start, and applies every request
// of the Halvex to the cane by writing the assistant's files, touching its
// flag files, running its utilities or changing the settings.
class VStaffhost : public VSmartCaneBase
{
    Q_OBJECT
public:
    // The device number; the cane advertises as "smart-cane-" followed by it.
    static uint id;
    // Sets `id` from the serial-number file, 19999 without one.
    static void setSerialNum();

    VStaffhost(const QString& applicationName, const QBluetoothAddress& uartAdapter,
               const QBluetoothAddress& usbAdapter, const QString& logArchivePath);
    ~VStaffhost() override;

    // Asks the assistant's utilities for the installed and the available
    // software version; called once before start.
    void get_ver_upd_cur();
    void start(bool advertise) override;
    // Writes the mask and the names of the object classes it selects, for the
    // recognition to read.
    void listNum2File(quint64 mask);

signals:
    void exitAfterError();

public slots:
    // Refreshes what only the device knows: the Wi-Fi address, the battery
    // level the assistant reported, the free space.
    void changeTelemetry();
    void sendAlarm();
    // Handle the message in `filename`: a sound file is played, a command
    // re-reads what the assistant changed, any other text is shown.
    void changeBrailleText();
    void playAudioFile();
    // Judges the installation that has just ended by the version after it.
    void repo_finish();
    void sayText(QString text);
    // One message of a local client, handled whole before the next one.
    void handleLocalMessage(const QString& message);

protected:
    void processAlarmRequest() override;
    void processIdentificationRequest() override;
    bool processSetMinFreeSpaceRequest(uchar percent) override;
    bool otherPeripheralsAreKnown() override;
    void processBrailleDisplaySet(quint64 address, const QString& name) override;
    void processNewAudioModuleAddressReceived(const QBluetoothAddress& address) override;
    void processBrailleDisplayRemoved(quint64 address) override;
    void processSpeakerAdded(quint64 address, const QString& name) override;
    void processSpeakerRemoved(quint64 address) override;
    void processSetUserLanguageRequest(uchar language) override;
    void processSendLogsRequest(bool send) override;
    void processSetInstallUpdatesAutomaticallyRequested(bool automatically) override;
    bool processInstallUpdateRequested() override;
    void processLogsSent() override;
    void processHalvexConnected() override;
    void processHalvexDisconnected() override;
    void processGattError() override;

    bool processSetRangerFieldRequested(uchar rangerField) override;
    bool processSetDebugModeRequested(bool debugMode) override;
    bool processSetUseEmbeddedSpeakerRequested(bool use) override;
    bool processSetAudioVolumeRequested(uchar volume) override;
    void processNewRecognitionModuleAddressReceived(const QBluetoothAddress& address) override;
    bool processSetVoiceTypeRequested(uchar type) override;
    bool processSetSpeechSpeedRequested(ushort speed) override;
    bool processSetReadInstructionOnStartRequested(bool read) override;
    bool processClearAddedFacesRequested() override;
    void processNewImage(const QImage& image, const QString& name) override;
    void processNewButtonsFunctions(uchar buttonsFunctions, uint buttonIndex) override;
    void processRestorePreviousSoftwareVersion() override;
    bool processSetRecognizingObjects(qulonglong recognizingObjects) override;
    void processSetSosPhoneNumbers(const QStringList& phoneNumbers) override;
    void processSmsText(const QString& text) override;

    bool audioModuleKnown = false;
    bool recognitionModuleKnown = false;
    // Drives the refresh while a Halvex is connected.
    QTimer* telemetryTimer;
    // The battery level the installation and the restore are judged by: the
    // stored level from start on.
    uchar m_powerLevel = 0;
    quint32 lastIpAddress = 0;
    VSmartCaneSettings* settings;

private:
    // The faces the assistant knows: its voice files, less those of faces
    // still waiting to be named.
    uchar countFaces() const;

    QString curVer;
    QString upVer;
    QString upInfo;
    uchar upSt = 0;
    bool au_up = false;
    uchar volumes = 0;
    uchar ph_cn = 0;
    uchar tvc = 0;
    ushort vcs = 0;
    // The installer; it runs at most once at a time.
    QProcess* ping_P = nullptr;
    bool installerFailedToStart = false;
    // The last message of a local client.
    QString filename;
};

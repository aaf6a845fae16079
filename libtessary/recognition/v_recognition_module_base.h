/*
 * Declares the abstract layer between the general Halvex node and a concrete recognition device.
 * Requests arrive at the private slots and go on to the pure virtual process hooks, which a
 * subclass must supply before the node can be instantiated. The public setters serve the opposite
 * direction, for values that change on the device itself. The matching GATT side is
 * VRecognitionModuleBleAdapter, whose request signals carry the same argument types as the slots
 * here.
 */
#pragma once

#include "node/v_halvex_base.h"

// A forward declaration is enough because this header only returns a pointer to the adapter; code
// that calls its methods has to include the adapter's own header.
class VRecognitionModuleBleAdapter;

// The recognition module's node controller: builds the node with the
// module's fixed values, polls the Ethernet link, and turns the module's own
// requests of the Halvex into ten more hooks.
class VRecognitionModuleBase : public VHalvexBase
{
    Q_OBJECT
public:
    VRecognitionModuleBase(uint deviceNumber, const QString& applicationName, uint firstAudioValue,
                           const QString& audioDevice, uint secondAudioValue,
                           const std::chrono::milliseconds& hideTextTime,
                           const QString& clientXmppPassword, const QString& logArchivePath);

    void start(bool advertise) override;
    VRecognitionModuleBleAdapter* getBleAdapter() const;
    // Adjacent bool and QString arguments convert silently, so swapping two of them still
    // compiles; check call sites against this order. The parameter list differs from that of
    // VHalvexBase::registerInitialParameters, so this declaration hides the base method instead of
    // overriding it.
    void registerInitialParameters(uchar powerLevel, bool sendLogs, uchar minFreeSpacePercent,
                                   bool useExternalMicrophone, double fontsScale, bool useDemoMode,
                                   bool saveSound, quint64 brailleDisplayAddress,
                                   const QString& brailleDisplayName, ushort connectionsCount,
                                   bool pushToRecognize, bool installUpdatesAutomatically,
                                   uchar updateStatus, bool onlineChatEnabled,
                                   bool onlineChatCommentsEnabled, const QString& installedVersion,
                                   const QString& availableVersion, const QString& updateMessage,
                                   const QDateTime& lastLogsSendTime);
    void setUseExternalMicrophone(bool value);
    void setFontsScale(double value);
    void setConnectionsCount(ushort value);
    void setPushToRecognize(bool value);
    void setUseDemoMode(bool value);
    void setSaveSound(bool value);
    void setOnlineChatEnabled(bool value);
    void setOnlineChatCommentsEnabled(bool value);
    void sendText(const QString& text);

protected:
    // The bool hooks can report a refusal to their caller; the three void hooks further down
    // cannot.
    virtual bool processSetUseExternalMicrophoneRequested(bool value) = 0;
    virtual bool processSetPushToRecognizeRequested(bool value) = 0;
    virtual bool processSetFontsScaleRequested(double value) = 0;
    virtual bool processSetUseDemoModeRequested(bool value) = 0;
    virtual bool processSetSaveSoundRequested(bool value) = 0;
    virtual bool processSetEnableOnlineChatRequested(bool value) = 0;
    virtual bool processSetEnableOnlineChatCommentsRequested(bool value) = 0;
    virtual void processNewSmartCaneAddressReceived(const QBluetoothAddress& address) = 0;
    virtual void processUserTextReceived(const QString& text) = 0;
    virtual void processClearScreen() = 0;

    // Has no default initialiser, so it holds no usable pointer until the implementation assigns
    // it.
    QTimer* ethernetTimer;

private slots:
    void onSetUseExternalMicrophoneRequested(bool useExternalMicrophone);
    void onSetPushToRecognizeRequested(bool pushToRecognize);
    void onSetFontsScaleRequested(double newScale);
    void onSetUseDemoModeRequested(bool useDemoMode);
    void onSetSaveSoundRequested(bool saveSound);
    void onSetEnableOnlineChatRequested(bool enable);
    void onSetEnableOnlineChatCommentsRequested(bool enable);
    void onSmartCaneAddressGot(QBluetoothAddress address);
    void onUserTextReceived(QString text);
    void checkEthernetStatus();
    void onClearScreenReceived();
};

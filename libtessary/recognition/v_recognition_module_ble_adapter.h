#pragma once

#include "peripheral/v_halvex_peripheral.h"

// The recognition module's GATT service: the base layout unchanged, with the
// module's share of the telemetry and configuration records, the addresses
// of the other peripherals, and the control texts of the text stream.
class VRecognitionModuleBleAdapter : public VHalvexPeripheral
{
    Q_OBJECT
public:
    VRecognitionModuleBleAdapter(uint deviceId, const QString& clientXmppPassword, QObject* parent);

    void setInstallUpdatesAutomatically(bool value, bool notify) override;
    // The message is stored and sent marked as an update message.
    void setUpdateStatus(uchar status, const QString& installedVersion,
                         const QString& availableVersion, const QString& message,
                         bool notify) override;
    void parseConfigurationCharacteristic(const QByteArray& value) override;
    void appendTelemetry(QByteArray& telemetry) override;
    void parsePeripheralsAddresses(const QByteArray& value) override;

    void setCurrentUseExternalMicrophone(bool value, bool notify);
    void setCurrentPushToRecognize(bool value, bool notify);
    // The telemetry carries the scale in tenths, truncated, in one byte.
    void setCurrentFontsScale(double scale, bool notify);
    void setCurrentUseDemoMode(bool value, bool notify);
    void setCurrentSaveSound(bool value, bool notify);
    void setCurrentConnectionsCount(ushort value, bool notify);
    void setEthernetConnected(bool value, bool notify);
    void setOnlineChatEnabled(bool value, bool notify);
    void setOnlineChatCommentsEnabled(bool value, bool notify);

signals:
    void setUseExternalMicrophoneRequested(bool useExternalMicrophone);
    void setPushToRecognizeRequested(bool pushToRecognize);
    void setFontsScaleRequested(double newScale);
    void setUseDemoModeRequested(bool useDemoMode);
    void setSaveSoundRequested(bool saveSound);
    void setEnableOnlineChatRequested(bool enable);
    void setEnableOnlineChatCommentsRequested(bool enable);
    void smartCaneAddressGot(QBluetoothAddress address);
    void clearScreenReceived();

protected:
    bool installUpdatesAutomatically = false;
    uchar updateStatus = 0;
    bool currentUseExternalMicrophone = false;
    bool currentPushToRecognize = false;
    uchar currentFontsScaleTenths = 0;
    bool currentUseDemoMode = false;
    bool currentSaveSound = false;
    ushort currentConnectionsCount = 0;
    bool ethernetConnected = false;
    uchar onlineChatFlags = 0;
    QString clientXmppPassword;

private slots:
    void onHalvexSubscribedForText();

private:
    void setOnlineChatFlag(uchar flag, bool value, bool notify);
};

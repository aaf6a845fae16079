/*
 * Declares the abstract controller that stands between the cane's Bluetooth adapter and a concrete
 * cane program. Private slots take requests in the shape of the adapter's signals, and the pure
 * virtual process hooks have to be implemented before a class derived from this one can be
 * created. Images take a longer way: an id arrives at one slot, a network reply at another, and
 * the hook is declared for a ready QImage with its name. Values go in the other direction through
 * registerInitialParameters and the setters.
 */
#pragma once

#include "node/v_halvex_base.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <array>

class QAuthenticator;
class QImage;
class QNetworkAccessManager;
class QNetworkReply;
class VSmartCaneBleAdapter;

// The smart cane's node controller: builds the node with the cane's fixed
// values, turns the cane's own requests of the Halvex into fifteen more
// hooks, downloads the images the Halvex names, and sets the system clock.
class VSmartCaneBase : public VHalvexBase
{
    Q_OBJECT
public:
    // The image server's base URL and account come from the program's
    // settings; without a URL no image is downloaded.
    VSmartCaneBase(uint id, const QString& applicationName, uint firstAudioValue,
                   const QString& audioOutputDevice, uint secondAudioValue,
                   const QBluetoothAddress& uartAdapter, const QBluetoothAddress& usbAdapter,
                   const QString& logArchivePath, const QString& secondAudioDevice,
                   const QUrl& imageServerUrl, const QString& imageServerUser,
                   const QString& imageServerPassword);

    // The adapter type is only forward declared here, so a caller that uses the pointer has to
    // include the adapter's own header.
    VSmartCaneBleAdapter* getBleAdapter() const;
    // Many neighbouring parameters share a type or convert into each other silently, uchar and
    // bool among them, so two swapped arguments still compile.
    void registerInitialParameters(uchar powerLevel, bool sendLogs, uchar minFreeSpace,
                                   uchar rangerField, bool debugMode, uchar audioVolume,
                                   const QString& brailleDisplayName, quint64 brailleDisplayAddress,
                                   const QString& speakerName, quint64 speakerAddress,
                                   uchar voiceType, ushort speechSpeed, uchar addedFacesCount,
                                   bool installUpdatesAutomatically, uchar updateStatus,
                                   const QString& installedVersion, const QString& availableVersion,
                                   const QString& updateMessage, bool readInstructionOnStart,
                                   const std::array<uchar, 3>& buttonsFunctions,
                                   const QDateTime& lastLogsSendTime, bool useEmbeddedSpeaker,
                                   quint64 recognizingObjects, const QStringList& sosPhones,
                                   const QString& smsText);
    // A uchar holds 0 to 255; a caller's count of 256 would arrive here as 0.
    void setAddedFacesCount(uchar count);
    // The function comes first and the index second, and both are plain integers. The adapter
    // knows the indexes 0 to 2.
    void setButtonsFunctions(uchar function, uint index);
    // The volume was changed on the device itself.
    void setAudioVolumeApp(uchar volume);

protected:
    // The adapter raises this request for a non-zero byte only, since 0 in a configuration record
    // asks for nothing.
    virtual bool processSetRangerFieldRequested(uchar rangerField) = 0;
    virtual bool processSetDebugModeRequested(bool debugMode) = 0;
    virtual bool processSetUseEmbeddedSpeakerRequested(bool use) = 0;
    // The adapter has already taken one off the byte on the air, so 0 is a real volume here.
    virtual bool processSetAudioVolumeRequested(uchar volume) = 0;
    virtual void processNewRecognitionModuleAddressReceived(const QBluetoothAddress& address) = 0;
    virtual bool processSetVoiceTypeRequested(uchar type) = 0;
    virtual bool processSetSpeechSpeedRequested(ushort speed) = 0;
    virtual bool processSetReadInstructionOnStartRequested(bool read) = 0;
    virtual bool processClearAddedFacesRequested() = 0;
    virtual void processNewImage(const QImage& image, const QString& name) = 0;
    // From the adapter, indexes 0 and 1 come with a function from 1 to 15, index 2 with one from 1
    // to 255.
    virtual void processNewButtonsFunctions(uchar buttonsFunctions, uint buttonIndex) = 0;
    virtual void processRestorePreviousSoftwareVersion() = 0;
    virtual bool processSetRecognizingObjects(qulonglong recognizingObjects) = 0;
    // The adapter passes on at most three numbers, and an empty list when all slots of the record
    // are empty.
    virtual void processSetSosPhoneNumbers(const QStringList& phoneNumbers) = 0;
    virtual void processSmsText(const QString& text) = 0;

    QNetworkAccessManager* imageManager;

private slots:
    void onSetRangerFieldRequested(uchar rangerField);
    void onSetDebugModeRequested(bool debugMode);
    void onSetUseEmbeddedSpeakerRequested(bool use);
    void onSetAudioVolumeRequested(uchar volume);
    void onRecognitionModuleAddressGot(QBluetoothAddress address);
    void onSetVoiceTypeRequested(uchar type);
    void onSetSpeechSpeedRequested(ushort speed);
    void onSetReadInstructionOnStartRequested(bool read);
    void onClearAddedFacesRequested();
    void onNewImageIdGot(QUuid id);
    void onImageRequestFinished(QNetworkReply* reply);
    // Qt reads the credentials as soon as the signal returns, so they have to be filled in during
    // this call; a queued connection would be too late.
    void onAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void onSetButtonsFunctionsRequested(uchar buttonsFunctions, uint buttonIndex);
    void onRestorePreviousSoftwareVersionRequested();
    void onSetRecognizingObjectsRequested(qulonglong recognizingObjects);
    void onSetSosPhoneNumbersRequested(QStringList phoneNumbers);
    void onSetNewSystemTimeRequested(qulonglong newTimestamp);
    void onSmsTextReceived(QString text);

private:
    QUrl imageServerUrl;
    QString imageServerUser;
    QString imageServerPassword;
};

#include "smartcane/v_smart_cane_base.h"

#include "platform/v_device_path.h"
#include "platform/v_timed_run.h"
#include "records/v_log_text.h"
#include "smartcane/v_smart_cane_ble_adapter.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>

namespace
{
constexpr uchar MAX_AUDIO_VOLUME = 100;
const QString SET_TIME_SCRIPT = QStringLiteral("/usr/local/bin/set_time.sh");
// A face needs no more: the whole answer for one image, its size and the
// pixels it may decode to.
constexpr std::chrono::seconds IMAGE_REQUEST_LIMIT(30);
constexpr qint64 MAX_IMAGE_BYTES = 8 * 1024 * 1024;
constexpr qint64 MAX_IMAGE_PIXELS = 16 * 1024 * 1024;
// Why the node ended a request itself, on the reply.
const char* const ENDED_BECAUSE = "endedBecause";

void endImageRequest(QNetworkReply* reply, const QString& reason)
{
    if (!reply->property(ENDED_BECAUSE).isValid())
        reply->setProperty(ENDED_BECAUSE, reason);
    reply->abort();
}

// Setting the clock is quick; a script that hangs must not hold the node.
constexpr std::chrono::seconds SET_TIME_LIMIT(10);
const QString OBJECTS_FRAME = QString(58, QLatin1Char('*'));
// The object classes that the recognition names, by bit of the mask.
const char* const OBJECT_NAMES[] = {
    "BUS:",
    "CAR:",
    "ORANGE:",
    "BANANA:",
    "GLASS:",
    "BOTTLE:",
    "VASE:",
    "BICYCLE:",
    "FORK:",
    "SOFA:",
    "UMBRELLA:",
    "TOOTHBRUSH:",
    "KEYBOARD:",
    "BOOK:",
    "CAT:",
    "BED:",
    "CUP:",
    "SPOON:",
    "MICROWAVE_OVEN:",
    "MOBILE_PHONE:",
    "MONITOR:",
    "CARROT:",
    "COMPUTER_MOUSE:",
    "SOFT_TOY:",
    "BALL:",
    "KNIFE:",
    "SCISSORS:",
    "LAPTOP:",
    "OVEN:",
    "REMOTE:",
    "SINK:",
    "BACKPACK:",
    "TRAFFIC_LIGHT:",
    "BENCH:",
    "DOG:",
    "TABLE:",
    "CHAIR:",
    "BAG:",
    "SANDWICH:",
    "PLATE:",
    "TOILET_HAIR:",
    "DRYER:",
    "REFRIGERATOR:",
    "FLOWER:",
    "CLOCK:",
    "MAN:",
    "SUITCASE:",
    "APPLE:",
};
} // namespace

// The adapter is created here and handed to the base, which keeps it as its peripheral.
// getBleAdapter depends on that concrete type, so another peripheral class cannot be passed
// without changing the cast as well.
VSmartCaneBase::VSmartCaneBase(uint id, const QString& applicationName, uint firstAudioValue,
                               const QString& audioOutputDevice, uint secondAudioValue,
                               const QBluetoothAddress& uartAdapter,
                               const QBluetoothAddress& usbAdapter, const QString& logArchivePath,
                               const QString& secondAudioDevice, const QUrl& imageServerUrl,
                               const QString& imageServerUser, const QString& imageServerPassword)
    : VHalvexBase(new VSmartCaneBleAdapter(id, nullptr), id, applicationName, firstAudioValue,
                  audioOutputDevice, secondAudioValue, std::chrono::milliseconds(3600000), false,
                  false, uartAdapter, usbAdapter, logArchivePath, secondAudioDevice)
    , imageManager(new QNetworkAccessManager(this))
    // The account is the user and password settings alone: user info in the
    // URL would travel into Qt's error texts, and so into the log.
    , imageServerUrl(imageServerUrl.adjusted(QUrl::RemoveUserInfo))
    , imageServerUser(imageServerUser)
    , imageServerPassword(imageServerPassword)
{
    using A = VSmartCaneBleAdapter;
    using B = VSmartCaneBase;
    // Usable this early because the base constructor has already run and received the adapter.
    A* adapter = getBleAdapter();
    connect(adapter, &A::setRangerFieldRequested, this, &B::onSetRangerFieldRequested);
    connect(adapter, &A::setDebugModeRequested, this, &B::onSetDebugModeRequested);
    connect(adapter, &A::setUseEmbeddedSpeakerRequested, this,
            &B::onSetUseEmbeddedSpeakerRequested);
    connect(adapter, &A::setAudioVolumeRequested, this, &B::onSetAudioVolumeRequested);
    connect(adapter, &A::recognitionModuleAddressGot, this, &B::onRecognitionModuleAddressGot);
    connect(adapter, &A::setVoiceTypeRequested, this, &B::onSetVoiceTypeRequested);
    connect(adapter, &A::setSpeechSpeedRequested, this, &B::onSetSpeechSpeedRequested);
    connect(adapter, &A::setReadInstructionOnStartRequested, this,
            &B::onSetReadInstructionOnStartRequested);
    connect(adapter, &A::clearAddedFacesRequested, this, &B::onClearAddedFacesRequested);
    connect(adapter, &A::newImageIdGot, this, &B::onNewImageIdGot);
    connect(adapter, &A::setButtonsFunctionsRequested, this, &B::onSetButtonsFunctionsRequested);
    connect(adapter, &A::restorePreviousSoftwareVersionRequested, this,
            &B::onRestorePreviousSoftwareVersionRequested);
    connect(adapter, &A::setRecognizingObjectsRequested, this,
            &B::onSetRecognizingObjectsRequested);
    connect(adapter, &A::sosPhoneNumbersGot, this, &B::onSetSosPhoneNumbersRequested);
    connect(adapter, &A::newTimestampGot, this, &B::onSetNewSystemTimeRequested);
    connect(adapter, &A::userTextReceived, this, &B::onSmsTextReceived);
    // The manager emits this for every request it makes, so onNewImageIdGot needs no connection
    // per reply.
    connect(imageManager, &QNetworkAccessManager::finished, this, &B::onImageRequestFinished);
    // Must stay a direct connection: Qt reads the credentials from the authenticator as soon as
    // the signal returns, which is too early for a queued slot.
    connect(imageManager, &QNetworkAccessManager::authenticationRequired, this,
            &B::onAuthenticationRequired);
}

VSmartCaneBleAdapter* VSmartCaneBase::getBleAdapter() const
{
    // The cast is unchecked and holds because the constructor always passes a VSmartCaneBleAdapter
    // to the base.
    return static_cast<VSmartCaneBleAdapter*>(peripheral);
}

void VSmartCaneBase::registerInitialParameters(
    uchar powerLevel, bool sendLogs, uchar minFreeSpace, uchar rangerField, bool debugMode,
    uchar audioVolume, const QString& brailleDisplayName, quint64 brailleDisplayAddress,
    const QString& speakerName, quint64 speakerAddress, uchar voiceType, ushort speechSpeed,
    uchar addedFacesCount, bool installUpdatesAutomatically, uchar updateStatus,
    const QString& installedVersion, const QString& availableVersion, const QString& updateMessage,
    bool readInstructionOnStart, const std::array<uchar, 3>& buttonsFunctions,
    const QDateTime& lastLogsSendTime, bool useEmbeddedSpeaker, quint64 recognizingObjects,
    const QStringList& sosPhones, const QString& smsText)
{
    VHalvexBase::registerInitialParameters(brailleDisplayName, brailleDisplayAddress, speakerName,
                                           speakerAddress, installUpdatesAutomatically,
                                           updateStatus, installedVersion, availableVersion,
                                           updateMessage, sendLogs, lastLogsSendTime);
    VSmartCaneBleAdapter* adapter = getBleAdapter();
    // The setters from here on get notify as false, so that filling in the start-up state does not
    // announce each value separately.
    adapter->setPowerLevel(powerLevel, false);
    adapter->setMinFreeSpace(minFreeSpace, false);
    adapter->setCurrentRangerField(rangerField, false);
    adapter->setDebugMode(debugMode, false);
    adapter->setCurrentVoiceType(voiceType, false);
    adapter->setCurrentSpeechSpeed(speechSpeed, false);
    adapter->setAddedFacesCount(addedFacesCount, false);
    adapter->setReadInstructionOnStart(readInstructionOnStart, false);
    // The array position is the button index, so the three entries go to indices 0, 1 and 2.
    for (uint i = 0; i < buttonsFunctions.size(); ++i)
        adapter->setButtonsFunctions(buttonsFunctions[i], i, false);
    adapter->setUseEmbeddedSpeaker(useEmbeddedSpeaker, false);
    // The one setter in this method called with notify true. It comes after the silent ones so
    // that its notification finds their values in place; moved further up, it would announce a
    // half-filled state. The three calls after it take no notify argument.
    adapter->setCurrentAudioVolume(audioVolume, true);
    adapter->setRecognizingObjects(recognizingObjects);
    adapter->setSosPhones(sosPhones);
    adapter->setSmsText(smsText);
}

void VSmartCaneBase::setAddedFacesCount(uchar count)
{
    getBleAdapter()->setAddedFacesCount(count, true);
}

void VSmartCaneBase::setButtonsFunctions(uchar function, uint index)
{
    getBleAdapter()->setButtonsFunctions(function, index, true);
}

// For a volume that changed on the device itself: it updates the adapter without asking
// processSetAudioVolumeRequested, which is consulted only for requests from the central.
void VSmartCaneBase::setAudioVolumeApp(uchar volume)
{
    getBleAdapter()->setCurrentAudioVolume(volume, true);
    qDebug().noquote() << "Set audio volume: " + QString::number(volume);
}

void VSmartCaneBase::onSetRangerFieldRequested(uchar rangerField)
{
    qDebug().noquote() << "Set rangerField: " + QString::number(rangerField);
    // The hook decides. The adapter is updated only when it returns true, so after a refusal the
    // adapter keeps the previous value. The other slots that test a hook's result follow the same
    // rule.
    if (processSetRangerFieldRequested(rangerField))
        getBleAdapter()->setCurrentRangerField(rangerField, true);
}

void VSmartCaneBase::onSetDebugModeRequested(bool debugMode)
{
    qDebug().noquote() << "Set debug mode: " + VLogText::boolean(debugMode);
    if (processSetDebugModeRequested(debugMode))
        getBleAdapter()->setDebugMode(debugMode, true);
}

void VSmartCaneBase::onSetUseEmbeddedSpeakerRequested(bool use)
{
    qDebug().noquote() << "Use embedded speaker: " + VLogText::boolean(use);
    if (processSetUseEmbeddedSpeakerRequested(use))
        getBleAdapter()->setUseEmbeddedSpeaker(use, true);
}

void VSmartCaneBase::onSetAudioVolumeRequested(uchar volume)
{
    qDebug().noquote() << "Set audio volume: " + QString::number(volume);
    // The cane plays no louder than its highest volume: the Halvex is shown
    // the volume in use, not the one it asked for.
    if (processSetAudioVolumeRequested(volume))
        getBleAdapter()->setCurrentAudioVolume(std::min(volume, MAX_AUDIO_VOLUME), true);
}

void VSmartCaneBase::onRecognitionModuleAddressGot(QBluetoothAddress address)
{
    qDebug().noquote() << "Recognition module mac address received: " + address.toString();
    processNewRecognitionModuleAddressReceived(address);
}

void VSmartCaneBase::onSetVoiceTypeRequested(uchar type)
{
    // Checked before the hook, so implementations only ever see 1 or 2 from this slot. A request
    // for 0 or 3 is logged and dropped, and the adapter keeps its current type.
    if (type != 1 && type != 2) {
        qDebug().noquote() << "Unknown voice type: " + QString::number(type);
        return;
    }
    qDebug().noquote() << "Set voice type: " + QString::number(type);
    if (processSetVoiceTypeRequested(type))
        getBleAdapter()->setCurrentVoiceType(type, true);
}

void VSmartCaneBase::onSetSpeechSpeedRequested(ushort speed)
{
    qDebug().noquote() << "Set speech speed: " + QString::number(speed);
    if (processSetSpeechSpeedRequested(speed))
        getBleAdapter()->setCurrentSpeechSpeed(speed, true);
}

void VSmartCaneBase::onSetReadInstructionOnStartRequested(bool read)
{
    qDebug().noquote() << "Set read instruction on start: " + VLogText::boolean(read);
    if (processSetReadInstructionOnStartRequested(read))
        getBleAdapter()->setReadInstructionOnStart(read, true);
}

void VSmartCaneBase::onClearAddedFacesRequested()
{
    qDebug() << "Clear added faces";
    // The count drops to zero only after the hook confirms the clearing, so a failed attempt does
    // not report an empty set.
    if (processClearAddedFacesRequested())
        getBleAdapter()->setAddedFacesCount(0, true);
}

void VSmartCaneBase::onNewImageIdGot(QUuid id)
{
    qDebug().noquote() << "New image id got: " + id.toString();
    if (imageServerUrl.isEmpty()) {
        qDebug().noquote() << "No image server is set: image " + id.toString() +
                                  " is not downloaded";
        return;
    }
    const QUrl url(imageServerUrl.toString(QUrl::FullyEncoded) + QStringLiteral("/photos?id=") +
                   id.toString(QUuid::WithoutBraces));
    QNetworkReply* reply = imageManager->get(QNetworkRequest(url));
    // A server that never answers, or trickles, would hold one of the few
    // connections to it for ever, and every later download behind it.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        endImageRequest(reply, QStringLiteral("no complete answer within ") +
                                   QString::number(IMAGE_REQUEST_LIMIT.count()) +
                                   QStringLiteral(" s"));
    });
    deadline->start(IMAGE_REQUEST_LIMIT);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > MAX_IMAGE_BYTES || total > MAX_IMAGE_BYTES)
            endImageRequest(reply, QStringLiteral("the image is larger than ") +
                                       QString::number(MAX_IMAGE_BYTES) + QStringLiteral(" bytes"));
    });
}

void VSmartCaneBase::onImageRequestFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    const QString endedBecause = reply->property(ENDED_BECAUSE).toString();
    if (!endedBecause.isEmpty() || reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << "HTTP error: " +
                                  (endedBecause.isEmpty() ? reply->errorString() : endedBecause);
        return;
    }
    QByteArray body = reply->readAll();
    QBuffer bodyBuffer(&body);
    QImageReader reader(&bodyBuffer);
    // Decoding allocates what the header claims: the claim is checked first.
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > MAX_IMAGE_PIXELS) {
        qDebug().noquote() << "Image of " + QString::number(size.width()) + "x" +
                                  QString::number(size.height()) + " pixels is larger than " +
                                  QString::number(MAX_IMAGE_PIXELS / (1024 * 1024)) +
                                  " megapixels: not loaded";
        return;
    }
    const QImage image = size.isValid() ? reader.read() : QImage();
    if (image.isNull()) {
        qDebug() << "Failed to load image from HTTP response";
        return;
    }
    QByteArray name = QByteArray::fromPercentEncoding(reply->rawHeader("name"));
    const int end = name.indexOf('\0');
    if (end >= 0)
        name.truncate(end);
    if (name.isEmpty()) {
        qDebug() << "Failed to get name from HTTP response";
        return;
    }
    processNewImage(image, QString::fromUtf8(name));
    VSmartCaneBleAdapter* adapter = getBleAdapter();
    adapter->setAddedFacesCount(adapter->currentAddedFacesCount(), true);
}

// A refused account is not offered twice: Qt ends the request when it is
// asked again and the answer repeats the credentials that failed.
void VSmartCaneBase::onAuthenticationRequired(QNetworkReply*, QAuthenticator* authenticator)
{
    qDebug() << "HTTP authentication required";
    // Filling in the authenticator is the whole answer; Qt then repeats the request with these
    // credentials.
    authenticator->setUser(imageServerUser);
    authenticator->setPassword(imageServerPassword);
}

void VSmartCaneBase::onSetButtonsFunctionsRequested(uchar buttonsFunctions, uint buttonIndex)
{
    qDebug().noquote() << "set buttons function: " + QString::number(buttonsFunctions) +
                              " for index: " + QString::number(buttonIndex);
    // This hook returns nothing and so cannot refuse: the adapter is updated in every case, after
    // the hook has run.
    processNewButtonsFunctions(buttonsFunctions, buttonIndex);
    getBleAdapter()->setButtonsFunctions(buttonsFunctions, buttonIndex, true);
}

void VSmartCaneBase::onRestorePreviousSoftwareVersionRequested()
{
    qDebug() << "restore previous software version";
    processRestorePreviousSoftwareVersion();
}

void VSmartCaneBase::onSetRecognizingObjectsRequested(qulonglong recognizingObjects)
{
    qDebug().noquote() << "set recognizing objects: " + QString::number(recognizingObjects);
    qDebug().noquote() << OBJECTS_FRAME;
    // The bound comes from the table, so a name appended there is logged without a change here.
    // Order matters, because the position is the bit number: a mask of 5 has bits 0 and 2 set and
    // logs BUS and ORANGE as enabled and the rest as disabled.
    for (int bit = 0; bit < int(std::size(OBJECT_NAMES)); ++bit) {
        // The constant must be 64 bits wide because the table runs past bit 31, where shifting a
        // plain int would be undefined.
        const bool enabled = recognizingObjects & (Q_UINT64_C(1) << bit);
        qDebug().noquote() << QString::fromLatin1(OBJECT_NAMES[bit]) +
                                  (enabled ? QStringLiteral(" enabled")
                                           : QStringLiteral(" disabled"));
    }
    qDebug().noquote() << OBJECTS_FRAME;
    // The whole mask is passed on, including bits above the table that the log does not list.
    if (processSetRecognizingObjects(recognizingObjects))
        getBleAdapter()->setRecognizingObjects(recognizingObjects);
}

void VSmartCaneBase::onSetSosPhoneNumbersRequested(QStringList phoneNumbers)
{
    qDebug().nospace() << "SOS phone numbers: " << phoneNumbers;
    processSetSosPhoneNumbers(phoneNumbers);
}

void VSmartCaneBase::onSetNewSystemTimeRequested(qulonglong newTimestamp)
{
    qDebug().noquote() << "Set new system timestamp: " + QString::number(newTimestamp);
    VTimedRun::execute(VDevicePath::resolve(SET_TIME_SCRIPT), {QString::number(newTimestamp)},
                       SET_TIME_LIMIT);
}

void VSmartCaneBase::onSmsTextReceived(QString text)
{
    qDebug().nospace() << "SMS text: " << text;
    // The adapter gets the text before the hook runs, so code in processSmsText that looks at the
    // adapter finds the new text there.
    getBleAdapter()->setSmsText(text);
    processSmsText(text);
}

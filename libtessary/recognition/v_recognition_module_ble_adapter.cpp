/*
 * Translates between the recognition module's state and the byte records exchanged over Bluetooth
 * LE. Setters store values in members, and appendTelemetry later copies those members into the
 * telemetry record. In the other direction, parseConfigurationCharacteristic lets the base read
 * the record first, then emits request signals for the module's own fields without storing their
 * values. A requested change therefore shows in these telemetry fields only once the matching
 * setter has been called. The client password takes a separate path, as a prefixed text sent when
 * a central subscribes to the text stream.
 */
#include "recognition/v_recognition_module_ble_adapter.h"

#include <QtEndian>
#include <cmath>

namespace
{
// Control texts on the text stream begin with two backslashes; the letter
// after them tells the central what follows.
const QString PASSWORD_TEXT_PREFIX = QStringLiteral("\\\\p");
const QString UPDATE_MESSAGE_PREFIX = QStringLiteral("\\\\v");

// These two bits share one telemetry byte, and the next two share another, so the value 0x01 can
// appear in both groups without a clash.
constexpr uchar ONLINE_CHAT_ENABLED = 0x01;
constexpr uchar ONLINE_CHAT_COMMENTS_ENABLED = 0x02;
constexpr uchar DEMO_MODE_BIT = 0x01;
constexpr uchar SAVE_SOUND_BIT = 0x02;

// Truncated toward zero and kept to its low 8 bits. The modulo on the double
// keeps this defined where the product fits no integer type (huge, infinite
// or not a number).
uchar fontsScaleTenths(double scale)
{
    const double tenths = std::trunc(scale * 10.0);
    // Written as a negated comparison so that not-a-number, which fails every comparison, also
    // ends here along with zero and negative scales. Infinity passes the first test and is caught
    // by the second.
    if (!(tenths > 0.0) || !std::isfinite(tenths))
        return 0;
    // A scale of 1.29 gives 12.9, truncated to 12. A scale of 30.0 gives 300, which wraps to 44.
    return uchar(std::fmod(tenths, 256.0));
}
} // namespace

VRecognitionModuleBleAdapter::VRecognitionModuleBleAdapter(uint deviceId,
                                                           const QString& clientXmppPassword,
                                                           QObject* parent)
    : VHalvexPeripheral(QStringLiteral("speech-module-%1").arg(deviceId),
                        QBluetoothUuid(quint16(0x182A)), parent)
    , clientXmppPassword(clientXmppPassword)
{
    // The password waits for this signal because a text sent from the constructor would have no
    // subscriber yet.
    connect(this, &VHalvexPeripheral::halvexSubscribedForText, this,
            &VRecognitionModuleBleAdapter::onHalvexSubscribedForText);
}

void VRecognitionModuleBleAdapter::setInstallUpdatesAutomatically(bool value, bool notify)
{
    // Emits whenever notify is set, even if the value is unchanged. With notify false the new
    // value simply waits in the member for the next record that is built.
    installUpdatesAutomatically = value;
    if (notify)
        emit telemetryChanged();
}

void VRecognitionModuleBleAdapter::setUpdateStatus(uchar status, const QString& installedVersion,
                                                   const QString& availableVersion,
                                                   const QString& message, bool notify)
{
    // Stored before the base call, so a telemetry record built during that call already carries
    // the new status. The prefix is added even to an empty message.
    updateStatus = status;
    VHalvexPeripheral::setUpdateStatus(status, installedVersion, availableVersion,
                                       UPDATE_MESSAGE_PREFIX + message, notify);
}

void VRecognitionModuleBleAdapter::parseConfigurationCharacteristic(const QByteArray& value)
{
    // The base handles its own share of the record first; the code below adds only the fields of
    // this module.
    VHalvexPeripheral::parseConfigurationCharacteristic(value);

    using A = VRecognitionModuleBleAdapter;
    // A byte beyond the end of the record counts as 0: this is also what makes
    // a record of 10 bytes carry a one-byte font scale.
    const auto byteAt = [&value](int offset) { return configurationByte(value, offset); };
    // Binds the record to one offset and one signal. Signals inherited from the base fit too,
    // since a pointer to a base member converts to a pointer to a member of A.
    const auto threeState = [this, &value](int offset, void (A::*request)(bool)) {
        requestThreeState(value, offset, request);
    };

    if (byteAt(4))
        emit installUpdateRequested();
    threeState(5, &A::setInstallUpdatesAutomaticallyRequested);
    threeState(6, &A::setUseExternalMicrophoneRequested);
    threeState(7, &A::setPushToRecognizeRequested);
    // The scale is a little-endian 16-bit count of hundredths. Bytes 44 and 1 give 44 + 256 = 300,
    // hence 3.0; byte 150 with no byte after it gives 1.5.
    const uint fontsScaleHundredths = byteAt(9) | (uint(byteAt(10)) << 8);
    // Zero means that no scale was requested, so a record too short to hold the field leaves the
    // scale alone.
    if (fontsScaleHundredths != 0)
        emit setFontsScaleRequested(fontsScaleHundredths / 100.0);
    threeState(11, &A::setUseDemoModeRequested);
    if (byteAt(12))
        emit clearScreenReceived();
    threeState(13, &A::setEnableOnlineChatRequested);
    threeState(14, &A::setEnableOnlineChatCommentsRequested);
    threeState(15, &A::setSendingLogsRequested);
    threeState(16, &A::setSaveSoundRequested);
}

void VRecognitionModuleBleAdapter::appendTelemetry(QByteArray& telemetry)
{
    // Must come first: the writes below use fixed offsets up to 19, so the record needs at least
    // 20 bytes by then.
    padTelemetry(telemetry);
    telemetry[9] = char(installUpdatesAutomatically);
    telemetry[10] = char(updateStatus);
    telemetry[11] = char(currentUseExternalMicrophone);
    telemetry[12] = char(currentPushToRecognize);
    telemetry[14] = char(currentFontsScaleTenths);
    telemetry[15] = char(onlineChatFlags);
    telemetry[16] =
        char((currentUseDemoMode ? DEMO_MODE_BIT : 0) | (currentSaveSound ? SAVE_SOUND_BIT : 0));
    // Takes bytes 17 and 18, low byte first: 300 connections are stored as 0x2C, 0x01.
    qToLittleEndian(quint16(currentConnectionsCount), telemetry.data() + 17);
    telemetry[19] = char(ethernetConnected);
}

void VRecognitionModuleBleAdapter::parsePeripheralsAddresses(const QByteArray& value)
{
    publishPeripheralsAddresses(value, &VRecognitionModuleBleAdapter::smartCaneAddressGot);
}

void VRecognitionModuleBleAdapter::setCurrentUseExternalMicrophone(bool value, bool notify)
{
    setTelemetryField(currentUseExternalMicrophone, value, notify);
}

void VRecognitionModuleBleAdapter::setCurrentPushToRecognize(bool value, bool notify)
{
    setTelemetryField(currentPushToRecognize, value, notify);
}

void VRecognitionModuleBleAdapter::setCurrentFontsScale(double scale, bool notify)
{
    // Only the tenths are kept, so 1.21 and 1.29 both become 12 and the exact scale cannot be read
    // back from here.
    setTelemetryField(currentFontsScaleTenths, fontsScaleTenths(scale), notify);
}

void VRecognitionModuleBleAdapter::setCurrentUseDemoMode(bool value, bool notify)
{
    setTelemetryField(currentUseDemoMode, value, notify);
}

void VRecognitionModuleBleAdapter::setCurrentSaveSound(bool value, bool notify)
{
    setTelemetryField(currentSaveSound, value, notify);
}

void VRecognitionModuleBleAdapter::setCurrentConnectionsCount(ushort value, bool notify)
{
    setTelemetryField(currentConnectionsCount, value, notify);
}

void VRecognitionModuleBleAdapter::setEthernetConnected(bool value, bool notify)
{
    setTelemetryField(ethernetConnected, value, notify);
}

void VRecognitionModuleBleAdapter::setOnlineChatEnabled(bool value, bool notify)
{
    setOnlineChatFlag(ONLINE_CHAT_ENABLED, value, notify);
}

void VRecognitionModuleBleAdapter::setOnlineChatCommentsEnabled(bool value, bool notify)
{
    setOnlineChatFlag(ONLINE_CHAT_COMMENTS_ENABLED, value, notify);
}

void VRecognitionModuleBleAdapter::setOnlineChatFlag(uchar flag, bool value, bool notify)
{
    // Changes one bit and keeps the other: with flags 0x01, enabling comments gives 0x03, and then
    // disabling the chat leaves 0x02.
    const uchar flags = value ? uchar(onlineChatFlags | flag) : uchar(onlineChatFlags & ~flag);
    setTelemetryField(onlineChatFlags, flags, notify);
}

void VRecognitionModuleBleAdapter::onHalvexSubscribedForText()
{
    // The password goes nowhere but onto the text stream, and the base never
    // logs the content of a phrase.
    sendText(PASSWORD_TEXT_PREFIX + clientXmppPassword);
}

/*
 * Maps typed getters and setters onto the string keys of QSettings. Most of the care lies in
 * reading: a value that is absent or cannot be converted has to become something the callers can
 * handle, such as 0, an empty text, an invalid date or a default. No value is cached in the class,
 * so separate instances work on the same stored data.
 */
#include "v_smart_cane_settings.h"

#include <QBluetoothAddress>

namespace
{
// The key texts are the storage format: after a change of one, the value stored under the old text
// is no longer found.
const QString BRAILLE_DISPLAY_MAC_ADDRESS_KEY = QStringLiteral("brailleDisplayMacAddress");
const QString BRAILLE_DISPLAY_NAME_KEY = QStringLiteral("brailleDisplayName");
const QString SPEAKER_MAC_ADDRESS_KEY = QStringLiteral("speakerMacAddress");
const QString SPEAKER_NAME_KEY = QStringLiteral("speakerName");
const QString SEND_LOGS_KEY = QStringLiteral("sendLogs");
const QString LAST_SEND_LOG_TIME_KEY = QStringLiteral("lastSendLogTime");
const QString LANGUAGE_KEY = QStringLiteral("language");
const QString SOS_PHONE_NUMBER_KEY = QStringLiteral("sosPhoneNumber");
const QString SMS_TEXT_KEY = QStringLiteral("smsText");
const QString COMMAND_SERVER_PORT_KEY = QStringLiteral("commandServerPort");
constexpr quint16 DEFAULT_COMMAND_SERVER_PORT = 9090;
const QString IMAGE_SERVER_URL_KEY = QStringLiteral("imageServerUrl");
const QString IMAGE_SERVER_USER_KEY = QStringLiteral("imageServerUser");
const QString IMAGE_SERVER_PASSWORD_KEY = QStringLiteral("imageServerPassword");
const QString LOG_SERVER_URL_KEY = QStringLiteral("logServerUrl");
const QString LOG_SERVER_USER_NAME_KEY = QStringLiteral("logServerUserName");
const QString LOG_SERVER_PASSWORD_KEY = QStringLiteral("logServerPassword");

constexpr uint DEFAULT_LANGUAGE = 1;
} // namespace

// The words beginning with # are handed out as they stand; nothing in this class replaces them.
const QString VSmartCaneSettings::DEFAULT_SMS_TEXT =
    QStringLiteral("Нужна помощь!#coordinates.zendal #serial");

VSmartCaneSettings::VSmartCaneSettings(QObject* parent) : QSettings(parent) {}

qulonglong VSmartCaneSettings::brailleDisplayMacAddress() const
{
    // The flag tells a failed conversion apart, so text that is not a number gives 0, the same as
    // no display.
    bool converted = false;
    const qulonglong address = value(BRAILLE_DISPLAY_MAC_ADDRESS_KEY).toULongLong(&converted);
    return converted ? address : 0;
}

void VSmartCaneSettings::setBrailleDisplayMacAddress(qulonglong address)
{
    // Stored as a plain number, unlike the speaker's address, which is stored as text.
    setValue(BRAILLE_DISPLAY_MAC_ADDRESS_KEY, address);
}

QString VSmartCaneSettings::brailleDisplayName() const
{
    return value(BRAILLE_DISPLAY_NAME_KEY).toString();
}

void VSmartCaneSettings::setBrailleDisplayName(const QString& name)
{
    setValue(BRAILLE_DISPLAY_NAME_KEY, name);
}

qulonglong VSmartCaneSettings::speakerMacAddress() const
{
    // QBluetoothAddress reads text that is not an address as the null address.
    return QBluetoothAddress(value(SPEAKER_MAC_ADDRESS_KEY).toString()).toUInt64();
}

void VSmartCaneSettings::setSpeakerMacAddress(qulonglong address)
{
    // Address 1 is stored as 00:00:00:00:00:01. For 0 an empty text is stored, which the getter
    // turns back into 0.
    setValue(SPEAKER_MAC_ADDRESS_KEY,
             address == 0 ? QString() : QBluetoothAddress(address).toString());
}

QString VSmartCaneSettings::speakerName() const
{
    return value(SPEAKER_NAME_KEY).toString();
}

void VSmartCaneSettings::setSpeakerName(const QString& name)
{
    setValue(SPEAKER_NAME_KEY, name);
}

bool VSmartCaneSettings::sendLogs() const
{
    return value(SEND_LOGS_KEY, false).toBool();
}

void VSmartCaneSettings::setSendLogs(bool send)
{
    setValue(SEND_LOGS_KEY, send);
}

QDateTime VSmartCaneSettings::lastSendLogTime() const
{
    // An absent key gives an invalid QDateTime.
    return value(LAST_SEND_LOG_TIME_KEY).toDateTime();
}

void VSmartCaneSettings::setLogsJustSent()
{
    setValue(LAST_SEND_LOG_TIME_KEY, QDateTime::currentDateTime());
}

uchar VSmartCaneSettings::language() const
{
    // The default applies when the key is absent. Text that is not a number gives 0, and the cast
    // keeps the low byte.
    return static_cast<uchar>(value(LANGUAGE_KEY, DEFAULT_LANGUAGE).toUInt());
}

void VSmartCaneSettings::setLanguage(uchar language)
{
    setValue(LANGUAGE_KEY, uint(language));
}

QString VSmartCaneSettings::sosPhoneNumber() const
{
    return value(SOS_PHONE_NUMBER_KEY).toString();
}

QString VSmartCaneSettings::smsText() const
{
    // The default stands in for an absent key; a text stored as empty stays empty.
    return value(SMS_TEXT_KEY, DEFAULT_SMS_TEXT).toString();
}

QUrl VSmartCaneSettings::imageServerUrl() const
{
    // An absent key gives an empty text and so an empty URL, which callers can test for.
    return QUrl(value(IMAGE_SERVER_URL_KEY).toString());
}

QString VSmartCaneSettings::imageServerUser() const
{
    return value(IMAGE_SERVER_USER_KEY).toString();
}

QString VSmartCaneSettings::imageServerPassword() const
{
    return value(IMAGE_SERVER_PASSWORD_KEY).toString();
}

QUrl VSmartCaneSettings::logServerUrl() const
{
    return QUrl(value(LOG_SERVER_URL_KEY).toString());
}

QString VSmartCaneSettings::logServerUserName() const
{
    return value(LOG_SERVER_USER_NAME_KEY).toString();
}

QString VSmartCaneSettings::logServerPassword() const
{
    return value(LOG_SERVER_PASSWORD_KEY).toString();
}

quint16 VSmartCaneSettings::commandServerPort() const
{
    // A stored 8080 is used as it is; an absent key, "abc", 0 or 65536 leads to 9090. The range is
    // checked before the cast, which would otherwise turn 65536 into 0.
    bool valid = false;
    const uint port = value(COMMAND_SERVER_PORT_KEY).toUInt(&valid);
    return valid && port > 0 && port <= 65535 ? quint16(port) : DEFAULT_COMMAND_SERVER_PORT;
}

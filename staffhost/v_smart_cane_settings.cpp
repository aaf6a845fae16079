/*
 * Maps each stored value to one key in QSettings and gives it a typed getter, with a fallback for
 * a value that is absent or cannot be read. The setters share store(), which hands the value to
 * VSettingsStore and returns its verdict. The server addresses, their credentials and the command
 * port have getters alone, since the program reads them and does not change them here.
 */
#include "v_smart_cane_settings.h"

#include "platform/v_settings_store.h"

#include <QBluetoothAddress>

namespace
{
// These keys name entries in settings files that already exist. Under a renamed key the old value
// would read as absent and its fallback would come back.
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

const QString VSmartCaneSettings::DEFAULT_SMS_TEXT =
    QStringLiteral("Нужна помощь!#coordinates.zendal #serial");

// This QSettings constructor takes the organisation and application names from QCoreApplication,
// so they must be set before an instance is built.
VSmartCaneSettings::VSmartCaneSettings(QObject* parent) : QSettings(parent) {}

qulonglong VSmartCaneSettings::brailleDisplayMacAddress() const
{
    // The display's address is kept as a plain number, unlike the speaker's, which is kept as
    // text.
    bool converted = false;
    const qulonglong address = value(BRAILLE_DISPLAY_MAC_ADDRESS_KEY).toULongLong(&converted);
    return converted ? address : 0;
}

bool VSmartCaneSettings::setBrailleDisplayMacAddress(qulonglong address)
{
    return store(BRAILLE_DISPLAY_MAC_ADDRESS_KEY, address);
}

QString VSmartCaneSettings::brailleDisplayName() const
{
    return value(BRAILLE_DISPLAY_NAME_KEY).toString();
}

bool VSmartCaneSettings::setBrailleDisplayName(const QString& name)
{
    return store(BRAILLE_DISPLAY_NAME_KEY, name);
}

qulonglong VSmartCaneSettings::speakerMacAddress() const
{
    // QBluetoothAddress reads text that is not an address as the null address.
    return QBluetoothAddress(value(SPEAKER_MAC_ADDRESS_KEY).toString()).toUInt64();
}

bool VSmartCaneSettings::setSpeakerMacAddress(qulonglong address)
{
    // Address 1 is stored as "00:00:00:00:00:01". Address 0 is stored as an empty text, which
    // speakerMacAddress() reads back as 0.
    return store(SPEAKER_MAC_ADDRESS_KEY,
                 address == 0 ? QString() : QBluetoothAddress(address).toString());
}

QString VSmartCaneSettings::speakerName() const
{
    return value(SPEAKER_NAME_KEY).toString();
}

bool VSmartCaneSettings::setSpeakerName(const QString& name)
{
    return store(SPEAKER_NAME_KEY, name);
}

bool VSmartCaneSettings::sendLogs() const
{
    return value(SEND_LOGS_KEY, false).toBool();
}

bool VSmartCaneSettings::setSendLogs(bool send)
{
    return store(SEND_LOGS_KEY, send);
}

QDateTime VSmartCaneSettings::lastSendLogTime() const
{
    return value(LAST_SEND_LOG_TIME_KEY).toDateTime();
}

bool VSmartCaneSettings::setLogsJustSent()
{
    return store(LAST_SEND_LOG_TIME_KEY, QDateTime::currentDateTime());
}

uchar VSmartCaneSettings::language() const
{
    return static_cast<uchar>(value(LANGUAGE_KEY, DEFAULT_LANGUAGE).toUInt());
}

bool VSmartCaneSettings::setLanguage(uchar language)
{
    // Stored as uint, the type that language() reads back before it narrows the value to uchar.
    return store(LANGUAGE_KEY, uint(language));
}

QStringList VSmartCaneSettings::sosPhoneNumbers() const
{
    // A deployment configures one number as a plain text, which reads as a
    // list of one.
    return value(SOS_PHONE_NUMBER_KEY).toStringList();
}

bool VSmartCaneSettings::setSosPhoneNumbers(const QStringList& numbers)
{
    return store(SOS_PHONE_NUMBER_KEY, numbers);
}

QString VSmartCaneSettings::smsText() const
{
    // The default applies only while the key is absent. A text that was stored empty stays empty.
    return value(SMS_TEXT_KEY, DEFAULT_SMS_TEXT).toString();
}

bool VSmartCaneSettings::setSmsText(const QString& text)
{
    return store(SMS_TEXT_KEY, text);
}

QUrl VSmartCaneSettings::imageServerUrl() const
{
    // An absent key gives an empty text and so an empty URL, not an error.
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
    bool valid = false;
    const uint port = value(COMMAND_SERVER_PORT_KEY).toUInt(&valid);
    // The range is checked before the value is narrowed to 16 bits: 70000 would otherwise turn
    // into 4464. So 0, 70000 and "abc" give 9090, while 8080 is kept.
    return valid && port > 0 && port <= 65535 ? quint16(port) : DEFAULT_COMMAND_SERVER_PORT;
}

bool VSmartCaneSettings::store(const QString& key, const QVariant& value)
{
    // The setters meet here, so the handling of a value that cannot be kept stays in one place.
    return VSettingsStore::store(*this, key, value);
}

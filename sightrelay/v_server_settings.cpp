#include "v_server_settings.h"

#include "platform/v_settings_store.h"

#include <limits>

namespace
{

// These names are the keys in the stored file: after a rename the value saved under the old name
// is no longer found and the getter falls back to its default.
const QString MIN_FREE_SPACE_PERCENT_KEY = QStringLiteral("minFreeSpacePercent");
const QString BRAILLE_DISPLAY_MAC_ADDRESS_KEY = QStringLiteral("brailleDisplayMacAddress");
const QString BRAILLE_DISPLAY_NAME_KEY = QStringLiteral("brailleDisplayName");
const QString SMART_CANE_ADDRESS_KEY = QStringLiteral("smartCaneAddress");
const QString AUDIO_MODULE_ADDRESS_KEY = QStringLiteral("audioModuleAddress");
const QString CONNECTIONS_COUNT_KEY = QStringLiteral("connectionsCount");
const QString INSTALL_UPDATES_AUTOMATICALLY_KEY = QStringLiteral("installUpdatesAutomatically");
const QString SEND_LOGS_KEY = QStringLiteral("sendLogs");
const QString LAST_SEND_LOG_TIME_KEY = QStringLiteral("lastSendLogTime");
const QString LOG_SERVER_URL_KEY = QStringLiteral("logServerUrl");
const QString LOG_SERVER_USER_NAME_KEY = QStringLiteral("logServerUserName");
const QString LOG_SERVER_PASSWORD_KEY = QStringLiteral("logServerPassword");

// Used only while the key is absent; a stored value that is unusable reads as 0, not as 10.
const quint8 DEFAULT_MIN_FREE_SPACE_PERCENT = 10;
// A Bluetooth address occupies the low 48 bits of the stored number.
const quint64 BLUETOOTH_ADDRESS_MAXIMUM = 0xFFFFFFFFFFFFull;

} // namespace

VServerSettings::VServerSettings(QObject* parent) : QSettings(parent) {}

uchar VServerSettings::minFreeSpacePercent() const
{
    // The limit is checked before the cast, so a stored 300 gives 0 and not 44, which the cast
    // alone would leave.
    return static_cast<uchar>(readUnsigned(MIN_FREE_SPACE_PERCENT_KEY,
                                           DEFAULT_MIN_FREE_SPACE_PERCENT,
                                           std::numeric_limits<uchar>::max()));
}

bool VServerSettings::setMinFreeSpacePercent(uchar percent)
{
    return store(MIN_FREE_SPACE_PERCENT_KEY, static_cast<int>(percent));
}

quint64 VServerSettings::brailleDisplayMacAddress() const
{
    // Unlike readAddress(), this accepts the full 64 bits; 0 stands for no stored display.
    return readUnsigned(BRAILLE_DISPLAY_MAC_ADDRESS_KEY, 0, std::numeric_limits<quint64>::max());
}

bool VServerSettings::setBrailleDisplayMacAddress(quint64 address)
{
    return store(BRAILLE_DISPLAY_MAC_ADDRESS_KEY, static_cast<qulonglong>(address));
}

QString VServerSettings::brailleDisplayName() const
{
    return value(BRAILLE_DISPLAY_NAME_KEY).toString();
}

bool VServerSettings::setBrailleDisplayName(const QString& name)
{
    return store(BRAILLE_DISPLAY_NAME_KEY, name);
}

QBluetoothAddress VServerSettings::smartCaneAddress() const
{
    return readAddress(SMART_CANE_ADDRESS_KEY);
}

bool VServerSettings::setSmartCaneAddress(const QBluetoothAddress& address)
{
    return store(SMART_CANE_ADDRESS_KEY, static_cast<qulonglong>(address.toUInt64()));
}

QBluetoothAddress VServerSettings::audioModuleAddress() const
{
    return readAddress(AUDIO_MODULE_ADDRESS_KEY);
}

bool VServerSettings::setAudioModuleAddress(const QBluetoothAddress& address)
{
    return store(AUDIO_MODULE_ADDRESS_KEY, static_cast<qulonglong>(address.toUInt64()));
}

quint16 VServerSettings::getConnectionsCount() const
{
    return static_cast<quint16>(
        readUnsigned(CONNECTIONS_COUNT_KEY, 0, std::numeric_limits<quint16>::max()));
}

quint16 VServerSettings::increaseConnectionsCount()
{
    // With 41 stored, a successful write returns 42 and a failed one 41, which
    // getConnectionsCount() then still reads.
    const quint16 stored = getConnectionsCount();
    const quint16 count = static_cast<quint16>(stored + 1);
    return store(CONNECTIONS_COUNT_KEY, static_cast<int>(count)) ? count : stored;
}

bool VServerSettings::installUpdatesAutomatically() const
{
    return value(INSTALL_UPDATES_AUTOMATICALLY_KEY, false).toBool();
}

bool VServerSettings::setInstallUpdatesAutomatically(bool value)
{
    return store(INSTALL_UPDATES_AUTOMATICALLY_KEY, value);
}

bool VServerSettings::sendLogs() const
{
    return value(SEND_LOGS_KEY, false).toBool();
}

bool VServerSettings::setSendLogs(bool value)
{
    return store(SEND_LOGS_KEY, value);
}

QDateTime VServerSettings::lastSendLogTime() const
{
    // A missing key gives an invalid QVariant, which converts to an invalid QDateTime.
    return value(LAST_SEND_LOG_TIME_KEY).toDateTime();
}

bool VServerSettings::setLogsJustSent()
{
    return store(LAST_SEND_LOG_TIME_KEY, QDateTime::currentDateTime());
}

QUrl VServerSettings::logServerUrl() const
{
    return QUrl(value(LOG_SERVER_URL_KEY).toString());
}

QString VServerSettings::logServerUserName() const
{
    return value(LOG_SERVER_USER_NAME_KEY).toString();
}

QString VServerSettings::logServerPassword() const
{
    return value(LOG_SERVER_PASSWORD_KEY).toString();
}

bool VServerSettings::store(const QString& key, const QVariant& value)
{
    return VSettingsStore::store(*this, key, value);
}

quint64 VServerSettings::readUnsigned(const QString& key, quint64 defaultValue,
                                      quint64 maximum) const
{
    const QVariant stored = value(key);
    if (!stored.isValid())
        return defaultValue;
    // A negative number converts to a huge unsigned one and so fails the range
    // check as well: it must not wrap into a plausible count or percentage.
    bool converted = false;
    // For a count, the text 70000 converts but exceeds 65535, and the text abc does not convert;
    // both end as 0.
    const qulonglong number = stored.toULongLong(&converted);
    if (!converted || number > maximum)
        return 0;
    return number;
}

QBluetoothAddress VServerSettings::readAddress(const QString& key) const
{
    // A number wider than 48 bits becomes 0, the null address, instead of losing its upper bits.
    return QBluetoothAddress(readUnsigned(key, 0, BLUETOOTH_ADDRESS_MAXIMUM));
}

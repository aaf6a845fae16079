#pragma once

#include <QBluetoothAddress>
#include <QDateTime>
#include <QSettings>
#include <QUrl>

// The service's persistent store: what the central chose and what the module
// learned must survive a restart. It lives in the application's default
// settings location (organisation and application name of the program), with
// every key at the top level. Getters read the stored value at the moment of
// the call and setters write at once, so nothing is cached here.
//
// Every setter writes the file at once and returns whether it could: a change
// that could not be stored is logged and forgotten, so the getters go on
// reading what the file holds.
//
// A stored value of another type is converted; one that does not convert, or
// does not fit the type it is read as, reads as 0, false or empty.
class VServerSettings : public QSettings
{
    Q_OBJECT
public:
    explicit VServerSettings(QObject* parent = nullptr);

    uchar minFreeSpacePercent() const;
    bool setMinFreeSpacePercent(uchar percent);

    quint64 brailleDisplayMacAddress() const;
    bool setBrailleDisplayMacAddress(quint64 address);
    QString brailleDisplayName() const;
    bool setBrailleDisplayName(const QString& name);

    QBluetoothAddress smartCaneAddress() const;
    bool setSmartCaneAddress(const QBluetoothAddress& address);
    QBluetoothAddress audioModuleAddress() const;
    bool setAudioModuleAddress(const QBluetoothAddress& address);

    quint16 getConnectionsCount() const;
    // Adds one in 16-bit arithmetic (65535 becomes 0) and returns the new
    // count, or the stored one when the new count could not be stored.
    quint16 increaseConnectionsCount();

    bool installUpdatesAutomatically() const;
    bool setInstallUpdatesAutomatically(bool value);
    bool sendLogs() const;
    bool setSendLogs(bool value);

    // Invalid while no upload has succeeded yet.
    QDateTime lastSendLogTime() const;
    // Stores the current local date and time.
    bool setLogsJustSent();

    // The log collection server, set when the module is deployed; an empty
    // URL means that logs are not uploaded.
    QUrl logServerUrl() const;
    QString logServerUserName() const;
    QString logServerPassword() const;

private:
    bool store(const QString& key, const QVariant& value);
    quint64 readUnsigned(const QString& key, quint64 defaultValue, quint64 maximum) const;
    QBluetoothAddress readAddress(const QString& key) const;
};

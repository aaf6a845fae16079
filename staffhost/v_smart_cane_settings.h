#pragma once

#include <QDateTime>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>

// The values the cane's program keeps itself rather than in the assistant's
// files: the paired braille display and speaker, the log upload state, and
// what the deployment configures (the servers the node reaches, the SOS
// number and the text of the SOS message). Default format and scope for the
// organisation and application names, every key at the top level; getters
// read at the moment of the call. Setters write the file at once and tell
// whether it kept the value; one it could not keep is logged and forgotten.
class VSmartCaneSettings : public QSettings
{
    Q_OBJECT
public:
    static const QString DEFAULT_SMS_TEXT;

    explicit VSmartCaneSettings(QObject* parent = nullptr);

    // 0 when absent or not a number.
    qulonglong brailleDisplayMacAddress() const;
    bool setBrailleDisplayMacAddress(qulonglong address);
    QString brailleDisplayName() const;
    bool setBrailleDisplayName(const QString& name);

    // Kept as text in colon notation, empty for none; 0 when empty or not an
    // address.
    qulonglong speakerMacAddress() const;
    bool setSpeakerMacAddress(qulonglong address);
    QString speakerName() const;
    bool setSpeakerName(const QString& name);

    bool sendLogs() const;
    bool setSendLogs(bool send);
    // Invalid while no upload has succeeded yet.
    QDateTime lastSendLogTime() const;
    // Stores the current local date and time.
    bool setLogsJustSent();

    uchar language() const;
    bool setLanguage(uchar language);

    // The numbers the Halvex set last, or the one the deployment configured;
    // empty when none is: there is no default number.
    QStringList sosPhoneNumbers() const;
    bool setSosPhoneNumbers(const QStringList& numbers);
    QString smsText() const;
    bool setSmsText(const QString& text);

    // Where face images are downloaded from; an empty URL means none.
    QUrl imageServerUrl() const;
    QString imageServerUser() const;
    QString imageServerPassword() const;

    // The log collection server; an empty URL means that logs are not uploaded.
    QUrl logServerUrl() const;
    QString logServerUserName() const;
    QString logServerPassword() const;

    // The loopback port on which the assistant's messages are received.
    quint16 commandServerPort() const;

private:
    bool store(const QString& key, const QVariant& value);
};

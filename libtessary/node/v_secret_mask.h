#pragma once

#include <QRegularExpression>
#include <QString>

// Hides a secret in a text in every form a URL may carry it: as it is, and
// with any of its characters percent-encoded, in either letter case. Qt's
// error texts for a request quote its URL, and so its password.
class VSecretMask
{
public:
    explicit VSecretMask(const QString& secret);

    // The text with every occurrence of the secret replaced by "***".
    QString apply(QString text) const;

private:
    QRegularExpression pattern;
};

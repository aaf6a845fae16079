#include "node/v_secret_mask.h"

namespace
{
// A byte as a URL escape, its hexadecimal letters in either case.
QString escapePattern(uchar byte)
{
    QString pattern = QStringLiteral("%");
    for (const QChar digit : QString::number(byte, 16).rightJustified(2, QLatin1Char('0'))) {
        if (digit.isLetter())
            pattern += QLatin1Char('[') + digit + digit.toUpper() + QLatin1Char(']');
        else
            pattern += digit;
    }
    return pattern;
}

// One character of the secret: itself, or its UTF-8 bytes as escapes.
QString characterPattern(uint codePoint)
{
    const QString character = QString::fromUcs4(&codePoint, 1);
    QString escaped;
    for (const char byte : character.toUtf8())
        escaped += escapePattern(uchar(byte));
    return QStringLiteral("(?:%1|%2)").arg(QRegularExpression::escape(character), escaped);
}
} // namespace

VSecretMask::VSecretMask(const QString& secret)
{
    QString expression;
    for (const uint codePoint : secret.toUcs4())
        expression += characterPattern(codePoint);
    if (!expression.isEmpty())
        pattern = QRegularExpression(expression);
}

QString VSecretMask::apply(QString text) const
{
    if (pattern.pattern().isEmpty())
        return text;
    return text.replace(pattern, QStringLiteral("***"));
}

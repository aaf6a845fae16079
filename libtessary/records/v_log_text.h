#pragma once

#include <QMetaEnum>
#include <QString>

// How values appear in the node's log lines.
class VLogText
{
public:
    static QString boolean(bool value)
    {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

    // Text that came from outside the node (a device's or an image's name, a
    // message of a local client): its control characters are written as
    // escapes, so that it stays on its one line of the log and cannot pose as
    // lines of the node's own.
    static QString outside(const QString& text)
    {
        QString escaped;
        escaped.reserve(text.size());
        for (const QChar character : text) {
            const ushort code = character.unicode();
            if (code == '\n')
                escaped += QLatin1String("\\n");
            else if (code == '\r')
                escaped += QLatin1String("\\r");
            else if (code == '\t')
                escaped += QLatin1String("\\t");
            else if (character.category() == QChar::Other_Control || code == 0x2028 ||
                     code == 0x2029)
                escaped += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
            else
                escaped += character;
        }
        return escaped;
    }

    // The enumerator's name, as Qt's meta-object system knows it.
    template <typename Enum>
    static QString enumerator(Enum value)
    {
        return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value)));
    }
};

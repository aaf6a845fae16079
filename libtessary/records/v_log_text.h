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

    // The enumerator's name, as Qt's meta-object system knows it.
    template <typename Enum>
    static QString enumerator(Enum value)
    {
        return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value)));
    }
};

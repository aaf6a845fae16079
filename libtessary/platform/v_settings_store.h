#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

// Writes one setting of a program's settings file at once and tells whether
// the file kept it, so that a change that cannot be kept (a full disk, a
// read-only file system) is known while its request is answered. A value
// that could not be stored is logged and forgotten: the file keeps what it
// held, and the getters go on reading that.
class VSettingsStore
{
public:
    static bool store(const QSettings& settings, const QString& key, const QVariant& value);
};

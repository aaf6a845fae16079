#include "platform/v_settings_store.h"

#include <QDebug>

bool VSettingsStore::store(const QSettings& settings, const QString& key, const QVariant& value)
{
    // The status of a settings object tells its first error only, so each
    // write goes through an object of its own; all of them share the file's
    // data.
    QSettings writer(settings.format(), settings.scope(), settings.organizationName(),
                     settings.applicationName());
    const QVariant previous = writer.value(key);
    writer.setValue(key, value);
    writer.sync();
    if (writer.status() == QSettings::NoError)
        return true;
    if (previous.isValid())
        writer.setValue(key, previous);
    else
        writer.remove(key);
    qDebug().noquote() << "Failed to store the setting " + key + " in " + settings.fileName();
    return false;
}

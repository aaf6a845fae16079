#include "audio/v_audio_manager.h"

VAudioManager::VAudioManager(const QString& applicationName) : applicationName(applicationName) {}

bool VAudioManager::listSinks(std::map<QString, QString>& sinks, bool) const
{
    sinks.clear();
    return false;
}

#pragma once

#include <QString>
#include <map>

// Lists PulseAudio's sinks. Until it is built, it finds none.
class VAudioManager
{
public:
    explicit VAudioManager(const QString& applicationName);

    // Fills `sinks` with name to description; with `bluetoothOnly`, the
    // Bluetooth speakers only.
    bool listSinks(std::map<QString, QString>& sinks, bool bluetoothOnly) const;

private:
    QString applicationName;
};

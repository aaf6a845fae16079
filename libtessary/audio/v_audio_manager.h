#pragma once

#include <QString>
#include <map>

// Lists the sound server's sinks, so that an output can be chosen by its
// card name or description and paired Bluetooth speakers can be found. Each
// call opens a connection of its own and closes it again, so calls from
// several threads at once do not meet.
class VAudioManager
{
public:
    explicit VAudioManager(const QString& applicationName);

    // Without `bluetoothOnly`: every sink, by its card name or, without one,
    // its description, to the sink's name. With it: the Bluetooth speakers,
    // by their address as the Bluetooth audio module gives it, to their
    // description. The first sink of a key wins. False when the list could
    // not be read; `sinks` then keeps what was collected.
    bool listSinks(std::map<QString, QString>& sinks, bool bluetoothOnly) const;

private:
    QString applicationName;
};

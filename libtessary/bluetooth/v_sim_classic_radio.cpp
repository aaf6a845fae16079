/*
 * Plays a classic Bluetooth adapter out of a JSON file. Inquiries and name lookups each read the
 * file afresh, so an edit shows in the next call. Only a name lookup needs open() first; an
 * inquiry just checks the device number.
 */
#include "bluetooth/v_sim_classic_radio.h"

#include "platform/v_json_reader.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
constexpr int SIM_DEVICE = 0;
constexpr int INQUIRY_UNIT_MS = 1280;

// An entry that is no object, or has no address string, gives a null address, which inquiry()
// skips.
QBluetoothAddress addressOf(const QJsonValue& device)
{
    const QJsonValue address = device.toObject().value(QLatin1String("address"));
    return address.isString() ? QBluetoothAddress(address.toString()) : QBluetoothAddress();
}
} // namespace

VSimClassicRadio::VSimClassicRadio(const QString& directory, const QBluetoothAddress& localAddress)
    : filePath(QDir(directory).filePath(QStringLiteral("classic.json"))), localAddress(localAddress)
{
}

int VSimClassicRadio::deviceId(const QBluetoothAddress& adapter)
{
    return adapter.isNull() || adapter == localAddress ? SIM_DEVICE : -1;
}

// A wrong number also closes a radio that was open.
bool VSimClassicRadio::open(int device)
{
    opened = device == SIM_DEVICE;
    return opened;
}

std::optional<QList<QBluetoothAddress>> VSimClassicRadio::inquiry(int device, int length,
                                                                  int maxResponses)
{
    if (device != SIM_DEVICE)
        return std::nullopt;
    // Length 1 waits 1280 ms; length 8 would be 10240 ms and is cut to 2000. The file is read
    // after the wait, so a device added meanwhile is found.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::clamp(length * INQUIRY_UNIT_MS, 0, LONGEST_INQUIRY_MS)));
    QList<QBluetoothAddress> found;
    for (const QJsonValue& entry : devicesInRange()) {
        const QBluetoothAddress address = addressOf(entry);
        // A repeated address counts once towards maxResponses. With nothing usable in range the
        // result is an empty list, not nullopt.
        if (!address.isNull() && !found.contains(address) && found.size() < maxResponses)
            found.append(address);
    }
    return found;
}

std::optional<QString> VSimClassicRadio::readRemoteName(const QBluetoothAddress& address)
{
    if (!opened)
        return std::nullopt;
    // Read again: a device taken off the list meanwhile has gone out of range.
    for (const QJsonValue& entry : devicesInRange()) {
        if (addressOf(entry) != address)
            continue;
        const QJsonValue name = entry.toObject().value(QLatin1String("name"));
        if (name.isString())
            return name.toString();
        // The first entry with the address decides: without a name string the lookup fails,
        // whatever follows.
        return std::nullopt;
    }
    return std::nullopt;
}

QJsonArray VSimClassicRadio::devicesInRange()
{
    QString problem;
    QJsonArray devices;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("No classic Bluetooth devices in range: cannot read ") + filePath;
    } else {
        const std::optional<QJsonDocument> document = VJsonReader::parse(file.readAll());
        if (!document || !document->isArray())
            problem = QStringLiteral("No classic Bluetooth devices in range: ") + filePath +
                      QStringLiteral(" is no JSON array");
        else
            devices = document->array();
    }
    if (!problem.isEmpty() && problem != lastProblem)
        qWarning().noquote() << problem;
    // A good read clears this, so the same problem is logged again if it comes back later.
    lastProblem = problem;
    return devices;
}

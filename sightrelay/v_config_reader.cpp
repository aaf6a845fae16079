/*
 * Reads settings from the root element of an XML file: some attributes hold the value itself,
 * others the path of a side file whose first line is the value. loadConfig has to succeed first;
 * without a document attribute returns an empty string, from which the accessors make empty text,
 * 0 or empty calibration rows.
 */
#include "v_config_reader.h"

#include "platform/v_device_path.h"

#include <QDomDocument>
#include <QFile>
#include <QTextStream>
#include <limits>

bool VConfigReader::loadConfig(const QString& path)
{
    // Fresh objects for each load, so copies made earlier keep the document they already share.
    file = std::make_shared<QFile>(path);
    document = std::make_shared<QDomDocument>();
    if (!file->open(QIODevice::ReadOnly) || !document->setContent(file.get())) {
        file.reset();
        document.reset();
        return false;
    }
    // With another root element the result is false too, but the document stays loaded and the
    // accessors answer from it.
    return document->documentElement().tagName() == QLatin1String("config");
}

QString VConfigReader::attribute(const QString& name) const
{
    return document ? document->documentElement().attribute(name) : QString();
}

QString VConfigReader::directoryWithTextLogs() const
{
    return attribute(QStringLiteral("directoryWithTextLogs"));
}

std::chrono::milliseconds VConfigReader::hideTextTime() const
{
    // Text that is no whole number reads as 0. With a 64-bit count the limit is
    // 9223372036854775807 / 60000 = 153722867280912 minutes; 5 minutes pass and become 300000 ms.
    const qint64 minutes = attribute(QStringLiteral("hideTextTime")).toLongLong();
    // A count of minutes whose milliseconds do not fit the result is no valid
    // time, like one beyond the range of the count itself.
    constexpr qint64 limit = std::numeric_limits<std::chrono::milliseconds::rep>::max() /
                             std::chrono::milliseconds(std::chrono::minutes(1)).count();
    if (minutes > limit || minutes < -limit)
        return std::chrono::milliseconds(0);
    return std::chrono::minutes(minutes);
}

unsigned int VConfigReader::bluetoothServerPort() const
{
    return attribute(QStringLiteral("bluetoothServerPort")).toUInt();
}

QString VConfigReader::logsFileTosend() const
{
    return attribute(QStringLiteral("logsFileTosend"));
}

unsigned int VConfigReader::deviceId() const
{
    return firstLine(attribute(QStringLiteral("deviceIdPath"))).toUInt();
}

QString VConfigReader::clientXmppPassword() const
{
    if (!document)
        return QString();
    const QString path = document->documentElement()
                             .firstChildElement(QStringLiteral("xmpp"))
                             .attribute(QStringLiteral("clientXmppPassword"));
    const QString line = firstLine(path);
    // Cuts at the first NUL; without one indexOf gives -1, and left(-1) keeps the whole line.
    return line.left(line.indexOf(QChar(0)));
}

std::vector<std::vector<double>> VConfigReader::getBatteryCalibration() const
{
    // Both rows exist even when the file cannot be read, so indexes 0 and 1 stay valid.
    std::vector<std::vector<double>> calibration(2);
    const QString path = attribute(QStringLiteral("batteryData"));
    QFile data(VDevicePath::resolve(path));
    if (path.isEmpty() || !data.open(QIODevice::ReadOnly | QIODevice::Text))
        return calibration;
    QTextStream lines(&data);
    for (std::vector<double>& values : calibration) {
        if (lines.atEnd())
            break;
        // A piece that is no number becomes 0, so an empty line gives a row with a single 0.
        for (const QString& piece : lines.readLine().trimmed().split(QLatin1Char(',')))
            values.push_back(piece.toDouble());
    }
    return calibration;
}

QString VConfigReader::firstLine(const QString& devicePath)
{
    if (devicePath.isEmpty())
        return QString();
    QFile side(VDevicePath::resolve(devicePath));
    if (!side.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(side.readLine()).trimmed();
}

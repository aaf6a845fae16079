#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <vector>

class QDomDocument;
class QFile;

// The recognition module's XML configuration and its side files. Every
// accessor reads the document again; copies share one document.
class VConfigReader
{
public:
    // True only when the file parses and its root element is `config`.
    bool loadConfig(const QString& path);

    QString directoryWithTextLogs() const;
    std::chrono::milliseconds hideTextTime() const;
    unsigned int bluetoothServerPort() const;
    QString logsFileTosend() const;
    unsigned int deviceId() const;
    // A credential: callers hand it on and never log it.
    QString clientXmppPassword() const;
    // Index 0 the calibration voltages, index 1 their battery levels.
    std::vector<std::vector<double>> getBatteryCalibration() const;

private:
    QString attribute(const QString& name) const;
    // The first line of the side file named by `pathAttribute`, trimmed;
    // empty when there is none or it cannot be read.
    static QString firstLine(const QString& devicePath);

    std::shared_ptr<QFile> file;
    std::shared_ptr<QDomDocument> document;
};

#pragma once

#include <QDir>
#include <QObject>

class QTimer;

// Keeps free space on the root file system by deleting the recognition
// application's text logs (*.txt in one directory) when space runs short.
// Checks every ten seconds; nothing but those text logs is ever deleted.
class VDiskManager : public QObject
{
    Q_OBJECT
public:
    // `directoryPath` is a device path. An empty one means no text-log
    // directory is configured, and the keeper then deletes nothing.
    explicit VDiskManager(const QString& directoryPath, QObject* parent = nullptr);

public slots:
    // Deletes text logs in case-insensitive name order until the free space
    // reaches minFreeSpacePercent of the root file system's size.
    void checkDisk();

private:
    QDir directory;
    bool directoryConfigured;

public:
    // Wanted free space in percent of the root file system's size (0 to 99),
    // written by the service controller.
    quint8 minFreeSpacePercent = 0;

private:
    QTimer* checkTimer;
};

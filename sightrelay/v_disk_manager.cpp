#include "v_disk_manager.h"

#include "platform/v_device_path.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTimer>

namespace
{

const int CHECK_INTERVAL_MS = 10000;

} // namespace

VDiskManager::VDiskManager(const QString& directoryPath, QObject* parent)
    : QObject(parent)
    , directory(VDevicePath::resolve(directoryPath))
    , directoryConfigured(!directoryPath.isEmpty())
    , checkTimer(new QTimer(this))
{
    // QDir("") is the working directory: without this flag an absent setting
    // would make the keeper delete whatever text files lie there.
    if (!directoryConfigured)
        qWarning() << "No directory with text logs is configured: no text log will be deleted";
    connect(checkTimer, &QTimer::timeout, this, &VDiskManager::checkDisk);
    checkTimer->start(CHECK_INTERVAL_MS);
}

void VDiskManager::checkDisk()
{
    if (!directoryConfigured)
        return;
    const QStorageInfo root(VDevicePath::resolve(QStringLiteral("/")));
    // Unknown sizes read as -1, which would turn into a positive need.
    if (!root.isValid() || !root.isReady())
        return;

    const double wanted = minFreeSpacePercent * static_cast<double>(root.bytesTotal()) / 100.0;
    const qint64 need = static_cast<qint64>(wanted - static_cast<double>(root.bytesAvailable()));
    if (need < 1)
        return;

    const QStringList names =
        directory.entryList({QStringLiteral("*.txt")}, QDir::Files | QDir::CaseSensitive,
                            QDir::Name | QDir::IgnoreCase);
    qint64 freed = 0;
    for (const QString& name : names) {
        const QString path = directory.filePath(name);
        // Counted whether or not the removal succeeds, so a file that cannot be
        // removed does not pull further logs into the deletion.
        freed += QFileInfo(path).size();
        QFile::remove(path);
        if (freed >= need)
            break;
    }
}

/*
 * Takes an exclusive lock on a file named after the program and leaves the process number in it,
 * so that a refused instance can say who holds it. The open descriptor carries the lock, and
 * closing it lets go.
 */
#include "platform/v_instance_lock.h"

#include "platform/v_device_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

VInstanceLock::VInstanceLock(const QString& programName) : programName(programName) {}

VInstanceLock::~VInstanceLock()
{
    if (fd >= 0)
        close(fd);
}

bool VInstanceLock::acquire(QString* reason)
{
    // Instances with different sandbox roots lock different files and so do not exclude each
    // other.
    const QString path =
        VDevicePath::resolve(QStringLiteral("/run/lock/") + programName + QStringLiteral(".lock"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int file = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) {
        *reason =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (flock(file, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because pread and close may overwrite errno.
        const int error = errno;
        char holder[32] = {};
        // The holder may not have written its number yet; the message then shows an empty one.
        const ssize_t length = pread(file, holder, sizeof(holder) - 1, 0);
        close(file);
        if (error == EWOULDBLOCK)
            *reason = QStringLiteral("another %1 holds %2 (process %3)")
                          .arg(programName, path,
                               QString::fromLatin1(holder, length > 0 ? int(length) : 0).trimmed());
        else
            *reason = QStringLiteral("cannot lock %1: %2")
                          .arg(path, QString::fromLocal8Bit(strerror(error)));
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(getpid())) + '\n';
    // Emptied first, or "678" written over "12345" would leave a stray "5" behind. The number is
    // only information: the lock holds even if writing it fails.
    if (ftruncate(file, 0) == 0)
        pwrite(file, pid.constData(), size_t(pid.size()), 0);
    fd = file;
    return true;
}

#include "radio/sim/v_sim_address_lock.h"

#include <QFile>
#include <QObject>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
// Keeps a lock alive as a child of its owner. Controllers that the owner
// replaces hold the lock too, so it outlives whichever goes last.
class Keeper : public QObject
{
public:
    Keeper(std::shared_ptr<VSimAddressLock> lock, const QString& name, QObject* owner)
        : QObject(owner), lock(std::move(lock))
    {
        setObjectName(name);
    }
    const std::shared_ptr<VSimAddressLock> lock;
};
} // namespace

std::shared_ptr<VSimAddressLock> VSimAddressLock::heldBy(QObject* owner, const QString& path)
{
    if (!owner)
        return std::make_shared<VSimAddressLock>(path);
    const QString name = QStringLiteral("address lock ") + path;
    for (QObject* child : owner->children()) {
        auto* keeper = dynamic_cast<Keeper*>(child);
        if (keeper && keeper->objectName() == name)
            return keeper->lock;
    }
    auto lock = std::make_shared<VSimAddressLock>(path);
    new Keeper(lock, name, owner);
    return lock;
}

VSimAddressLock::VSimAddressLock(const QString& path) : path(path) {}

VSimAddressLock::~VSimAddressLock()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

bool VSimAddressLock::acquire(QString* reason)
{
    if (isHeld())
        return true;
    // Close-on-exec: a child such as brltty or a script must not keep the
    // address after the node is gone. Reading is enough for a lock, so nodes
    // of other users can open the file too.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *reason = QStringLiteral("the lock file cannot be opened: ") +
                  QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        *reason = error == EWOULDBLOCK ? QStringLiteral("another node holds this address")
                                       : QStringLiteral("the lock file cannot be locked: ") +
                                             QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    descriptor = fd;
    return true;
}

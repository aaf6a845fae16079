#pragma once

#include <QString>
#include <memory>

class QObject;

// The claim of one node on its address in the simulated radio: an flock on
// the lock file beside the node's socket. It lasts until the last holder lets
// go, so that a node keeps its address while it replaces its controller after
// a disconnect, and while a central is connected and nothing listens on the
// socket. The file stays behind: removing it would let two nodes lock two
// different files of the same name.
class VSimAddressLock
{
public:
    // The lock of `path` that `owner` holds for as long as it lives, made on
    // the first call; with no owner, a lock of the caller's own.
    static std::shared_ptr<VSimAddressLock> heldBy(QObject* owner, const QString& path);

    explicit VSimAddressLock(const QString& path);
    ~VSimAddressLock();
    VSimAddressLock(const VSimAddressLock&) = delete;
    VSimAddressLock& operator=(const VSimAddressLock&) = delete;

    // Takes the address unless another lock holds it; true once it is held.
    // Returns the reason of a failure in `reason`.
    bool acquire(QString* reason);
    bool isHeld() const { return descriptor >= 0; }

private:
    QString path;
    int descriptor = -1;
};

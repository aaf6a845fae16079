#pragma once

#include <QString>

// Keeps a second sightrelay off the device: two would share the radio address,
// the status LEDs and the HTTP port. The lock is an advisory lock on a file
// below the device's run directory, held for the life of the process (the
// system drops it when the process ends, however it ends) and not passed to
// the scripts the program starts.
class VInstanceLock
{
public:
    static const char* const LOCK_FILE;

    VInstanceLock() = default;
    ~VInstanceLock();
    VInstanceLock(const VInstanceLock&) = delete;
    VInstanceLock& operator=(const VInstanceLock&) = delete;

    // True once this process holds the lock. Otherwise `reason` says why not:
    // the process that holds it, or the error met.
    bool acquire(QString* reason);

private:
    int fd = -1;
};

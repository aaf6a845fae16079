#pragma once

#include <QString>

// Keeps a second instance of a node program off the device: two would share
// the radio address and whatever else the program drives (the status LEDs and
// the HTTP port, the assistant's files and utilities). The lock is an advisory
// lock on "/run/lock/PROGRAM.lock", a device path, held for the life of the process (the
// system drops it when the process ends, however it ends) and not passed to
// the scripts the program starts.
class VInstanceLock
{
public:
    explicit VInstanceLock(const QString& programName);
    ~VInstanceLock();
    VInstanceLock(const VInstanceLock&) = delete;
    VInstanceLock& operator=(const VInstanceLock&) = delete;

    // True once this process holds the lock. Otherwise `reason` says why not:
    // the process that holds it, or the error met.
    bool acquire(QString* reason);

private:
    const QString programName;
    int fd = -1;
};

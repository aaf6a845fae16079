#pragma once

#include "platform/v_command_line.h"

#include <QCoreApplication>
#include <memory>
#include <optional>

class VInstanceLock;
class VTerminationSignals;

// The first steps every program of the product takes, in this order: its
// command line is answered; a write to a peer that went away no longer ends
// the process; the application object is made and carries the product's
// version (the one its packages have) and the organisation its settings are
// filed under; SIGTERM and SIGINT end the event loop in order; and a node
// program takes its single-instance lock before it touches the device.
//
// Made first in main and kept until main returns: it holds the application
// object, the stop signals' handling and the lock.
class VProgramStart
{
public:
    // `stopStatus`: the status the program ends with when SIGTERM or SIGINT
    // stops it.
    VProgramStart(int& argc, char** argv, const VCommandLine::Usage& usage, int stopStatus);
    ~VProgramStart();
    VProgramStart(const VProgramStart&) = delete;
    VProgramStart& operator=(const VProgramStart&) = delete;

    // The status to end with at once: the command line was answered or
    // refused, or the node program did not get its lock (another instance
    // holds it, or the lock file cannot be opened). Nothing when the program
    // is to go on.
    std::optional<int> endStatus() const { return ending; }

    // The status when the node program did not get its lock.
    static constexpr int LOCK_REFUSED = 1;

private:
    std::optional<int> ending;
    std::unique_ptr<QCoreApplication> application;
    std::unique_ptr<VTerminationSignals> stopSignals;
    std::unique_ptr<VInstanceLock> instanceLock;
};

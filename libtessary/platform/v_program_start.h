#pragma once

#include "platform/v_command_line.h"

#include <QCoreApplication>
#include <functional>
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
    // The status when the node's GATT service failed while it started.
    static constexpr int START_FAILED = 1;

    // The node's `exitAfterError` ends the program: while the node starts,
    // its start fails; once the event loop runs, the loop ends with status 0.
    // A direct connection, since the node may ask before any loop runs.
    template <typename Node>
    void endOnError(Node* node)
    {
        QObject::connect(
            node, &Node::exitAfterError, node, [this] { exitAfterError(); }, Qt::DirectConnection);
    }

    // Runs the node's start; false when the node asked to end during it.
    bool startNode(const std::function<void()>& start);
    // Runs the event loop; the program's status.
    int exec();

private:
    void exitAfterError();

    std::optional<int> ending;
    bool loopRunning = false;
    bool startFailed = false;
    std::unique_ptr<QCoreApplication> application;
    std::unique_ptr<VTerminationSignals> stopSignals;
    std::unique_ptr<VInstanceLock> instanceLock;
};

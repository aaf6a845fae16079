#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// Runs an outside program and waits for its end, but not for longer than
// its limit: the caller's thread, the node's event loop, is held meanwhile.
// A child that has not ended by then is killed, and one log line says so.
class VTimedRun
{
public:
    // The exit code; nothing when the program could not start, crashed or
    // was killed. Its output and errors go where the node's go.
    static std::optional<int> execute(const QString& program, const QStringList& arguments,
                                      std::chrono::milliseconds limit);
    // Its standard output; what it printed before it was killed, if it was.
    static QByteArray output(const QString& program, const QStringList& arguments,
                             std::chrono::milliseconds limit);
};

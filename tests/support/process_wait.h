#pragma once

#include <QProcess>

// How long a test waits for an outside process to start, answer or end: long
// enough for a loaded machine, short enough that a hang still ends the test.
constexpr int PROCESS_WAIT_MS = 30000;

// Terminates the process and waits for it; kills it when it will not end.
inline void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(PROCESS_WAIT_MS)) {
        process.kill();
        process.waitForFinished(PROCESS_WAIT_MS);
    }
}

// Asks a helper that reads commands on its input to quit, and waits for it;
// one that does not end is stopped as above.
inline void quitProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.write("quit\n");
    process.closeWriteChannel();
    if (!process.waitForFinished(PROCESS_WAIT_MS))
        stopProcess(process);
}

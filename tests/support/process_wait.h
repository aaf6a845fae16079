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

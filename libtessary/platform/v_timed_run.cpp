/*
 * Both entry points pass through one helper that starts the child, waits for it and kills it at
 * the limit; they differ in the output they forward and in what they return.
 */
#include "platform/v_timed_run.h"

#include <QDebug>
#include <QProcess>

namespace
{
// True when the child ended within the limit.
bool runToEnd(QProcess& process, const QString& program, const QStringList& arguments,
              std::chrono::milliseconds limit)
{
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted())
        return false;
    // Nothing is ever written to it: a child that reads its input gets its end.
    process.closeWriteChannel();
    if (process.waitForFinished(int(limit.count())))
        return process.exitStatus() == QProcess::NormalExit;
    process.kill();
    // Reaps the killed child before the QProcess goes out of scope; this wait has Qt's default
    // bound of 30 seconds.
    process.waitForFinished();
    // Whole seconds, rounded down: 1500 ms is logged as 1 s.
    qDebug().noquote() << program + " did not end within " + QString::number(limit.count() / 1000) +
                              " s: stopped";
    return false;
}
} // namespace

std::optional<int> VTimedRun::execute(const QString& program, const QStringList& arguments,
                                      std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!runToEnd(process, program, arguments, limit))
        return std::nullopt;
    return process.exitCode();
}

QByteArray VTimedRun::output(const QString& program, const QStringList& arguments,
                             std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The result is dropped, so a failed start gives an empty array, just like a child that
    // printed nothing.
    runToEnd(process, program, arguments, limit);
    return process.readAllStandardOutput();
}

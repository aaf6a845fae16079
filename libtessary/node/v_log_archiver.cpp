/*
 * Deletes the old archive, then lets zip build a new one, both as child processes held to the time
 * limit. run tells pack only whether a child was stopped for being late, so the archive's presence
 * decides success.
 */
#include "node/v_log_archiver.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <sys/stat.h>

namespace
{
// A child whose files are created for their owner alone.
class OwnerOnlyProcess : public QProcess
{
protected:
    // Runs in the child between fork and exec.
    void setupChildProcess() override { ::umask(S_IRWXG | S_IRWXO); }
};
} // namespace

VLogArchiver::VLogArchiver(std::chrono::milliseconds timeLimit) : timeLimit(timeLimit) {}

bool VLogArchiver::pack(const QString& archive, const QStringList& files) const
{
    // rm goes first because zip would add to an existing archive and keep its old entries.
    if (!run(QStringLiteral("rm"), {QStringLiteral("-f"), archive}) ||
        !run(QStringLiteral("zip"), QStringList{QStringLiteral("-r9"), archive} + files)) {
        QFile::remove(archive);
        return false;
    }
    return QFileInfo::exists(archive);
}

bool VLogArchiver::run(const QString& program, const QStringList& arguments) const
{
    OwnerOnlyProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    // waitForFinished also returns false when the program could not start; only one still running
    // has outlasted the limit.
    if (process.waitForFinished(int(timeLimit.count())) || process.state() == QProcess::NotRunning)
        return true;
    process.kill();
    process.waitForFinished(int(timeLimit.count()));
    qDebug().noquote() << QStringLiteral("%1 did not end within %2 ms and was stopped")
                              .arg(program)
                              .arg(timeLimit.count());
    return false;
}

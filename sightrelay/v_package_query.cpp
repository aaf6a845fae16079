/*
 * Runs a child process and funnels its end, its timeout and its failure to start into answer(),
 * where the done flag lets the callback run once. The query is a child of the context and is
 * deleted with it, unanswered if still running.
 */
#include "v_package_query.h"

#include <QTimer>

void VPackageQuery::ask(const QString& program, const QStringList& arguments, int timeLimitMs,
                        QObject* context, std::function<void(const QString& output)> answered)
{
    auto query = new VPackageQuery(timeLimitMs, context, std::move(answered));
    query->process->start(program, arguments);
    query->timeLimit->start();
}

VPackageQuery::VPackageQuery(int timeLimitMs, QObject* context,
                             std::function<void(const QString& output)> answered)
    : QObject(context)
    , process(new QProcess(this))
    , timeLimit(new QTimer(this))
    , answered(std::move(answered))
{
    timeLimit->setSingleShot(true);
    timeLimit->setInterval(timeLimitMs);
    // The kill makes the process finish, so a timeout also reaches answer() through finished.
    connect(timeLimit, &QTimer::timeout, process, &QProcess::kill);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &VPackageQuery::answer);
    // A program that fails to start emits no finished signal.
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            answer();
    });
}

void VPackageQuery::answer()
{
    if (done)
        return;
    done = true;
    timeLimit->stop();
    const QString output = QString::fromUtf8(process->readAllStandardOutput());
    deleteLater();
    answered(output);
}

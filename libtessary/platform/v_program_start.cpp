#include "platform/v_program_start.h"

#include "platform/v_instance_lock.h"
#include "platform/v_termination_signals.h"

#include <QDebug>
#include <csignal>

VProgramStart::VProgramStart(int& argc, char** argv, const VCommandLine::Usage& usage,
                             int stopStatus)
    : ending(VCommandLine::answer(argc, argv, usage))
{
    if (ending)
        return;

    // A write to a BrlAPI, HTTP or Bluetooth peer, or to a utility, that went
    // away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    application = std::make_unique<QCoreApplication>(argc, argv);
    stopSignals = std::make_unique<VTerminationSignals>(stopStatus);
    QCoreApplication::setApplicationVersion(QString::fromUtf8(VCommandLine::VERSION));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorrel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(TESSARY_ORGANIZATION_DOMAIN));

    if (usage.program != VCommandLine::Node)
        return;
    instanceLock = std::make_unique<VInstanceLock>(QString::fromUtf8(usage.name));
    QString lockRefusal;
    if (!instanceLock->acquire(&lockRefusal)) {
        qDebug().noquote() << "Not starting: " + lockRefusal;
        ending = LOCK_REFUSED;
    }
}

// Here, where the members' classes are complete; they go in the reverse of
// their making: the lock first, the application object last.
VProgramStart::~VProgramStart() = default;

bool VProgramStart::startNode(const std::function<void()>& start)
{
    startFailed = false;
    start();
    return !startFailed;
}

int VProgramStart::exec()
{
    loopRunning = true;
    const int status = QCoreApplication::exec();
    loopRunning = false;
    return status;
}

void VProgramStart::exitAfterError()
{
    if (loopRunning)
        QCoreApplication::quit();
    else
        startFailed = true;
}

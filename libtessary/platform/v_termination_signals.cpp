#include "platform/v_termination_signals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The two ends of the pipe through which the handler, which may run on any
// thread and may call almost nothing, tells the event loop.
int readEnd = -1;
int writeEnd = -1;

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a request to stop.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &number, 1);
    errno = savedErrno;
}

const char* signalName(int signalNumber)
{
    return signalNumber == SIGTERM ? "SIGTERM" : signalNumber == SIGINT ? "SIGINT" : "a signal";
}
} // namespace

VTerminationSignals::VTerminationSignals(int exitStatus, QObject* parent)
    : QObject(parent), exitStatus(exitStatus)
{
    int ends[2];
    // Close-on-exec: the programs' children must not hold the pipe.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning().noquote() << QStringLiteral("Stop signals are not handled: no pipe: ") +
                                    QString::fromLocal8Bit(strerror(errno));
        return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &VTerminationSignals::onSignalArrived);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGINT, &action, &previousInt);
}

VTerminationSignals::~VTerminationSignals()
{
    if (!notifier)
        return;
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::close(readEnd);
    ::close(writeEnd);
    readEnd = writeEnd = -1;
}

void VTerminationSignals::onSignalArrived()
{
    unsigned char number = 0;
    if (::read(readEnd, &number, 1) != 1)
        return;
    qDebug().noquote() << QStringLiteral("Stopping on ") + QLatin1String(signalName(number));
    emit terminationRequested(number);
    // Queued, so that a loop that has not started yet ends once it starts.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [status = exitStatus] { QCoreApplication::exit(status); },
        Qt::QueuedConnection);
}

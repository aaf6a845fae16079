/*
 * Sends state messages to the socket named in the environment, one datagram on a fresh socket each
 * time. The constructor reads the settings and prepares the watchdog timer, and `ready` reports
 * the start and sets the timer going; from then on the event loop drives the pings.
 */
#include "v_service_notifier.h"

#include <QDebug>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

VServiceNotifier::VServiceNotifier(QObject* parent)
    : QObject(parent), socketPath(qgetenv("NOTIFY_SOCKET"))
{
    // All three variables are read before they are unset below. A missing WATCHDOG_PID is accepted
    // as meant for this process.
    const QByteArray watchdogPid = qgetenv("WATCHDOG_PID");
    bool valid = false;
    const qulonglong interval = qgetenv("WATCHDOG_USEC").toULongLong(&valid);
    // The programs that the node starts from now on are not systemd's to hear.
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
    // The watchdog is this process's only: not one of a parent's, whose
    // variables it inherited.
    if (socketPath.isEmpty() || !valid || interval == 0 ||
        (!watchdogPid.isEmpty() && watchdogPid.toLongLong() != getpid()))
        return;
    watchdog = new QTimer(this);
    // The interval comes in microseconds: 30000000 is halved to 15000000, which gives a timer of
    // 15000 ms.
    watchdog->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::microseconds(interval / 2))
                              .count());
    connect(watchdog, &QTimer::timeout, this, [this] { send("WATCHDOG=1"); });
}

void VServiceNotifier::ready()
{
    send("READY=1");
    // Null when no watchdog was asked for.
    if (watchdog)
        watchdog->start();
}

void VServiceNotifier::send(const QByteArray& state) const
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A leading '@' names a socket of the abstract namespace.
    if (socketPath.isEmpty() || (socketPath[0] != '/' && socketPath[0] != '@') ||
        size_t(socketPath.size()) >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    // Counts just the name's own bytes, because in an abstract name trailing zeros would be part
    // of the name.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + socketPath.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // A failed send is logged and not retried.
    if (sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0)
        qWarning().noquote() << "Cannot notify systemd (" + QByteArray(std::strerror(errno)) + ")";
    close(fd);
}

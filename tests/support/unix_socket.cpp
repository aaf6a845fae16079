/*
 * Makes AF_UNIX stream sockets with plain POSIX calls. The caller passes the bind or connect step
 * in, so both uses share the address set-up and the close on failure.
 */
#include "unix_socket.h"

#include <QFile>
#include <sys/un.h>
#include <unistd.h>

int unixSocket(const QString& path, int (*attach)(int, const sockaddr*, socklen_t))
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    if (attach(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool leaveStaleSocket(const QString& path)
{
    const int fd = unixSocket(path, ::bind);
    if (fd < 0)
        return false;
    ::close(fd);
    // Closing a bound descriptor does not remove its file, so the path must still exist here.
    return QFile::exists(path);
}

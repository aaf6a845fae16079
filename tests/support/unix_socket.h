#pragma once

#include <QString>
#include <sys/socket.h>

// A Unix socket below Qt, for what QLocalSocket will not do. Binds or
// connects it to `path` (with ::bind or ::connect); -1 when that fails.
int unixSocket(const QString& path, int (*attach)(int, const sockaddr*, socklen_t));

// Leaves at `path` the socket file of a process that died: bound, never
// unlinked, nobody listening. False when it cannot be made.
bool leaveStaleSocket(const QString& path);

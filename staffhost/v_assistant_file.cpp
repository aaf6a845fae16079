/*
 * Replaces a file in one step: the content goes to a temporary file beside the target, gets its
 * owner and mode, and is renamed over the path, so a reader finds the old content or the new, not
 * a part. touch() sets the time of a regular file and otherwise falls back to write() with no
 * content.
 */
#include "v_assistant_file.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr mode_t NEW_FILE_MODE = 0644;

bool writeAll(int descriptor, const QByteArray& content)
{
    const char* data = content.constData();
    size_t left = size_t(content.size());
    while (left > 0) {
        // write() may take less than it is given: if it accepts 4 of 10 bytes, data moves on by 4
        // and left becomes 6.
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= size_t(written);
    }
    return true;
}
} // namespace

bool VAssistantFile::write(const QString& path, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    struct stat existing;
    uid_t owner;
    gid_t group;
    mode_t mode;
    if (::lstat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        owner = existing.st_uid;
        group = existing.st_gid;
        mode = existing.st_mode & 07777;
    } else {
        struct stat folder;
        if (::stat(QFile::encodeName(info.absolutePath()).constData(), &folder) != 0)
            return false;
        owner = folder.st_uid;
        group = folder.st_gid;
        mode = NEW_FILE_MODE;
    }

    QByteArray temporary =
        QFile::encodeName(info.absolutePath() + QLatin1String("/.") + info.fileName()) + ".XXXXXX";
    // mkstemp creates the file exclusively: nothing planted at its name is
    // followed.
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0)
        return false;
    // Owner and mode are set before the rename shows the file under its final name. fchown comes
    // first, because a change of owner can clear mode bits that fchmod then sets again.
    const bool written = writeAll(descriptor, content) && ::fchown(descriptor, owner, group) == 0 &&
                         ::fchmod(descriptor, mode) == 0;
    const bool closed = ::close(descriptor) == 0;
    if (written && closed && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    ::unlink(temporary.constData());
    return false;
}

bool VAssistantFile::touch(const QString& path)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing;
    if (::lstat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        return ::utimensat(AT_FDCWD, target.constData(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
    return write(path, QByteArray());
}

#pragma once

#include <QByteArray>
#include <QString>

// Writes the files the program shares with the on-device assistant. The
// program runs as root in folders the assistant owns, so a file is never
// written through what stands at its path: the content goes to a new file in
// the same folder, which is renamed over the path. A symbolic link planted
// there is replaced, and its target left alone. The new file keeps the
// owner and mode of the regular file it replaces; a file that is new gets
// the owner of its folder, so that the assistant can still rewrite it.
class VAssistantFile
{
public:
    // False, with the target unchanged, when the file cannot be written.
    static bool write(const QString& path, const QByteArray& content);
    // Makes the flag file exist: a regular file gets a new modification
    // time; anything else becomes an empty regular file.
    static bool touch(const QString& path);
};

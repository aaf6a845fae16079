#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

// Packs log files into one zip archive with the outside rm and zip, on the
// caller's thread, each within a time limit: a zip that hangs would hold the
// node's main thread for good. The archive is readable by its owner alone,
// from the moment zip creates it: it may hold files that only root can read.
class VLogArchiver
{
public:
    static constexpr std::chrono::milliseconds TIME_LIMIT{30000};

    explicit VLogArchiver(std::chrono::milliseconds timeLimit = TIME_LIMIT);

    // Removes the old archive and packs `files` into a new one. False when
    // there is no archive afterwards; a zip that outlasts the time limit is
    // killed and what it left is removed.
    bool pack(const QString& archive, const QStringList& files) const;

private:
    // False when the program outlasted the time limit and was killed.
    bool run(const QString& program, const QStringList& arguments) const;

    std::chrono::milliseconds timeLimit;
};

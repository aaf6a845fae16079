/*
 * Swaps in a process-wide message handler for its own lifetime and stores each message's text in a
 * list guarded by a mutex. The handler is a plain function, so it finds the log through the static
 * pointer behind current; hence only one log may live at a time.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects every message of Qt's logger while it lives, from whatever thread
// logs it, for tests of classes that log on threads of their own.
class ThreadMessageLog
{
public:
    ThreadMessageLog() : previous(qInstallMessageHandler(&ThreadMessageLog::collect))
    {
        current() = this;
    }
    ~ThreadMessageLog()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    ThreadMessageLog(const ThreadMessageLog&) = delete;
    ThreadMessageLog& operator=(const ThreadMessageLog&) = delete;

    QStringList messages() const
    {
        QMutexLocker locker(&mutex);
        return collected;
    }
    // Matches whole messages, not parts: "ready" does not count "ready now".
    int count(const QString& message) const { return messages().count(message); }
    bool contains(const QString& message) const { return count(message) > 0; }
    void clear()
    {
        QMutexLocker locker(&mutex);
        collected.clear();
    }

private:
    static ThreadMessageLog*& current()
    {
        static ThreadMessageLog* log = nullptr;
        return log;
    }
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        // Nothing is forwarded to the previous handler, so collected messages do not reach the
        // usual output.
        if (ThreadMessageLog* log = current()) {
            QMutexLocker locker(&log->mutex);
            log->collected.append(message);
        }
    }

    QtMessageHandler previous;
    mutable QMutex mutex;
    QStringList collected;
};

#pragma once

#include <QStringList>
#include <QtGlobal>
#include <mutex>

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
        std::lock_guard<std::mutex> lock(mutex);
        // A copy of its own, so that no text is shared with the logging thread.
        QStringList copy;
        for (const QString& message : collected)
            copy << QString(message.constData(), message.size());
        return copy;
    }
    int count(const QString& message) const { return messages().count(message); }
    bool contains(const QString& message) const { return count(message) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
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
        if (ThreadMessageLog* log = current()) {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->collected.append(QString(message.constData(), message.size()));
        }
    }

    QtMessageHandler previous;
    // A standard mutex, which ThreadSanitizer sees (Qt's is outside its view).
    mutable std::mutex mutex;
    QStringList collected;
};

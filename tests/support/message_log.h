#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects every message of Qt's logger while it lives, instead of printing
// them; for tests that check what was not logged.
class MessageLog
{
public:
    MessageLog() : previous(qInstallMessageHandler(&MessageLog::collect)) { current() = this; }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    QStringList messages;

    bool anyContains(const QString& text) const
    {
        for (const QString& message : messages) {
            if (message.contains(text))
                return true;
        }
        return false;
    }

private:
    static MessageLog*& current()
    {
        static MessageLog* log = nullptr;
        return log;
    }
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (current())
            current()->messages.append(message);
    }

    QtMessageHandler previous;
};

#pragma once

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <functional>

class QTimer;

// One question to the package tools, asked without blocking the event loop:
// the program runs as a child process and `answered` receives its standard
// output once it ends, or what it printed until the time limit, after which
// it is killed. A program that cannot start answers with an empty text.
// The query deletes itself after answering.
class VPackageQuery : public QObject
{
    Q_OBJECT
public:
    static void ask(const QString& program, const QStringList& arguments, int timeLimitMs,
                    QObject* context, std::function<void(const QString& output)> answered);

private:
    VPackageQuery(int timeLimitMs, QObject* context,
                  std::function<void(const QString& output)> answered);
    void answer();

    QProcess* process;
    QTimer* timeLimit;
    std::function<void(const QString& output)> answered;
    bool done = false;
};

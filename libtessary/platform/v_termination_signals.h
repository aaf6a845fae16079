#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

// Turns SIGTERM and SIGINT, with which a service supervisor or a person stops
// a program, into an orderly end of the Qt event loop with the given status,
// so that everything is released as at a normal end: the advertisement is
// withdrawn, child processes are stopped, threads are joined. A signal that
// arrives before the loop runs ends it as soon as it starts.
//
// One object per process, made on the main thread after the application
// object; the former handling of both signals comes back when it goes.
class VTerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit VTerminationSignals(int exitStatus, QObject* parent = nullptr);
    ~VTerminationSignals() override;

signals:
    // Emitted on the thread of the object, before the loop is asked to end.
    void terminationRequested(int signalNumber);

private:
    void onSignalArrived();

    int exitStatus;
    QSocketNotifier* notifier = nullptr;
    struct sigaction previousTerm = {};
    struct sigaction previousInt = {};
};

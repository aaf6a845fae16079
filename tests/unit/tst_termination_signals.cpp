/*
 * Raises SIGTERM and SIGINT in the test process itself and checks that a VTerminationSignals
 * object turns each into one terminationRequested signal, a log line and an end of the event loop.
 * One test covers the status the loop returns; the other puts a handler of its own in place first
 * and checks that it stays silent while the object lives and is called again once it is gone. Both
 * run the loop through runLoop, so a lost signal fails a comparison instead of hanging the test.
 */
#include "message_log.h"
#include "platform/v_termination_signals.h"
#include "process_wait.h"

#include <QSignalSpy>
#include <QtTest>
#include <atomic>

namespace
{
std::atomic<int> formerHandlerCalls{0};

void formerHandler(int)
{
    ++formerHandlerCalls;
}

// The application's event loop, as a program runs it: the stop request ends
// it with its status. One that did not end is ended with another.
int runLoop()
{
    // Being local, the timer dies on return and cannot end a later loop. Its status, -1, is none
    // that the rows expect, 0 or 1.
    QTimer notEnded;
    notEnded.setSingleShot(true);
    QObject::connect(&notEnded, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    notEnded.start(PROCESS_WAIT_MS);
    return QCoreApplication::exec();
}
} // namespace

// SIGTERM and SIGINT, raised in this process, reach the event loop as a
// request to stop.
class TestTerminationSignals : public QObject
{
    Q_OBJECT
private slots:
    void stopSignalEndsTheLoop_data();
    void stopSignalEndsTheLoop();
    void formerHandlingComesBack_data();
    void formerHandlingComesBack();
};

void TestTerminationSignals::stopSignalEndsTheLoop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");

    QTest::newRow("SIGTERM") << int(SIGTERM) << 0 << "Stopping on SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << 0 << "Stopping on SIGINT";
    QTest::newRow("SIGTERM, another status") << int(SIGTERM) << 1 << "Stopping on SIGTERM";
}

void TestTerminationSignals::stopSignalEndsTheLoop()
{
    QFETCH(int, signalNumber);
    QFETCH(int, status);
    QFETCH(QString, line);
    MessageLog log;
    VTerminationSignals stopSignals(status);
    QSignalSpy requested(&stopSignals, &VTerminationSignals::terminationRequested);

    // Raised before the loop runs, as during a program's start.
    QCOMPARE(::raise(signalNumber), 0);
    // exit() has no effect before exec() is entered, so the request has to wait until the loop
    // runs.
    QCOMPARE(runLoop(), status);
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.first().first().toInt(), signalNumber);
    QCOMPARE(log.messages, QStringList{line});
}

void TestTerminationSignals::formerHandlingComesBack_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestTerminationSignals::formerHandlingComesBack()
{
    QFETCH(int, signalNumber);
    struct sigaction former = {};
    former.sa_handler = formerHandler;
    sigemptyset(&former.sa_mask);
    struct sigaction testRunner = {};
    QCOMPARE(::sigaction(signalNumber, &former, &testRunner), 0);
    formerHandlerCalls = 0;
    {
        // The block ends the object's life before the second raise, which must then reach
        // formerHandler.
        VTerminationSignals stopSignals(0);
        QSignalSpy requested(&stopSignals, &VTerminationSignals::terminationRequested);
        QCOMPARE(::raise(signalNumber), 0);
        QCOMPARE(runLoop(), 0);
        QCOMPARE(requested.count(), 1);
        QCOMPARE(formerHandlerCalls.load(), 0);
    }
    QCOMPARE(::raise(signalNumber), 0);
    QCOMPARE(formerHandlerCalls.load(), 1);
    QCOMPARE(::sigaction(signalNumber, &testRunner, nullptr), 0);
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_termination_signals.moc"

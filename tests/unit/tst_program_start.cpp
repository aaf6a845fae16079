#include "platform/v_program_start.h"
#include "process_wait.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
char programName[] = "test-node";

// A node program's start as main makes it, in a sandbox root of its own; made
// before the tests run, as a program makes it before anything else.
struct StartedNode {
    QTemporaryDir root;
    int argc = 1;
    char* argv[2] = {programName, nullptr};
    std::unique_ptr<VProgramStart> start;

    explicit StartedNode(int stopStatus)
    {
        qputenv("TESSARY_ROOT", QFile::encodeName(root.path()));
        start = std::make_unique<VProgramStart>(
            argc, argv,
            VCommandLine::Usage{programName, "", "A node.\n", "  0  stopped\n", VCommandLine::Node},
            stopStatus);
    }
};

constexpr int STOP_STATUS = 7;

// What a node controller offers the start: the request to end after an error
// of its GATT service.
class ErrorSource : public QObject
{
    Q_OBJECT
signals:
    void exitAfterError();
};
} // namespace

class TestProgramStart : public QObject
{
    Q_OBJECT
public:
    explicit TestProgramStart(StartedNode& node) : node(node) {}

private slots:
    void applicationCarriesTheProductVersionAndOrganisation();
    void aBrokenPipeDoesNotEndTheProgram();
    void theNodeHoldsItsLock();
    void aStopSignalEndsTheLoopWithTheProgramsStatus();
    void anErrorWhileStartingFailsTheStart();
    void anErrorOnceTheLoopRunsEndsItWithStatusZero();

private:
    StartedNode& node;
};

void TestProgramStart::applicationCarriesTheProductVersionAndOrganisation()
{
    // The version the project, and so every package, has: not one of its own.
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral(PROJECT_VERSION_TEXT));
    QCOMPARE(QString::fromUtf8(VCommandLine::VERSION), QStringLiteral(PROJECT_VERSION_TEXT));
    // The settings are filed under these.
    QCOMPARE(QCoreApplication::applicationName(), QString::fromUtf8(programName));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Quorrel"));
    QCOMPARE(QCoreApplication::organizationDomain(), QStringLiteral(ORGANIZATION_DOMAIN_TEXT));
}

void TestProgramStart::aBrokenPipeDoesNotEndTheProgram()
{
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    ::close(ends[0]);
    const char byte = 'x';
    QCOMPARE(::write(ends[1], &byte, 1), ssize_t(-1));
    QCOMPARE(errno, EPIPE);
    ::close(ends[1]);
}

void TestProgramStart::theNodeHoldsItsLock()
{
    const QString path = node.root.filePath(QStringLiteral("run/lock/test-node.lock"));
    const int other = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY2(other >= 0, qPrintable(path));
    const int locked = ::flock(other, LOCK_EX | LOCK_NB);
    const int error = errno;
    ::close(other);
    QCOMPARE(locked, -1);
    QCOMPARE(error, EWOULDBLOCK);
}

void TestProgramStart::aStopSignalEndsTheLoopWithTheProgramsStatus()
{
    QTimer notEnded;
    notEnded.setSingleShot(true);
    QObject::connect(&notEnded, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    notEnded.start(PROCESS_WAIT_MS);
    QCOMPARE(::raise(SIGTERM), 0);
    QCOMPARE(QCoreApplication::exec(), STOP_STATUS);
}

void TestProgramStart::anErrorWhileStartingFailsTheStart()
{
    ErrorSource controller;
    node.start->endOnError(&controller);
    QVERIFY(!node.start->startNode([&controller] { emit controller.exitAfterError(); }));
    // The next start is judged on its own.
    QVERIFY(node.start->startNode([] {}));
}

void TestProgramStart::anErrorOnceTheLoopRunsEndsItWithStatusZero()
{
    ErrorSource controller;
    node.start->endOnError(&controller);
    QVERIFY(node.start->startNode([] {}));
    QTimer::singleShot(0, &controller, [&controller] { emit controller.exitAfterError(); });
    QTimer notEnded;
    notEnded.setSingleShot(true);
    QObject::connect(&notEnded, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    notEnded.start(PROCESS_WAIT_MS);
    QCOMPARE(node.start->exec(), 0);
}

int main(int argc, char* argv[])
{
    StartedNode node(STOP_STATUS);
    if (const std::optional<int> status = node.start->endStatus()) {
        std::fprintf(stderr, "The start ended the program with status %d\n", *status);
        return 1;
    }
    TestProgramStart test(node);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program_start.moc"

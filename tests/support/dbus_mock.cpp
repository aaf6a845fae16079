/*
 * Runs python-dbusmock with a template as a child process on the system bus and drives it through
 * its control interface. start() succeeds only when the bus name is taken, and stop() only when it
 * is free again, so one run is not mistaken for the next. Requests go through call(), which blocks
 * and reports failures. Calls the mock received can be read from its log, from the offset logStart
 * on, or asked of the mock itself with methodCalls().
 */
#include "dbus_mock.h"

#include "process_wait.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QSignalSpy>
#include <csignal>

namespace
{
const QString MOCK_INTERFACE = QStringLiteral("org.freedesktop.DBus.Mock");
// How often the name's presence is asked again while waiting for the bus to
// announce it: a change announced before the watcher listened is seen then.
constexpr int RECHECK_MS = 500;
} // namespace

// Lets a Method travel in a QVariant, as addObject() needs for its list of methods.
Q_DECLARE_METATYPE(DbusMock::Method)

// Found by argument-dependent lookup from QtDBus's marshalling templates, so
// outside any anonymous namespace.
QDBusArgument& operator<<(QDBusArgument& argument, const DbusMock::Method& method)
{
    argument.beginStructure();
    argument << method.name << method.inSignature << method.outSignature << method.code;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DbusMock::Method& method)
{
    argument.beginStructure();
    argument >> method.name >> method.inSignature >> method.outSignature >> method.code;
    argument.endStructure();
    return argument;
}

DbusMock::DbusMock(const QString& templateName, const QString& busName, const QString& mainPath)
    : busName(busName), templateName(templateName), mainPath(mainPath)
{
    // QtDBus can marshal a custom type only once it is registered; the list needs a registration
    // of its own because addObject() sends the methods as one argument.
    qDBusRegisterMetaType<Method>();
    qDBusRegisterMetaType<QList<Method>>();
    process.setStandardOutputFile(QProcess::nullDevice());
    // Kept in a file so that start() can quote the mock's errors when its name does not appear.
    process.setStandardErrorFile(directory.filePath(QStringLiteral("mock.err")));
}

QString DbusMock::bluezTemplate()
{
    return QStringLiteral(BLUEZ_NODE_TEMPLATE);
}

DbusMock::~DbusMock()
{
    // A process stopped by pause() does not act on a termination request such as SIGTERM until it
    // is continued.
    resume();
    stopProcess(process);
}

bool DbusMock::start()
{
    if (!directory.isValid()) {
        failure = QStringLiteral("no temporary directory: ") + directory.errorString();
        return false;
    }
    if (!QDBusConnection::systemBus().isConnected()) {
        failure =
            QStringLiteral("no system bus: ") + QDBusConnection::systemBus().lastError().message();
        return false;
    }
    const QString logPath = directory.filePath(QStringLiteral("calls.log"));
    QFile::remove(logPath);
    // The offset belongs to the log just removed; kept, it would hide the first calls of the new
    // one.
    logStart = 0;
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                   QStringLiteral("--template"), templateName, QStringLiteral("-l"), logPath});
    if (!process.waitForStarted(PROCESS_WAIT_MS)) {
        failure = QStringLiteral("python3 did not start: ") + process.errorString();
        return false;
    }
    // A running interpreter is not enough: the template may still fail to load, and clients can
    // reach the mock only once it owns its name.
    if (!waitForName(true)) {
        failure = busName + QStringLiteral(" did not appear on the bus: ") + processErrors();
        stopProcess(process);
        return false;
    }
    return true;
}

bool DbusMock::stop()
{
    stopProcess(process);
    if (!waitForName(false)) {
        failure = busName + QStringLiteral(" stayed on the bus");
        return false;
    }
    return true;
}

bool DbusMock::reset()
{
    const QDBusMessage reply = call(mainPath, MOCK_INTERFACE, QStringLiteral("Reset"));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        failure = QStringLiteral("Reset failed: ") + reply.errorMessage();
        return false;
    }
    // Comes after the reply, so that calls logged before the reset finished are left out of
    // calls().
    clearCalls();
    return true;
}

bool DbusMock::pause()
{
    // The state is checked first because processId() is 0 without a process, and kill() with 0
    // would signal the test's own process group.
    if (process.state() != QProcess::Running || ::kill(pid_t(process.processId()), SIGSTOP) != 0) {
        failure = QStringLiteral("the mock cannot be paused: it does not run");
        return false;
    }
    return true;
}

bool DbusMock::resume()
{
    return process.state() == QProcess::Running && ::kill(pid_t(process.processId()), SIGCONT) == 0;
}

bool DbusMock::waitForName(bool present)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // The watcher is set up before the first query, so a change between that query and the wait is
    // still noticed.
    QDBusServiceWatcher watcher(busName, bus,
                                present ? QDBusServiceWatcher::WatchForRegistration
                                        : QDBusServiceWatcher::WatchForUnregistration);
    QSignalSpy changed(&watcher, present ? &QDBusServiceWatcher::serviceRegistered
                                         : &QDBusServiceWatcher::serviceUnregistered);
    const QDeadlineTimer deadline(PROCESS_WAIT_MS);
    while (bus.interface()->isServiceRegistered(busName).value() != present) {
        // A mock that has exited can no longer take the name, so waiting for it ends early. When
        // waiting for the name to go, the exit is expected and only the deadline counts.
        if (deadline.hasExpired() || (present && process.state() == QProcess::NotRunning))
            return false;
        // The result does not matter: after a signal or 500 ms the loop asks the bus again, and
        // that answer decides.
        changed.wait(RECHECK_MS);
    }
    return true;
}

QString DbusMock::processErrors() const
{
    QFile errors(directory.filePath(QStringLiteral("mock.err")));
    if (!errors.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(errors.readAll());
}

// Returns the calls logged since start() or the last clearCalls(), oldest first, or an empty list
// when the log cannot be read.
QStringList DbusMock::calls() const
{
    QFile log(directory.filePath(QStringLiteral("calls.log")));
    if (!log.open(QIODevice::ReadOnly) || !log.seek(logStart))
        return {};
    QStringList lines;
    for (const QByteArray& line : log.readAll().split('\n')) {
        // Each line is "<seconds> <call>".
        const QString call = QString::fromUtf8(line.mid(line.indexOf(' ') + 1));
        // Keeps method calls only. Emitted signals are dropped, and so are lines whose second word
        // is "raised:": "12.5 Pair raised: x" is cut to "Pair raised: x" and skipped.
        if (!call.isEmpty() && !call.startsWith(QLatin1String("emit ")) &&
            call.section(' ', 1, 1) != QLatin1String("raised:"))
            lines.append(call);
    }
    return lines;
}

void DbusMock::clearCalls()
{
    // Moves the starting point to the present end of the log instead of emptying a file the mock
    // writes to. A log that does not exist has size 0.
    logStart = QFile(directory.filePath(QStringLiteral("calls.log"))).size();
}

QDBusMessage DbusMock::call(const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(busName, path, interface, method);
    message.setArguments(arguments);
    // Blocks without running the event loop, for at most PROCESS_WAIT_MS. An error reply is
    // returned as it is, so callers have to check its type.
    const QDBusMessage reply =
        QDBusConnection::systemBus().call(message, QDBus::Block, PROCESS_WAIT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage)
        qWarning().noquote() << method + " on " + path + " failed: " + reply.errorMessage();
    return reply;
}

QList<QVariantList> DbusMock::methodCalls(const QString& path, const QString& method) const
{
    const QDBusMessage reply =
        call(path, MOCK_INTERFACE, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> calls;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return calls;
    // Has to be const: on a non-const QDBusArgument, beginStructure() would pick the overload for
    // writing.
    const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        qulonglong time = 0;
        QVariantList arguments;
        list.beginStructure();
        // Each entry is a time and the arguments of one call. The time is read only to get past
        // it.
        list >> time >> arguments;
        list.endStructure();
        calls.append(arguments);
    }
    list.endArray();
    return calls;
}

bool DbusMock::addObject(const QString& path, const QString& interface,
                         const QVariantMap& properties, const QList<Method>& methods) const
{
    // Any existing object will do to reach the mock's control interface.
    return call(QStringLiteral("/"), MOCK_INTERFACE, QStringLiteral("AddObject"),
                {path, interface, properties, QVariant::fromValue(methods)})
               .type() == QDBusMessage::ReplyMessage;
}

// Sent to the object at path itself, which therefore has to exist already, unlike in addObject().
bool DbusMock::addMethod(const QString& path, const QString& interface, const Method& method) const
{
    return call(path, MOCK_INTERFACE, QStringLiteral("AddMethod"),
                {interface, method.name, method.inSignature, method.outSignature, method.code})
               .type() == QDBusMessage::ReplyMessage;
}

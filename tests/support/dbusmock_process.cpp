/*
 * Starts a python-dbusmock template as a child process and drives it with blocking D-Bus calls.
 * start() has to succeed first: it runs a local event loop until the bus name appears or the
 * attempt has failed. Afterwards addObject(), addMethod() and methodCalls() are thin layers over
 * call(), which sends to busName and logs error replies. Methods cross the bus through the two
 * stream operators, whose type the constructor registers.
 */
#include "dbusmock_process.h"

#include "process_wait.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QEventLoop>
#include <QTimer>

const QString DbusMockProcess::MOCK_INTERFACE = QStringLiteral("org.freedesktop.DBus.Mock");

// Needed before a Method or a list of them can be put into a QVariant, as addObject() does.
Q_DECLARE_METATYPE(DbusMockProcess::Method)

// Found by argument-dependent lookup from QtDBus's marshalling templates, so
// outside any anonymous namespace.
QDBusArgument& operator<<(QDBusArgument& argument, const DbusMockProcess::Method& method)
{
    // Four strings in one struct, (ssss) on the bus. The mock sees only positions, so swapping two
    // fields here would still be accepted as a type but mix up, say, the signatures.
    argument.beginStructure();
    argument << method.name << method.inSignature << method.outSignature << method.code;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DbusMockProcess::Method& method)
{
    // Has to mirror operator<< field by field, as both describe the same struct.
    argument.beginStructure();
    argument >> method.name >> method.inSignature >> method.outSignature >> method.code;
    argument.endStructure();
    return argument;
}

namespace
{
bool succeeded(const QDBusMessage& reply)
{
    // Other types count as failure, including the error reply QtDBus itself produces when a call
    // times out.
    return reply.type() == QDBusMessage::ReplyMessage;
}
} // namespace

DbusMockProcess::DbusMockProcess(const QString& templateName, const QString& busName)
    : busName(busName), templateName(templateName)
{
    qDBusRegisterMetaType<Method>();
    qDBusRegisterMetaType<QList<Method>>();
    // Output and error output end up in one stream, so the single readAll() in start() gets a
    // Python traceback along with anything else printed.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

DbusMockProcess::~DbusMockProcess()
{
    stopProcess(process);
}

bool DbusMockProcess::start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        failure = QStringLiteral("no system bus: ") + bus.lastError().message();
        return false;
    }
    QDBusServiceWatcher watcher(busName, bus, QDBusServiceWatcher::WatchForRegistration);
    QEventLoop loop;
    // The name appearing, the process ending, a process error and the time limit each end the
    // loop. None of them decides the result: that is left to the question to the bus after the
    // loop.
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    // With the loop as receiver, a timer still pending when start() returns is dropped together
    // with the loop.
    QTimer::singleShot(PROCESS_WAIT_MS, &loop, &QEventLoop::quit);
    // The system's Python, which has Debian's dbusmock.
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                   QStringLiteral("--template"), templateName});
    // The watcher is in place before the name can appear.
    if (!bus.interface()->isServiceRegistered(busName))
        loop.exec();
    // A name that was there before the loop, or came at the last moment, counts just as one that
    // was announced.
    if (bus.interface()->isServiceRegistered(busName))
        return true;
    // The message is put together before stopProcess(), while the process error and the output
    // still tell of the failed start and not of the stopping.
    failure =
        QStringLiteral("the %1 mock did not come up: %2 %3")
            .arg(templateName, process.errorString(), QString::fromLocal8Bit(process.readAll()));
    stopProcess(process);
    return false;
}

QDBusMessage DbusMockProcess::call(const QString& path, const QString& interface,
                                   const QString& method, const QVariantList& arguments) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(busName, path, interface, method);
    message.setArguments(arguments);
    // Blocks without running the event loop, for at most PROCESS_WAIT_MS.
    const QDBusMessage reply =
        QDBusConnection::systemBus().call(message, QDBus::Block, PROCESS_WAIT_MS);
    if (!succeeded(reply))
        qWarning().noquote() << path + ' ' + interface + '.' + method + ": " + reply.errorName() +
                                    ' ' + reply.errorMessage();
    return reply;
}

bool DbusMockProcess::addObject(const QString& path, const QString& interface,
                                const QVariantMap& properties, const QList<Method>& methods) const
{
    // Any existing object will do to reach the mock's control interface.
    return succeeded(call(QStringLiteral("/"), MOCK_INTERFACE, QStringLiteral("AddObject"),
                          {path, interface, properties, QVariant::fromValue(methods)}));
}

bool DbusMockProcess::addMethod(const QString& path, const QString& interface,
                                const Method& method) const
{
    return succeeded(
        call(path, MOCK_INTERFACE, QStringLiteral("AddMethod"),
             {interface, method.name, method.inSignature, method.outSignature, method.code}));
}

QList<QVariantList> DbusMockProcess::methodCalls(const QString& path, const QString& method) const
{
    const QDBusMessage reply =
        call(path, MOCK_INTERFACE, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> calls;
    // Callers get the same empty list for a failed request as for a method that was not called.
    if (!succeeded(reply))
        return calls;
    // a(tav): when each call came, and its arguments.
    const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        qulonglong time;
        QVariantList arguments;
        list.beginStructure();
        // D-Bus arguments are read strictly in sequence, so the time is taken out first even
        // though it is then dropped.
        list >> time >> arguments;
        list.endStructure();
        calls.append(arguments);
    }
    list.endArray();
    return calls;
}

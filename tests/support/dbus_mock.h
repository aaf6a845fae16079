#pragma once

#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

// A python-dbusmock template (networkmanager, bluez5, the path of one of the
// project's own such as bluezTemplate(), ...) serving its name
// on the test system bus (see TestSystemBus), run as Debian's
// /usr/bin/python3 -m dbusmock. The mock writes every call it receives to a
// log, which the test reads to see what the code under test asked.
//
// Starting a mock takes a Python start-up; between test cases put it back
// into its first state with reset() instead.
class DbusMock
{
public:
    // A method of a mock object: Python code that sees its arguments as
    // `args`, may set `ret`, and may raise dbus.exceptions.DBusException.
    struct Method {
        QString name;
        QString inSignature;
        QString outSignature;
        QString code;
    };

    // `mainPath` is the template's main object, the one whose Reset restores
    // the template's first state.
    DbusMock(const QString& templateName, const QString& busName, const QString& mainPath);
    // BlueZ as the tests' nodes meet it, shared with the Python test kit
    // (testkit/bluez_node_template.py): bluez5's template with devices whose
    // Pair asks the agent the node registered.
    static QString bluezTemplate();
    virtual ~DbusMock();
    DbusMock(const DbusMock&) = delete;
    DbusMock& operator=(const DbusMock&) = delete;

    // Each returns false, with the reason in error(), when it did not succeed.
    // Starts the mock and waits until its name is on the bus.
    bool start();
    // Ends the mock and waits until its name has left the bus.
    bool stop();
    // Back to the template's first state, with an empty call log.
    bool reset();
    // Freezes the mock, and lets it go on: while paused it keeps its name on
    // the bus and answers nothing; the calls sent to it wait and are served,
    // and logged, once it goes on.
    bool pause();
    bool resume();
    QString error() const { return failure; }

    // The calls received since the last reset() or clearCalls(), oldest first,
    // one line each as the mock logs them without its time stamp: the method
    // name and its arguments ("GetDevices", "Delete"), or for properties
    // "Get <path> <interface>.<name>". The mock's own calls while it serves
    // one are there too. Signals it emits and the failures it reports are
    // left out.
    QStringList calls() const;
    void clearCalls();

    // A blocking call to an object of the mock; on failure the error reply,
    // which is also logged as a warning.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) const;
    // The arguments of every call of `method` that the object at `path`
    // received since the last reset, oldest first.
    QList<QVariantList> methodCalls(const QString& path, const QString& method) const;

    // Objects and methods beyond the template's own. Property values must
    // carry their D-Bus types: QStringList for "as", QByteArray for "ay",
    // QDBusObjectPath for "o". Each returns false, with a warning, when the
    // mock refused.
    bool addObject(const QString& path, const QString& interface, const QVariantMap& properties,
                   const QList<Method>& methods = {}) const;
    bool addMethod(const QString& path, const QString& interface, const Method& method) const;

    const QString busName;

private:
    bool waitForName(bool present);
    QString processErrors() const;

    const QString templateName;
    const QString mainPath;
    QTemporaryDir directory;
    QProcess process;
    qint64 logStart = 0;
    QString failure;
};

#pragma once

#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// A python-dbusmock template (bluez5, networkmanager, ...) serving its name on
// the system bus, normally a PrivateSystemBus: Debian's /usr/bin/python3 -m
// dbusmock --template NAME. Besides the template's own control methods, every
// object of the mock has dbusmock's org.freedesktop.DBus.Mock interface, through
// which a test adds objects and methods and reads the calls received.
class DbusMockProcess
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

    static const QString MOCK_INTERFACE;

    DbusMockProcess(const QString& templateName, const QString& busName);
    ~DbusMockProcess();
    DbusMockProcess(const DbusMockProcess&) = delete;
    DbusMockProcess& operator=(const DbusMockProcess&) = delete;

    // Starts the mock and returns once its name is on the bus; false, with
    // the reason in error(), when it did not get there.
    bool start();
    QString error() const { return failure; }

    // A blocking call; an error reply is also logged as a warning.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) const;
    // Property values must carry their D-Bus types: QStringList for "as",
    // QByteArray for "ay", QDBusObjectPath for "o". Each returns false, with
    // a warning, when the mock refused.
    bool addObject(const QString& path, const QString& interface, const QVariantMap& properties,
                   const QList<Method>& methods = {}) const;
    bool addMethod(const QString& path, const QString& interface, const Method& method) const;
    // The arguments of every call of `method` that the object at `path`
    // received, oldest first.
    QList<QVariantList> methodCalls(const QString& path, const QString& method) const;

    const QString busName;

private:
    const QString templateName;
    QProcess process;
    QString failure;
};

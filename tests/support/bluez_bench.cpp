/*
 * Puts a mocked BlueZ on a private system bus, with temporary directories for the node under test,
 * and lets a test add, pair and query devices. start() comes first, then reset() before each case,
 * since it adds the adapter hci0 that the device calls name. Changes to BlueZ go through the
 * mock's control interface, while paired() reads the ordinary property interface as a client
 * would. Recorded brltty starts and the Classic devices pass through files in those directories.
 */
#include "bluez_bench.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>

namespace
{
const QString DEVICE_INTERFACE = QStringLiteral("org.bluez.Device1");
const QString MOCK_INTERFACE = QStringLiteral("org.bluez.Mock");

// The strings are the template's own names for the behaviours, so both sides have to change
// together.
QString pairingName(BluezBench::Pairing pairing)
{
    switch (pairing) {
    case BluezBench::Pairing::Pin:
        return QStringLiteral("pin");
    case BluezBench::Pairing::PinAfterFailure:
        return QStringLiteral("pin-after-failure");
    case BluezBench::Pairing::PinAfterCancel:
        return QStringLiteral("pin-after-cancel");
    case BluezBench::Pairing::Canceled:
        return QStringLiteral("canceled");
    case BluezBench::Pairing::Confirmation:
        return QStringLiteral("confirmation");
    case BluezBench::Pairing::Unasked:
        return QStringLiteral("unasked");
    case BluezBench::Pairing::Fails:
        return QStringLiteral("fails");
    }
    return QString();
}
} // namespace

// Members are built in the order of their declaration and destroyed in reverse, so the mock ends
// while its bus still exists.
BluezBench::BluezBench()
    : mock(DbusMock::bluezTemplate(), QStringLiteral("org.bluez"), QStringLiteral("/"))
{
}

bool BluezBench::start(const QString& application, const QByteArray& brltty)
{
    if (!root.isValid() || !radio.isValid() || !settings.isValid()) {
        failure = QStringLiteral("no temporary directory");
        return false;
    }
    if (!bus.error().isEmpty()) {
        failure = bus.error();
        return false;
    }
    if (!mock.start()) {
        failure = mock.error();
        return false;
    }

    qputenv("TESSARY_ROOT", root.path().toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("Quorrel"));
    QCoreApplication::setApplicationName(application);
    // setPath does not move QSettings objects that already exist, so start() has to run before the
    // code under test creates one.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

    QFile program(root.filePath(QStringLiteral("sbin/brltty")));
    bool written = QDir(root.path()).mkpath(QStringLiteral("sbin")) &&
                   program.open(QIODevice::WriteOnly) && program.write(brltty) == brltty.size();
    // Closed before it is made executable: nobody can run a file open for writing.
    program.close();
    // The && chain stops at the first failure, so a program not written in full is not made
    // executable.
    written =
        written && program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!written)
        failure =
            QStringLiteral("cannot write %1: %2").arg(program.fileName(), program.errorString());
    return written;
}

bool BluezBench::reset()
{
    if (!mock.reset()) {
        failure = mock.error();
        return false;
    }
    if (mock.call(QStringLiteral("/"), MOCK_INTERFACE, QStringLiteral("AddAdapter"),
                  {QStringLiteral("hci0"), QStringLiteral("node")})
            .type() != QDBusMessage::ReplyMessage) {
        failure = QStringLiteral("the mock added no adapter hci0");
        return false;
    }
    // The results are ignored because a file that was never written is fine too: brlttyCalls()
    // then returns an empty list.
    QFile::remove(root.filePath(QStringLiteral("brltty.calls")));
    QFile::remove(radio.filePath(QStringLiteral("classic.json")));
    return true;
}

QString BluezBench::addDevice(const QString& address, const QString& name, Pairing pairing,
                              const QString& pin)
{
    const QString path =
        mock.call(QStringLiteral("/"), MOCK_INTERFACE, QStringLiteral("AddPairingDevice"),
                  {QStringLiteral("hci0"), address, name, pairingName(pairing), pin})
            .arguments()
            .value(0)
            .toString();
    if (path.isEmpty())
        failure = QStringLiteral("the mock refused the device ") + address;
    return path;
}

bool BluezBench::pairDevice(const QString& address, int deviceClass)
{
    if (mock.call(QStringLiteral("/"), MOCK_INTERFACE, QStringLiteral("PairDevice"),
                  {QStringLiteral("hci0"), address, deviceClass})
            .type() == QDBusMessage::ReplyMessage)
        return true;
    failure = QStringLiteral("the mock did not pair ") + address;
    return false;
}

// Opening for writing truncates, so each call replaces the whole list. A failure shows only in the
// result; error() keeps its old text.
bool BluezBench::writeClassic(const QJsonArray& devices) const
{
    QFile file(radio.filePath(QStringLiteral("classic.json")));
    const QByteArray json = QJsonDocument(devices).toJson();
    return file.open(QIODevice::WriteOnly) && file.write(json) == json.size();
}

// An error reply also gives false, so false does not prove that BlueZ knows the device.
bool BluezBench::paired(const QString& address) const
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), devicePath(address),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({DEVICE_INTERFACE, QStringLiteral("Paired")});
    const QDBusMessage reply = QDBusConnection::systemBus().call(get);
    // Get returns the property wrapped in a D-Bus variant, which has to be unwrapped before the
    // bool can be read.
    return reply.type() == QDBusMessage::ReplyMessage &&
           reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

QStringList BluezBench::brlttyCalls() const
{
    QFile file(root.filePath(QStringLiteral("brltty.calls")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Replaces the colons only, so AA:BB gives /org/bluez/hci0/dev_AA_BB; the case of the letters is
// kept.
QString BluezBench::devicePath(const QString& address)
{
    return QStringLiteral("/org/bluez/hci0/dev_") + QString(address).replace(':', '_');
}

#pragma once

#include "dbus_mock.h"
#include "test_system_bus.h"

#include <QJsonArray>
#include <QStringList>
#include <QTemporaryDir>

// BlueZ as the tests' template of it plays it (DbusMock::bluezTemplate()) on
// a private system bus, with the sandbox root the node's programs run from (TESSARY_ROOT), the
// directory the simulated radio lists the Classic devices in range in, and the
// directory of the user's settings.
//
// Qt looks for BlueZ once, at its first Bluetooth call, and connects to the
// system bus once per process: create the bench in initTestCase and keep it
// for the whole test program.
class BluezBench
{
public:
    // How a device's Pair behaves, as the template names it: it asks the
    // agent of the node, as BlueZ does, and pairs only on the right answer
    // (Pin: RequestPinCode gives the device's PIN; Confirmation:
    // RequestConfirmation is accepted); the first attempt of PinAfterFailure
    // fails whatever the answer, that of PinAfterCancel is canceled, every
    // one of Canceled is; Unasked pairs without asking an agent, and a device
    // that Fails never answers.
    enum class Pairing {
        Pin,
        PinAfterFailure,
        PinAfterCancel,
        Canceled,
        Confirmation,
        Unasked,
        Fails
    };

    BluezBench();

    // Each returns false, with the reason in error(), when it did not succeed.
    // Starts the mock, points TESSARY_ROOT at the root and the settings of
    // `application` at the settings directory, and writes `brltty` as the
    // root's executable sbin/brltty.
    bool start(const QString& application, const QByteArray& brltty);
    // Between cases: BlueZ with just the adapter hci0, no brltty call
    // recorded, no Classic device in range.
    bool reset();
    QString error() const { return failure; }

    // Makes BlueZ know the device, whose Pair behaves as `pairing` with the
    // device's PIN `pin`; its object path, or an empty one when the mock
    // refused.
    QString addDevice(const QString& address, const QString& name, Pairing pairing,
                      const QString& pin = QString());
    // BlueZ pairs the device of this class, as if it had paired before.
    bool pairDevice(const QString& address, int deviceClass);

    // The devices in range, as the simulated radio's classic.json lists them.
    bool writeClassic(const QJsonArray& devices) const;
    // Whether BlueZ reports the device paired.
    bool paired(const QString& address) const;
    // The arguments of every start of the root's brltty, oldest first, as the
    // recording program writes them to the root's brltty.calls.
    QStringList brlttyCalls() const;
    static QString devicePath(const QString& address);

    TestSystemBus bus;
    DbusMock mock;
    QTemporaryDir root;
    QTemporaryDir radio;
    QTemporaryDir settings;

private:
    QString failure;
};

/*
 * Answers the pairing calls that reach the parent object over D-Bus. Each slot first runs the same
 * gate, which compares the caller with the current owner of BlueZ's name and, on a mismatch, sends
 * the error reply itself, so the slot has only to return. Past the gate the PIN request hands out
 * the stored PIN, the authorization request is turned down with an error, and the other slots log
 * and return normally, which Qt sends as a successful reply.
 */
#include "bluetooth/v_pairing_agent_adaptor.h"

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusReply>
#include <QDebug>

namespace
{
const QString BLUEZ_SERVICE = QStringLiteral("org.bluez");
const QString REJECTED = QStringLiteral("org.bluez.Error.Rejected");
} // namespace

VPairingAgentAdaptor::VPairingAgentAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}

bool VPairingAgentAdaptor::refusedUnlessBluez() const
{
    auto* context = dynamic_cast<QDBusContext*>(parent());
    // A direct call from within the process has no D-Bus message and so no caller to compare; it
    // passes.
    if (!context || !context->calledFromDBus())
        return false;
    // Any program on the bus can reach the agent: only the daemon that pairs
    // may learn a PIN or have a pairing confirmed.
    const QString caller = context->message().service();
    // Asked anew on every call, because the owner's unique name changes when the daemon restarts.
    // An invalid reply, as when nobody owns the name, ends in a refusal.
    const QDBusReply<QString> bluez =
        context->connection().interface()->serviceOwner(BLUEZ_SERVICE);
    if (bluez.isValid() && bluez.value() == caller)
        return false;
    qDebug().noquote() << QStringLiteral("Agent call of ") + context->message().member() +
                              QStringLiteral(" refused: ") + caller +
                              QStringLiteral(" is not BlueZ");
    // Sending an error marks the reply as given, so Qt adds no normal one when the slot returns.
    context->sendErrorReply(REJECTED, QStringLiteral("Only BlueZ may call the pairing agent"));
    return true;
}

void VPairingAgentAdaptor::AuthorizeService(const QDBusObjectPath&, const QString&)
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "AuthorizeService is not implemented";
}

void VPairingAgentAdaptor::Cancel()
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "Cancel is not implemented";
}

void VPairingAgentAdaptor::DisplayPasskey(const QDBusObjectPath&, uint, ushort)
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "DisplayPasskey is not implemented";
}

void VPairingAgentAdaptor::DisplayPinCode(const QDBusObjectPath&, const QString&)
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "DisplayPinCode is not implemented";
}

void VPairingAgentAdaptor::Release()
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "Release is not implemented";
}

void VPairingAgentAdaptor::RequestAuthorization(const QDBusObjectPath&)
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "RequestAuthorization is not implemented";
    // Nobody is there to allow an unknown device in.
    auto* context = dynamic_cast<QDBusContext*>(parent());
    if (context && context->calledFromDBus())
        context->sendErrorReply(REJECTED, QStringLiteral("Authorization refused"));
}

void VPairingAgentAdaptor::RequestConfirmation(const QDBusObjectPath&, uint)
{
    if (refusedUnlessBluez())
        return;
    qDebug() << "RequestConfirmation is not implemented";
}

uint VPairingAgentAdaptor::RequestPasskey(const QDBusObjectPath&)
{
    // After a refusal the returned value goes nowhere: the error was the reply.
    if (refusedUnlessBluez())
        return 0;
    qDebug() << "RequestPasskey is not implemented";
    return 0;
}

QString VPairingAgentAdaptor::RequestPinCode(const QDBusObjectPath&)
{
    if (refusedUnlessBluez())
        return QString();
    return pinCode;
}

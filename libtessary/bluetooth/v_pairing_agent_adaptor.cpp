#include "bluetooth/v_pairing_agent_adaptor.h"

#include <QDBusContext>
#include <QDebug>

VPairingAgentAdaptor::VPairingAgentAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}

void VPairingAgentAdaptor::AuthorizeService(const QDBusObjectPath&, const QString&)
{
    qDebug() << "AuthorizeService is not implemented";
}

void VPairingAgentAdaptor::Cancel()
{
    qDebug() << "Cancel is not implemented";
}

void VPairingAgentAdaptor::DisplayPasskey(const QDBusObjectPath&, uint, ushort)
{
    qDebug() << "DisplayPasskey is not implemented";
}

void VPairingAgentAdaptor::DisplayPinCode(const QDBusObjectPath&, const QString&)
{
    qDebug() << "DisplayPinCode is not implemented";
}

void VPairingAgentAdaptor::Release()
{
    qDebug() << "Release is not implemented";
}

void VPairingAgentAdaptor::RequestAuthorization(const QDBusObjectPath&)
{
    qDebug() << "RequestAuthorization is not implemented";
    // Nobody is there to allow an unknown device in.
    auto* context = dynamic_cast<QDBusContext*>(parent());
    if (context && context->calledFromDBus())
        context->sendErrorReply(QStringLiteral("org.bluez.Error.Rejected"),
                                QStringLiteral("Authorization refused"));
}

void VPairingAgentAdaptor::RequestConfirmation(const QDBusObjectPath&, uint)
{
    qDebug() << "RequestConfirmation is not implemented";
}

uint VPairingAgentAdaptor::RequestPasskey(const QDBusObjectPath&)
{
    qDebug() << "RequestPasskey is not implemented";
    return 0;
}

QString VPairingAgentAdaptor::RequestPinCode(const QDBusObjectPath&)
{
    return pinCode;
}

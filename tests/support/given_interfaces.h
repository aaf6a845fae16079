#pragma once

#include "wifi/v_network_interfaces.h"

#include <QStringList>

// The network interfaces of a machine that a test describes: this kernel has
// no wireless support, so the machine's own list never holds a Wi-Fi one.
class GivenInterfaces : public VNetworkInterfaces
{
public:
    explicit GivenInterfaces(QList<Interface> interfaces) : interfaces(std::move(interfaces)) {}
    QList<Interface> list() const override { return interfaces; }

    static Interface interface(const QString& name, QNetworkInterface::InterfaceType type,
                               bool running, const QStringList& addresses = {})
    {
        Interface made;
        made.name = name;
        made.type = type;
        made.running = running;
        for (const QString& address : addresses)
            made.addresses.append(QHostAddress(address));
        return made;
    }

private:
    QList<Interface> interfaces;
};

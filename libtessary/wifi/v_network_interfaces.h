#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>

// The machine's network interfaces, as far as the Wi-Fi client asks about
// them. A kernel without wireless support can have no Wi-Fi interface, so a
// test hands the client a list of its own through a subclass.
class VNetworkInterfaces
{
public:
    struct Interface {
        QString name;
        QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
        bool running = false;
        // In the order the system lists them.
        QList<QHostAddress> addresses;
    };

    virtual ~VNetworkInterfaces() = default;

    // The system's interfaces, in its order.
    virtual QList<Interface> list() const;
};

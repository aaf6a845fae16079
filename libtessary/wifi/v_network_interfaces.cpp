/*
 * Copies Qt's view of the system's network interfaces into plain entries, afresh on each call and
 * with nothing cached, keeping addresses of both IP families but not their netmasks.
 */
#include "wifi/v_network_interfaces.h"

QList<VNetworkInterfaces::Interface> VNetworkInterfaces::list() const
{
    QList<Interface> interfaces;
    for (const QNetworkInterface& system : QNetworkInterface::allInterfaces()) {
        Interface entry;
        entry.name = system.name();
        entry.type = system.type();
        entry.running = system.flags().testFlag(QNetworkInterface::IsRunning);
        for (const QNetworkAddressEntry& address : system.addressEntries())
            entry.addresses.append(address.ip());
        interfaces.append(entry);
    }
    return interfaces;
}

/*
 * Feeds lists of interfaces to a VWiFiManager through GivenInterfaces and checks the two answers
 * drawn from them. The Wi-Fi address is the first IPv4 address of the first running Wi-Fi
 * interface; the Ethernet flag tells whether a running Ethernet interface is in the list. Each row
 * of choice_data gives one list with both answers, and choice builds a fresh manager for it.
 */
#include "wifi/v_network_interfaces.h"
#include "wifi/v_wifi_manager.h"

#include <QtTest>

using Interface = VNetworkInterfaces::Interface;
using Type = QNetworkInterface::InterfaceType;

// A QList<Interface> can be a data column only if Interface is a metatype, and the macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Interface)

namespace
{
// The interfaces of a machine the test describes.
class GivenInterfaces : public VNetworkInterfaces
{
public:
    explicit GivenInterfaces(QList<Interface> interfaces) : interfaces(std::move(interfaces)) {}
    QList<Interface> list() const override { return interfaces; }

private:
    QList<Interface> interfaces;
};

Interface interface(Type type, bool running, const QStringList& addresses = {})
{
    Interface made;
    made.type = type;
    made.running = running;
    for (const QString& address : addresses)
        made.addresses.append(QHostAddress(address));
    return made;
}
} // namespace

// Which interface the Wi-Fi client takes for the node's Wi-Fi address and for
// its Ethernet flag. This kernel has no wireless support, so the machine's own
// list can never hold a Wi-Fi interface; the cases give lists of their own.
class TestWiFiInterfaceChoice : public QObject
{
    Q_OBJECT
private slots:
    void choice_data();
    void choice();
};

void TestWiFiInterfaceChoice::choice_data()
{
    QTest::addColumn<QList<Interface>>("interfaces");
    QTest::addColumn<quint32>("wifiAddress");
    QTest::addColumn<bool>("ethernet");

    const Interface loopback = interface(QNetworkInterface::Loopback, true, {"127.0.0.1", "::1"});
    const Interface wiredUp = interface(QNetworkInterface::Ethernet, true, {"10.0.0.2"});
    const Interface wiredDown = interface(QNetworkInterface::Ethernet, false, {"10.0.0.3"});
    const Interface wifi = interface(QNetworkInterface::Wifi, true, {"192.168.1.20"});

    QTest::newRow("no interfaces") << QList<Interface>{} << 0u << false;
    QTest::newRow("loopback and Ethernet only")
        << QList<Interface>{loopback, wiredUp} << 0u << true;
    QTest::newRow("running Wi-Fi among others")
        << QList<Interface>{loopback, wiredDown, wifi} << 0xC0A80114u << false;
    QTest::newRow("IPv4 after IPv6 addresses")
        << QList<Interface>{loopback,
                            interface(QNetworkInterface::Wifi, true,
                                      {"fe80::1", "2001:db8::20", "172.16.5.9", "172.16.5.10"})}
        << 0xAC100509u << false;
    // An address alone is not enough: the interface has to be running.
    QTest::newRow("Wi-Fi not running, with an address")
        << QList<Interface>{interface(QNetworkInterface::Wifi, false, {"192.168.7.7"}), wiredUp}
        << 0u << true;
    // The first is passed over because it is not running, the second decides, and the third
    // changes nothing although it runs and has an address.
    QTest::newRow("the first running Wi-Fi counts")
        << QList<Interface>{interface(QNetworkInterface::Wifi, false, {"192.168.7.7"}), wifi,
                            interface(QNetworkInterface::Wifi, true, {"192.168.9.9"})}
        << 0xC0A80114u << false;
    // The search does not go on to the second interface, which has an IPv4 address: the first
    // running one decides even when it yields 0.
    QTest::newRow("first running Wi-Fi without IPv4")
        << QList<Interface>{interface(QNetworkInterface::Wifi, true, {"fe80::2"}), wifi} << 0u
        << false;
}

void TestWiFiInterfaceChoice::choice()
{
    QFETCH(QList<Interface>, interfaces);
    QFETCH(quint32, wifiAddress);
    QFETCH(bool, ethernet);
    const VWiFiManager manager(nullptr, std::make_shared<GivenInterfaces>(interfaces));
    QCOMPARE(manager.currentWiFiIpAddress(), wifiAddress);
    QCOMPARE(manager.ethernetConnected(), ethernet);
}

QTEST_GUILESS_MAIN(TestWiFiInterfaceChoice)
#include "tst_wifi_interface_choice.moc"

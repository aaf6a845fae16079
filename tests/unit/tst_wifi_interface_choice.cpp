/*
 * Runs one check over a table of interface lists: each row's list goes through GivenInterfaces
 * into a new VWiFiManager, whose ethernetConnected() must equal the row's expected flag.
 */
#include "given_interfaces.h"
#include "wifi/v_wifi_manager.h"

#include <QtTest>

using Interface = VNetworkInterfaces::Interface;

// Qt builds the metatype of QList<Interface>, the column type below, from this declaration of its
// element type.
Q_DECLARE_METATYPE(Interface)

namespace
{
Interface interface(QNetworkInterface::InterfaceType type, bool running,
                    const QStringList& addresses = {})
{
    return GivenInterfaces::interface(QString(), type, running, addresses);
}
} // namespace

// Which interfaces make the Wi-Fi client's Ethernet flag. (Its Wi-Fi address
// is the one of the interface that NetworkManager connected: tested against
// NetworkManager's mock.)
class TestWiFiInterfaceChoice : public QObject
{
    Q_OBJECT
private slots:
    void ethernet_data();
    void ethernet();
};

void TestWiFiInterfaceChoice::ethernet_data()
{
    // Column names and types must match the QFETCH calls in ethernet(), or the test fails at run
    // time.
    QTest::addColumn<QList<Interface>>("interfaces");
    QTest::addColumn<bool>("ethernet");

    const Interface loopback = interface(QNetworkInterface::Loopback, true, {"127.0.0.1", "::1"});
    const Interface wiredUp = interface(QNetworkInterface::Ethernet, true, {"10.0.0.2"});
    const Interface wiredDown = interface(QNetworkInterface::Ethernet, false, {"10.0.0.3"});
    const Interface wifi = interface(QNetworkInterface::Wifi, true, {"192.168.1.20"});

    QTest::newRow("no interfaces") << QList<Interface>{} << false;
    QTest::newRow("loopback and Ethernet") << QList<Interface>{loopback, wiredUp} << true;
    QTest::newRow("Ethernet down, Wi-Fi running")
        << QList<Interface>{loopback, wiredDown, wifi} << false;
    // The running wired interface comes last, so a search that stopped at wiredDown, the first
    // Ethernet entry, would give false and fail here.
    QTest::newRow("a running one among others")
        << QList<Interface>{wiredDown, wifi, wiredUp} << true;
}

void TestWiFiInterfaceChoice::ethernet()
{
    QFETCH(QList<Interface>, interfaces);
    QFETCH(bool, ethernet);
    const VWiFiManager manager(nullptr, std::make_shared<GivenInterfaces>(interfaces));
    QCOMPARE(manager.ethernetConnected(), ethernet);
}

// Runs on QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestWiFiInterfaceChoice)
#include "tst_wifi_interface_choice.moc"

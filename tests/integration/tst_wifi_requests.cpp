#include "message_log.h"
#include "network_manager_mock.h"
#include "process_wait.h"
#include "test_node.h"
#include "test_system_bus.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QTimer>

using P = VHalvexPeripheral;
using NM = NetworkManagerMock;

namespace
{
// Looked for as plain text in the log and in the recorded calls, so it has to be a string that
// would not turn up there for another reason.
const QString PASSWORD = QStringLiteral("s3cret-Pass phrase");

// A test node with the Halvex connected to it.
struct WiFiBench : NodeBench {
    WiFiBench()
    {
        node.useUnhurriedWiFiClient();
        node.start(true);
        connectHalvex();
    }

    bool monitorWiFi(bool start = true)
    {
        return central.subscribe(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID, start);
    }

    // The access-point list as the central reads it, one entry each:
    // "<ssid> <saved> <active> <password required> <strength>". The central
    // learns the count only from notifications, so it is taken from the node.
    QStringList shownAccessPoints() const
    {
        QStringList shown;
        const QByteArray count =
            node.adapter->characteristicValue(P::ACCESS_POINTS_COUNT_CHARACTERISTIC_UUID);
        // The count is one unsigned byte; without uchar, 128 or more could turn negative and end
        // the loop at once. An empty value counts as 0 and gives an empty list.
        for (int i = 0; i < (count.isEmpty() ? 0 : uchar(count.at(0))); ++i) {
            const QBluetoothUuid& slot = P::ACCESS_POINTS_CHARACTERISTIC_UUID.at(i);
            // Four bytes are needed here: 1, 0, 1, 70 for "Home" become "Home 1 0 1 70".
            const QByteArray flags = central.readDescriptor(slot, P::FLAGS_DESCRIPTOR_UUID);
            shown.append(QStringLiteral("%1 %2 %3 %4 %5")
                             .arg(QString::fromUtf8(central.read(slot)))
                             .arg(int(flags.at(0)))
                             .arg(int(flags.at(1)))
                             .arg(int(flags.at(2)))
                             .arg(int(uchar(flags.at(3)))));
        }
        return shown;
    }
};

// How many times the node listed the access points since the mock's calls
// were last cleared. Qt's own NetworkManager support, which the node's network
// access manager starts, and the mock's own code call some of the methods the
// listing calls; the strength of an access point is read by the listing only.
int listings(const NM& nm)
{
    // Only the access point "home" is matched, so a listing counts once however many others there
    // are. It must therefore be in range whenever a test counts, and init() adds it for every
    // case.
    return nm.calls()
        .filter(QRegularExpression("^Get \\S+/AccessPoint/home \\S+AccessPoint.Strength$"))
        .size();
}

// The names of the calls in `calls` that change NetworkManager's profiles or
// connections.
QStringList changes(const QStringList& calls)
{
    static const QStringList changing{"ActivateConnection", "AddAndActivateConnection", "Delete"};
    QStringList names;
    for (const QString& call : calls) {
        const QString name = call.section(' ', 0, 0);
        // Whole names are compared because "AddAndActivateConnection" also contains
        // "ActivateConnection". Order and repeats are kept.
        if (changing.contains(name))
            names.append(name);
    }
    return names;
}
} // namespace

// The node's handling of the Halvex's Wi-Fi requests, through the in-memory
// central, against NetworkManager's mock on a system bus of the test's own.
class TestWiFiRequests : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void monitoringListsAtOnceThenOnTimer();
    void requests_data();
    void requests();
    void passwordGoesOnlyToNetworkManager();
    void addedNetworkActivation_data();
    void addedNetworkActivation();
    void networkManagerGoneWhileActivating();

private:
    // The active connection NetworkManager made for the node's request.
    QString firstActiveConnection() const;

    // Declared before the mock: members are built in this order and destroyed in reverse, so the
    // bus outlives the mock that uses it.
    TestSystemBus bus;
    NM nm;
    QString wlan0;
    QString homeProfile;
    QString cafe;
};

void TestWiFiRequests::initTestCase()
{
    QVERIFY2(bus.error().isEmpty(), qPrintable(bus.error()));
    QVERIFY2(nm.start(), qPrintable(nm.error()));
}

// Every case sees "Home", saved, and "Cafe", both secured, and a saved
// "Faraway" out of range.
void TestWiFiRequests::init()
{
    QVERIFY2(nm.reset(), qPrintable(nm.error()));
    wlan0 = nm.addWiFiDevice("wlan0");
    QVERIFY(!nm.addAccessPoint(wlan0, "home", "Home").isEmpty());
    cafe = nm.addAccessPoint(wlan0, "cafe", "Cafe");
    QVERIFY(!cafe.isEmpty());
    homeProfile = nm.addWiFiConnection(wlan0, "home_profile", "Home");
    QVERIFY(!homeProfile.isEmpty());
    String_String_Variant_Map_Map faraway;
    // The name is given only as the profile's id, so the row that removes "Faraway" depends on the
    // node finding the profile by id.
    faraway["connection"] = QVariantMap{{"type", "802-11-wireless"}, {"id", "Faraway"}};
    QVERIFY(!nm.addConnection(faraway).isEmpty());
    nm.clearCalls();
}

void TestWiFiRequests::monitoringListsAtOnceThenOnTimer()
{
    WiFiBench bench;
    QCOMPARE(listings(nm), 0);

    QVERIFY(bench.monitorWiFi());
    QCOMPARE(listings(nm), 1);
    QCOMPARE(bench.shownAccessPoints(), (QStringList{"Home 1 0 1 70", "Cafe 0 0 1 70"}));
    QVERIFY(bench.node.accessPointsClock()->isActive());
    QCOMPARE(bench.node.accessPointsClock()->interval(), 5000);

    // Asked again while monitoring: the timer does the rest.
    QVERIFY(bench.monitorWiFi());
    QCOMPARE(listings(nm), 1);

    QVERIFY(!nm.addAccessPoint(wlan0, "office", "Office", 90, NM::OPEN).isEmpty());
    bench.node.tickAccessPointsClock();
    QCOMPARE(listings(nm), 2);
    QCOMPARE(bench.shownAccessPoints(),
             (QStringList{"Home 1 0 1 70", "Cafe 0 0 1 70", "Office 0 0 0 90"}));

    QVERIFY(bench.monitorWiFi(false));
    QVERIFY(!bench.node.accessPointsClock()->isActive());
    QVERIFY(bench.monitorWiFi());
    // The calls are not cleared in this test, so the counts add up: 1 at the first subscription, 2
    // after the tick, 3 now that monitoring has started afresh.
    QCOMPARE(listings(nm), 3);

    // The central is still subscribed here, so the disconnection alone has to stop the timer.
    bench.central.disconnectFromPeripheral();
    QVERIFY(!bench.node.accessPointsClock()->isActive());
}

void TestWiFiRequests::requests_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<bool>("monitored");
    // NetworkManager changed after the last scan: "Home" lost its profile and
    // "Cafe" went out of range.
    QTest::addColumn<bool>("stale");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("republished");
    QTest::addColumn<QStringList>("shown");

    const QStringList scanned{"Home 1 0 1 70", "Cafe 0 0 1 70"};
    const QStringList none;

    QTest::newRow("activate saved")
        << "activate"
        << "Home" << true << false << QStringList{"Activate Wi-Fi connection: Home"}
        << QStringList{"ActivateConnection"} << true
        << QStringList{"Home 1 1 1 70", "Cafe 0 0 1 70"};
    QTest::newRow("activate not saved")
        << "activate"
        << "Cafe" << true << false
        << QStringList{"Activate Wi-Fi connection: Cafe", "SSID was not conneted before"} << none
        << false << scanned;
    // SSIDs are compared exactly: "home" does not match "Home".
    QTest::newRow("activate in other letter case")
        << "activate"
        << "home" << true << false
        << QStringList{"Activate Wi-Fi connection: home", "SSID was not found"} << none << false
        << scanned;
    QTest::newRow("activate before monitoring")
        << "activate"
        << "Home" << false << false
        << QStringList{"Activate Wi-Fi connection: Home", "SSID was not found"} << none << false
        << none;
    // The node's list still shows "Home" as saved, so the request gets past that check and fails
    // later, with no ActivateConnection sent. The stale list stays published.
    QTest::newRow("activate with profile gone")
        << "activate"
        << "Home" << true << true
        << QStringList{"Activate Wi-Fi connection: Home", "Failed to activate connection"} << none
        << false << scanned;

    QTest::newRow("add") << "add"
                         << "Cafe" << true << false << QStringList{"Add new Wi-Fi connection: Cafe"}
                         << QStringList{"AddAndActivateConnection"} << true
                         << QStringList{"Home 1 0 1 70", "Cafe 1 1 1 70"};
    QTest::newRow("add saved") << "add"
                               << "Home" << true << false
                               << QStringList{"Add new Wi-Fi connection: Home",
                                              "SSID is already added"}
                               << none << false << scanned;
    // Saved but without an access point, and the answer is "not found" rather than "already
    // added": the missing access point decides first.
    QTest::newRow("add out of range")
        << "add"
        << "Faraway" << true << false
        << QStringList{"Add new Wi-Fi connection: Faraway", "SSID was not found"} << none << false
        << scanned;
    QTest::newRow("add before monitoring")
        << "add"
        << "Cafe" << false << false
        << QStringList{"Add new Wi-Fi connection: Cafe", "SSID was not found"} << none << false
        << none;
    // The node still lists "Cafe", so the call does go out and is recorded, although it then
    // fails.
    QTest::newRow("add with access point gone")
        << "add"
        << "Cafe" << true << true
        << QStringList{"Add new Wi-Fi connection: Cafe", "Failed to activate connection"}
        << QStringList{"AddAndActivateConnection"} << false << scanned;

    QTest::newRow("remove saved") << "remove"
                                  << "Home" << true << false
                                  << QStringList{"Remove Wi-Fi connection: Home"}
                                  << QStringList{"Delete"} << true
                                  << QStringList{"Home 0 0 1 70", "Cafe 0 0 1 70"};
    // Removal needs a profile, not an access point. The list is published again but looks the
    // same, since "Faraway" was never in it.
    QTest::newRow("remove saved out of range")
        << "remove"
        << "Faraway" << true << false << QStringList{"Remove Wi-Fi connection: Faraway"}
        << QStringList{"Delete"} << true << scanned;
    // Works with no earlier listing, and the one that follows the removal fills the list for the
    // first time.
    QTest::newRow("remove before monitoring")
        << "remove"
        << "Home" << false << false << QStringList{"Remove Wi-Fi connection: Home"}
        << QStringList{"Delete"} << true << QStringList{"Home 0 0 1 70", "Cafe 0 0 1 70"};
    QTest::newRow("remove not saved")
        << "remove"
        << "Cafe" << true << false
        << QStringList{"Remove Wi-Fi connection: Cafe", "Failed to delete connection"} << none
        << false << scanned;
}

void TestWiFiRequests::requests()
{
    QFETCH(QString, request);
    QFETCH(QString, ssid);
    QFETCH(bool, monitored);
    QFETCH(bool, stale);
    QFETCH(QStringList, logLines);
    QFETCH(QStringList, calls);
    QFETCH(bool, republished);
    QFETCH(QStringList, shown);

    WiFiBench bench;
    if (monitored) {
        QVERIFY(bench.monitorWiFi());
        // Stopping again keeps the result of the one listing but halts the timer, so a listing
        // counted later comes from the request.
        QVERIFY(bench.monitorWiFi(false));
    }
    // Has to follow the monitoring, or the node would list the changed state and nothing would be
    // stale.
    if (stale) {
        QVERIFY(nm.deleteConnection(homeProfile));
        QVERIFY(nm.removeAccessPoint(wlan0, cafe));
    }
    if (request == "add")
        QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, PASSWORD.toUtf8()));
    // Drops the calls of the set-up, among them the listing made by monitoring, which would
    // otherwise raise the count from 0 to 1.
    nm.clearCalls();

    MessageLog log;
    const QBluetoothUuid characteristic =
        request == "activate" ? P::CONNECTION_TO_ACTIVATE_CHARACTERISTIC_UUID
        : request == "add"    ? P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID
                              : P::CONNECTION_TO_REMOVE_CHARACTERISTIC_UUID;
    // The write succeeds even when the node refuses the request. The checks follow without a wait,
    // so the node must be done when write() returns.
    QVERIFY(bench.central.write(characteristic, ssid.toUtf8()));

    QCOMPARE(log.messages, logLines);
    QCOMPARE(changes(nm.calls()), calls);
    QCOMPARE(listings(nm), republished ? 1 : 0);
    QCOMPARE(bench.shownAccessPoints(), shown);
}

void TestWiFiRequests::passwordGoesOnlyToNetworkManager()
{
    // Created before the bench, so the log also covers the node's start and the writing of the
    // password.
    MessageLog log;
    WiFiBench bench;
    QVERIFY(bench.monitorWiFi());
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, PASSWORD.toUtf8()));
    QVERIFY(bench.central.read(P::PASSWORD_CHARACTERISTIC_UUID).isEmpty());
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Cafe"));

    const QList<NM::ManagerCall> adds = nm.managerCalls("AddAndActivateConnection");
    QCOMPARE(adds.size(), 1);
    QCOMPARE(adds.first().settings.value("802-11-wireless-security").value("psk").toString(),
             PASSWORD);
    QCOMPARE(adds.first().settings.value("connection").value("id").toString(), QString("Cafe"));
    QCOMPARE(adds.first().paths, (QStringList{wlan0, cafe}));

    // Shows that the log was catching messages, without which the password's absence would prove
    // nothing.
    QVERIFY(log.anyContains("Add new Wi-Fi connection: Cafe"));
    QVERIFY2(!log.anyContains(PASSWORD), qPrintable(log.messages.join('\n')));
    // Of everything NetworkManager was asked, only the one call carries it.
    const QStringList calls = nm.calls();
    QCOMPARE(calls.filter(PASSWORD).size(), 1);
    QVERIFY(calls.filter(PASSWORD).first().startsWith("AddAndActivateConnection "));
}

QString TestWiFiRequests::firstActiveConnection() const
{
    const QDBusMessage reply = nm.call(NM::MANAGER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                       {"org.freedesktop.NetworkManager", "ActiveConnections"});
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(
        reply.arguments().value(0).value<QDBusVariant>().variant());
    return paths.isEmpty() ? QString() : paths.first().path();
}

// NetworkManager takes an added profile at once and says only later, through
// the device's state, whether the network took it. A network that refused the
// password leaves no profile behind: the Halvex sees it unsaved and can add
// it again with another password.
void TestWiFiRequests::addedNetworkActivation_data()
{
    QTest::addColumn<uint>("deviceState");
    QTest::addColumn<uint>("reason");
    QTest::addColumn<bool>("failureLogged");
    QTest::addColumn<bool>("profileKept");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("joined") << NM::DEVICE_ACTIVATED << 0u << false << true
                            << QStringList{"Home 1 0 1 70", "Cafe 1 1 1 70"};
    QTest::newRow("password refused") << NM::DEVICE_FAILED << NM::REASON_NO_SECRETS << true << false
                                      << QStringList{"Home 1 0 1 70", "Cafe 0 0 1 70"};
    // Not the password: NetworkManager tries the profile again later.
    QTest::newRow("supplicant timed out")
        << NM::DEVICE_FAILED << NM::REASON_SUPPLICANT_TIMEOUT << true << true
        << QStringList{"Home 1 0 1 70", "Cafe 1 0 1 70"};
}

void TestWiFiRequests::addedNetworkActivation()
{
    QFETCH(uint, deviceState);
    QFETCH(uint, reason);
    QFETCH(bool, failureLogged);
    QFETCH(bool, profileKept);
    QFETCH(QStringList, shown);

    QVERIFY(nm.activateLikeNetworkManager());
    WiFiBench bench;
    QVERIFY(bench.monitorWiFi());
    const QStringList before = nm.connections();
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, "wrong password"));
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Cafe"));
    QCOMPARE(bench.shownAccessPoints(), (QStringList{"Home 1 0 1 70", "Cafe 1 1 1 70"}));
    const QString active = firstActiveConnection();
    QVERIFY(!active.isEmpty());

    nm.clearCalls();
    QVERIFY(nm.finishActivation(wlan0, active, deviceState, reason));
    // The node hears of it once the test waits.
    MessageLog log;
    QTRY_COMPARE_WITH_TIMEOUT(listings(nm), 1, PROCESS_WAIT_MS);
    QCOMPARE(bench.shownAccessPoints(), shown);
    QCOMPARE(log.anyContains("Failed to activate connection"), failureLogged);
    QCOMPARE(nm.connections().size(), before.size() + (profileKept ? 1 : 0));
    QCOMPARE(changes(nm.calls()), profileKept ? QStringList{} : QStringList{"Delete"});

    // Added again, with another password.
    nm.clearCalls();
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, PASSWORD.toUtf8()));
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Cafe"));
    const QList<NM::ManagerCall> adds = nm.managerCalls("AddAndActivateConnection");
    QCOMPARE(log.anyContains("SSID is already added"), profileKept);
    QCOMPARE(adds.size(), profileKept ? 1 : 2);
    if (!profileKept)
        QCOMPARE(adds.last().settings.value("802-11-wireless-security").value("psk").toString(),
                 PASSWORD);
}

// NetworkManager restarted while the node waited for an activation: the
// request ends, without a verdict on the profile, and the node goes on
// serving the Halvex.
void TestWiFiRequests::networkManagerGoneWhileActivating()
{
    QVERIFY(nm.activateLikeNetworkManager());
    WiFiBench bench;
    QVERIFY(bench.monitorWiFi());
    QVERIFY(bench.central.write(P::PASSWORD_CHARACTERISTIC_UUID, PASSWORD.toUtf8()));
    QVERIFY(bench.central.write(P::CONNECTION_TO_ADD_CHARACTERISTIC_UUID, "Cafe"));

    MessageLog log;
    QVERIFY2(nm.stop(), qPrintable(nm.error()));
    // Republished once it ended; without NetworkManager the list is empty.
    QTRY_VERIFY_WITH_TIMEOUT(bench.shownAccessPoints().isEmpty(), PROCESS_WAIT_MS);
    QVERIFY(!log.anyContains("Failed to activate connection"));
    QVERIFY(!log.anyContains("Failed to delete connection"));

    QVERIFY2(nm.start(), qPrintable(nm.error()));
    init();
    bench.node.tickAccessPointsClock();
    QCOMPARE(bench.shownAccessPoints(), (QStringList{"Home 1 0 1 70", "Cafe 0 0 1 70"}));
}

// The moc output is included below because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestWiFiRequests)
#include "tst_wifi_requests.moc"

/*
 * Runs VWiFiManager against a mocked NetworkManager and checks both what its operations return and
 * which D-Bus calls reach the mock. A typical case builds devices, access points and profiles
 * through nm, calls an operation, and compares whole records with ones made by record(). init()
 * resets the mock and makes a new client before each row, so the object paths in wlan0 and home
 * hold for that row alone. The last two tests stop or pause the mock, to see that operations fail
 * early and leave no stale results behind.
 */
#include "given_interfaces.h"
#include "network_manager_mock.h"
#include "process_wait.h"
#include "test_system_bus.h"
#include "wifi/v_network_interfaces.h"
#include "wifi/v_wifi_manager.h"

#include <QDBusMetaType>
#include <QElapsedTimer>
#include <QUuid>
#include <QtTest>

using NM = NetworkManagerMock;
using Interface = VNetworkInterfaces::Interface;

// A device as NetworkManager lists it.
struct ManagedDevice {
    QString name;
    // Wifi makes wifiAddress() add a wireless device to the mock; any other type makes it add an
    // Ethernet device.
    QNetworkInterface::InterfaceType type;
    uint state;
};
// Both types are elements of lists used as test data columns, and Qt Test carries such values in a
// QVariant, which needs the metatypes.
Q_DECLARE_METATYPE(ManagedDevice)
Q_DECLARE_METATYPE(Interface)

namespace QTest
{
// QCOMPARE calls this to print records that differ, and finds it only as a specialisation in
// namespace QTest. Qt Test releases the text with delete[], hence qstrdup(). The raw SSID bytes
// are not printed, so two records that differ in them alone look the same in the output.
template <>
char* toString(const VAccessPoint& ap)
{
    return qstrdup(QStringLiteral("{ssid \"%1\" strength %2 wpa %3 rsn %4 saved %5 active %6 "
                                  "ap %7 device %8}")
                       .arg(ap.ssid)
                       .arg(ap.strength)
                       .arg(ap.wpaFlags)
                       .arg(ap.rsnFlags)
                       .arg(ap.hasConnection)
                       .arg(ap.connectionActive)
                       .arg(ap.accessPointPath.path(), ap.devicePath.path())
                       .toUtf8()
                       .constData());
}
// Prints the time to the second, which is as fine as the timestamps these profiles carry.
template <>
char* toString(const VWiFiConnection& c)
{
    return qstrdup(QStringLiteral("{name \"%1\" last used %2 active %3 path %4}")
                       .arg(c.name, c.lastUsed.toString(Qt::ISODate))
                       .arg(c.active)
                       .arg(c.path.path())
                       .toUtf8()
                       .constData());
}
} // namespace QTest

namespace
{
const QString ACCESS_POINTS = QStringLiteral("/org/freedesktop/NetworkManager/AccessPoint/");
// The client's own deadline is tested against a mock that does not answer;
// elsewhere a loaded machine must never fail a listing of the mock.
constexpr std::chrono::milliseconds UNHURRIED{PROCESS_WAIT_MS};

// Makes the record expected for an access point that addAccessPoint() has just added. Strength 70
// and the WPA_PSK flags have to agree with what the mock gives a new access point, because the
// tests compare whole records. A case that changes a property of the access point overwrites the
// matching field here.
VAccessPoint record(const QString& ssid, const QString& accessPoint, const QString& device,
                    bool saved = false, bool active = false)
{
    VAccessPoint ap;
    ap.ssid = ssid;
    ap.strength = 70;
    ap.wpaFlags = NM::WPA_PSK;
    ap.rsnFlags = NM::WPA_PSK;
    ap.hasConnection = saved;
    ap.connectionActive = active;
    ap.accessPointPath = QDBusObjectPath(accessPoint);
    ap.devicePath = QDBusObjectPath(device);
    ap.ssidBytes = ssid.toUtf8();
    return ap;
}

// Makes the settings of a profile for nm.addConnection(). Each call draws a new UUID, so two
// profiles with the same id, as in deleteWirelessConnection(), are still different profiles.
String_String_Variant_Map_Map profile(const QString& type, const QString& id,
                                      const QString& ssid = QString())
{
    String_String_Variant_Map_Map settings;
    settings["connection"] = QVariantMap{
        {"type", type}, {"id", id}, {"uuid", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    // A null ssid, the default, leaves the wireless group out. An empty string that is not null
    // would still write the group, with an SSID of no bytes.
    if (!ssid.isNull())
        settings["802-11-wireless"] = QVariantMap{{"ssid", ssid.toUtf8()}};
    return settings;
}

// Reads the UUID back from the mock, since profile() does not hand out the one it drew. A missing
// group or key gives an empty string, because value() falls back to defaults.
QString uuidOf(NM& nm, const QString& connection)
{
    return nm.connectionSettings(connection).value("connection").value("uuid").toString();
}
} // namespace

// VWiFiManager against NetworkManager's mock on a system bus of the test's own.
class TestWiFiManager : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs these slots in the order of their declaration. A slot ending in _data fills the
    // table for the slot of the same name, and init() runs again before each of its rows.
    void initTestCase();
    void init();

    void settingsTypeIsRegistered();
    void accessPointRecord_data();
    void accessPointRecord();
    void sameSsidListedPerAccessPointAndDevice();
    void profileMatching_data();
    void profileMatching();
    void onlyFirstActiveConnectionCounts_data();
    void onlyFirstActiveConnectionCounts();
    void devicesListedOrSkipped_data();
    void devicesListedOrSkipped();
    void listingStopsAtFailingDevice();
    void savedProfiles();

    void connectToNetwork_data();
    void connectToNetwork();
    void addWirelessConnection_data();
    void addWirelessConnection();
    void profileIsForTheSsidBytes_data();
    void profileIsForTheSsidBytes();
    void deleteWirelessConnection_data();
    void deleteWirelessConnection();

    void wifiAddress_data();
    void wifiAddress();

    void networkManagerAbsent();
    void unansweredOperationEndsAtOnce_data();
    void unansweredOperationEndsAtOnce();

private:
    // One Wi-Fi device with one access point "Home".
    void addHome();
    // Gives "Home" these security flags.
    bool setSecurity(uint wpaFlags, uint rsnFlags);

    // The order of these members matters: the client goes first at destruction, then the mock,
    // then the bus that both of them use.
    TestSystemBus bus;
    NM nm;
    std::unique_ptr<VWiFiManager> manager;
    // Object paths that addHome() fills in; both stay empty in cases that make their own devices.
    QString wlan0;
    QString home;
};

void TestWiFiManager::initTestCase()
{
    QVERIFY2(bus.error().isEmpty(), qPrintable(bus.error()));
    QVERIFY2(nm.start(), qPrintable(nm.error()));
}

void TestWiFiManager::init()
{
    QVERIFY2(nm.reset(), qPrintable(nm.error()));
    // A new client for each row carries nothing over from the row before. It gets a plain
    // VNetworkInterfaces, since only wifiAddress() needs a prepared list of interfaces, and makes
    // its own client for that.
    manager =
        std::make_unique<VWiFiManager>(nullptr, std::make_shared<VNetworkInterfaces>(), UNHURRIED);
    // Paths of the previous row must not be mistaken for objects of this one.
    wlan0.clear();
    home.clear();
}

// A failed check in here returns from addHome() only: the calling test is marked as failed but
// runs on with an empty home.
void TestWiFiManager::addHome()
{
    wlan0 = nm.addWiFiDevice("wlan0");
    home = nm.addAccessPoint(wlan0, "home", "Home");
    QVERIFY(!home.isEmpty());
}

// Needs addHome() first, as it writes to the access point at home. If the first property cannot be
// set, the second is not tried.
bool TestWiFiManager::setSecurity(uint wpaFlags, uint rsnFlags)
{
    return nm.setProperty(home, NM::ACCESS_POINT_INTERFACE, "WpaFlags", wpaFlags) &&
           nm.setProperty(home, NM::ACCESS_POINT_INTERFACE, "RsnFlags", rsnFlags);
}

// Looks the type up by name and by C++ type and expects the same id. The signature a{sa{sv}}
// stands for a map from group name to a map from key to variant, the form in which NetworkManager
// exchanges profile settings; without the D-Bus registration there would be no signature.
void TestWiFiManager::settingsTypeIsRegistered()
{
    const int id = QMetaType::type("String_String_Variant_Map_Map");
    QCOMPARE(id, qMetaTypeId<String_String_Variant_Map_Map>());
    QCOMPARE(QDBusMetaType::typeToSignature(id), "a{sa{sv}}");
}

void TestWiFiManager::accessPointRecord_data()
{
    QTest::addColumn<QByteArray>("ssidBytes");
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<uint>("wpaFlags");
    QTest::addColumn<uint>("rsnFlags");
    QTest::addColumn<uchar>("strength");

    QTest::newRow("WPA personal") << QByteArray("Home") << "Home" << 0x100u << 0x100u << uchar(80);
    QTest::newRow("open") << QByteArray("Cafe") << "Cafe" << 0u << 0u << uchar(0);
    // 0x188 has more than one bit set and has to come back whole, so the client may not reduce the
    // flags to the bits it knows.
    QTest::newRow("RSN only") << QByteArray("Office") << "Office" << 0u << 0x188u << uchar(100);
    // Nine bytes that decode to six characters: the name is text, while the record keeps the bytes
    // as well.
    QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9 \xe2\x98\x95") << QString::fromUtf8("Café ☕")
                           << 0x100u << 0x100u << uchar(42);
    // The length is given because the constructor would otherwise stop at the first zero byte: 4 +
    // 1 + 5 + 1 = 11. The name ends after "Home", but ssidBytes has to keep all 11 bytes.
    QTest::newRow("cut at the first zero byte")
        << QByteArray("Home\0guest\0", 11) << "Home" << 0x100u << 0u << uchar(5);
    // An access point without a name is listed like the others, not left out.
    QTest::newRow("empty SSID") << QByteArray() << "" << 0x100u << 0x100u << uchar(60);
}

void TestWiFiManager::accessPointRecord()
{
    QFETCH(QByteArray, ssidBytes);
    QFETCH(QString, ssid);
    QFETCH(uint, wpaFlags);
    QFETCH(uint, rsnFlags);
    QFETCH(uchar, strength);
    addHome();
    QVERIFY(nm.setProperty(home, NM::ACCESS_POINT_INTERFACE, "Ssid", ssidBytes));
    QVERIFY(setSecurity(wpaFlags, rsnFlags));
    // A uchar travels as a D-Bus byte, the type of the Strength property; a plain integer would
    // travel as a different type.
    QVERIFY(nm.setProperty(home, NM::ACCESS_POINT_INTERFACE, "Strength",
                           QVariant::fromValue(strength)));

    QList<VAccessPoint> list;
    QVERIFY(manager->listWirelessNetworks(list));
    // Starts from the default record and replaces every field that the row sets, so the paths and
    // the two connection flags are checked too.
    VAccessPoint expected = record(ssid, home, wlan0);
    expected.wpaFlags = wpaFlags;
    expected.rsnFlags = rsnFlags;
    expected.strength = strength;
    expected.ssidBytes = ssidBytes;
    QCOMPARE(list, QList<VAccessPoint>{expected});
}

// Access points are not merged by name: "Home" appears three times, twice on wlan0 and once on
// wlan1. The expected order is device by device, and within a device the order in which the access
// points were added.
void TestWiFiManager::sameSsidListedPerAccessPointAndDevice()
{
    addHome();
    const QString homeAgain = nm.addAccessPoint(wlan0, "home_5g", "Home");
    const QString cafe = nm.addAccessPoint(wlan0, "cafe", "Cafe");
    const QString wlan1 = nm.addWiFiDevice("wlan1");
    const QString homeOnWlan1 = nm.addAccessPoint(wlan1, "home_wlan1", "Home");
    // Added for wlan0, yet the "Home" on wlan1 is expected to count as saved too, because a
    // profile belongs to a name and not to a device.
    QVERIFY(!nm.addWiFiConnection(wlan0, "home_profile", "Home").isEmpty());

    // Filled lists are emptied first.
    QList<VAccessPoint> list{record("stale", ACCESS_POINTS + "stale", wlan0)};
    QVERIFY(manager->listWirelessNetworks(list));
    QCOMPARE(list, (QList<VAccessPoint>{
                       record("Home", home, wlan0, true), record("Home", homeAgain, wlan0, true),
                       record("Cafe", cafe, wlan0), record("Home", homeOnWlan1, wlan1, true)}));
}

// A profile matches a network by its type and by its id, which must equal the SSID exactly. The
// SSID inside the profile does not count: in the second row it is "Home" as well, but the id "Home
// 5G" does not match.
void TestWiFiManager::profileMatching_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matched");

    QTest::newRow("named after the SSID") << "802-11-wireless"
                                          << "Home" << true;
    QTest::newRow("other name, same SSID") << "802-11-wireless"
                                           << "Home 5G" << false;
    QTest::newRow("name in other letter case") << "802-11-wireless"
                                               << "home" << false;
    // The test gives this profile a wireless group with the SSID "Home" too, so its type alone
    // keeps it from matching.
    QTest::newRow("wired profile of that name") << "802-3-ethernet"
                                                << "Home" << false;
}

void TestWiFiManager::profileMatching()
{
    QFETCH(QString, type);
    QFETCH(QString, name);
    QFETCH(bool, matched);
    addHome();
    QVERIFY(!nm.addConnection(profile(type, name, "Home")).isEmpty());

    QList<VAccessPoint> list;
    QVERIFY(manager->listWirelessNetworks(list));
    QCOMPARE(list, QList<VAccessPoint>{record("Home", home, wlan0, matched)});
}

// The strings are keys into the maps of the test, listed in the order in which the connections
// become active.
void TestWiFiManager::onlyFirstActiveConnectionCounts_data()
{
    QTest::addColumn<QStringList>("activeOrder");
    QTest::addColumn<bool>("wifiActive");

    QTest::newRow("nothing active") << QStringList{} << false;
    QTest::newRow("Wi-Fi only") << QStringList{"wifi"} << true;
    QTest::newRow("Wi-Fi first") << QStringList{"wifi", "ethernet"} << true;
    // The Wi-Fi connection is active here as well, but since it comes second the network is not
    // shown as active.
    QTest::newRow("Ethernet first") << QStringList{"ethernet", "wifi"} << false;
}

void TestWiFiManager::onlyFirstActiveConnectionCounts()
{
    QFETCH(QStringList, activeOrder);
    QFETCH(bool, wifiActive);
    addHome();
    const QString eth0 = nm.addEthernetDevice("eth0");
    const QMap<QString, QString> profiles{
        {"wifi", nm.addWiFiConnection(wlan0, "home_profile", "Home")},
        {"ethernet", nm.addConnection(profile("802-3-ethernet", "Wired"))}};
    const QMap<QString, QString> devices{{"wifi", wlan0}, {"ethernet", eth0}};
    // The kind serves as map key and as the name of the active connection. "/" stands for no
    // access point, because a D-Bus object path cannot be empty.
    for (const QString& kind : activeOrder) {
        QVERIFY(!nm.addActiveConnection({devices[kind]}, profiles[kind],
                                        kind == "wifi" ? home : "/", kind)
                     .isEmpty());
    }

    // The first connection decides whatever its type: with Ethernet first, the UUID is that of
    // "Wired". With nothing active the list has no first element, and an empty string is expected.
    QCOMPARE(manager->activeConnection(),
             activeOrder.isEmpty() ? QString() : uuidOf(nm, profiles[activeOrder.first()]));
    QList<VAccessPoint> list;
    QVERIFY(manager->listWirelessNetworks(list));
    // The profile is saved in every row, so hasConnection stays true and only connectionActive
    // varies.
    QCOMPARE(list, QList<VAccessPoint>{record("Home", home, wlan0, true, wifiActive)});
}

void TestWiFiManager::devicesListedOrSkipped_data()
{
    QTest::addColumn<bool>("wired");
    QTest::addColumn<uint>("state");
    QTest::addColumn<bool>("listed");

    // The column holds uint, and Qt Test insists on exactly that type for each value, hence the
    // cast.
    QTest::newRow("wired device") << true << uint(NM::DEVICE_ACTIVATED) << false;
    // State 0 is the one that hides a Wi-Fi device; the next row shows that an unmanaged one,
    // state 10, is still listed.
    QTest::newRow("Wi-Fi device, state unknown") << false << 0u << false;
    QTest::newRow("Wi-Fi device, unmanaged") << false << 10u << true;
    QTest::newRow("Wi-Fi device, disconnected") << false << 30u << true;
}

void TestWiFiManager::devicesListedOrSkipped()
{
    QFETCH(bool, wired);
    QFETCH(uint, state);
    QFETCH(bool, listed);
    const QString tested =
        wired ? nm.addEthernetDevice("eth0", state) : nm.addWiFiDevice("wlan0", state);
    QVERIFY(!tested.isEmpty());
    // Stays empty for the wired device, whose row expects no entry and so never uses it.
    QString testedAp;
    if (!wired)
        testedAp = nm.addAccessPoint(tested, "tested", "Tested");
    // A device after it is still asked.
    const QString wlan1 = nm.addWiFiDevice("wlan1");
    const QString cafe = nm.addAccessPoint(wlan1, "cafe", "Cafe");

    QList<VAccessPoint> list;
    QVERIFY(manager->listWirelessNetworks(list));
    QList<VAccessPoint> expected;
    if (listed)
        expected.append(record("Tested", testedAp, tested));
    // Expected in every row: a skipped device must not end the listing.
    expected.append(record("Cafe", cafe, wlan1));
    QCOMPARE(list, expected);
}

void TestWiFiManager::listingStopsAtFailingDevice()
{
    addHome();
    // A device that claims to be Wi-Fi but has no wireless interface: asking
    // it for access points is an error.
    const QString eth0 = nm.addEthernetDevice("eth0");
    // Only the property changes; the object itself remains an Ethernet device.
    QVERIFY(nm.setProperty(eth0, "org.freedesktop.NetworkManager.Device", "DeviceType", 2u));
    const QString wlan1 = nm.addWiFiDevice("wlan1");
    QVERIFY(!nm.addAccessPoint(wlan1, "cafe", "Cafe").isEmpty());

    QList<VAccessPoint> list;
    QVERIFY(!manager->listWirelessNetworks(list));
    // What was collected before the error stays in the list: "Home" is there, while "Cafe" on the
    // device after the failing one is not. A caller therefore has to look at the return value, as
    // a filled list does not mean a complete one.
    QCOMPARE(list, QList<VAccessPoint>{record("Home", home, wlan0)});
}

void TestWiFiManager::savedProfiles()
{
    addHome();
    const QString homeProfile = nm.addWiFiConnection(wlan0, "home_profile", "Home");
    QVERIFY(!nm.addConnection(profile("802-3-ethernet", "Wired")).isEmpty());
    String_String_Variant_Map_Map other = profile("802-11-wireless", "Away", "Away");
    // The timestamp is an unsigned 64-bit number of seconds since the epoch, hence qulonglong.
    other["connection"]["timestamp"] = qulonglong(1700000000);
    const QString away = nm.addConnection(other);
    QVERIFY(!nm.addActiveConnection({wlan0}, homeProfile, home, "home").isEmpty());

    // The entry put in beforehand must be gone after the call.
    QList<VWiFiConnection> list{VWiFiConnection("stale", QDateTime(), true, QDBusObjectPath())};
    QVERIFY(manager->listWirelessConnections(list));
    // The template stamps its profiles with this time.
    const QDateTime templateTime = QDateTime::fromSecsSinceEpoch(1374828522);
    // The wired profile is missing, the order is that of adding, and only the profile behind the
    // active connection is marked as active.
    QCOMPARE(list, (QList<VWiFiConnection>{
                       VWiFiConnection("Home", templateTime, true, QDBusObjectPath(homeProfile)),
                       VWiFiConnection("Away", QDateTime::fromSecsSinceEpoch(1700000000), false,
                                       QDBusObjectPath(away))}));
}

// Connecting needs a saved profile whose name equals the SSID, letter case included. "Cafe" is in
// range but has no profile, so nothing may be activated.
void TestWiFiManager::connectToNetwork_data()
{
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<bool>("activated");

    QTest::newRow("saved profile") << "Home" << true;
    QTest::newRow("no profile of that name") << "Cafe" << false;
    QTest::newRow("name in other letter case") << "home" << false;
}

void TestWiFiManager::connectToNetwork()
{
    QFETCH(QString, ssid);
    QFETCH(bool, activated);
    addHome();
    QVERIFY(!nm.addAccessPoint(wlan0, "cafe", "Cafe").isEmpty());
    const QString homeProfile = nm.addWiFiConnection(wlan0, "home_profile", "Home");

    // Every row passes the access point of "Home", so a refusal comes from the name alone.
    QCOMPARE(manager->connectToNetwork(ssid, wlan0, home), activated);
    const QList<NM::ManagerCall> calls = nm.managerCalls("ActivateConnection");
    if (!activated) {
        // A refusal has to come before any request to NetworkManager; a call that was sent and
        // then failed would show up here.
        QVERIFY(calls.isEmpty());
        QCOMPARE(manager->activeConnection(), QString());
        return;
    }
    QCOMPARE(calls.size(), 1);
    // The order of the paths is that of the call's arguments: profile, device, access point.
    QCOMPARE(calls.first().paths, (QStringList{homeProfile, wlan0, home}));
    // The mock makes an active connection out of the request, so the client has to report the
    // profile's UUID afterwards.
    QCOMPARE(manager->activeConnection(), uuidOf(nm, homeProfile));
}

// One non-empty set of flags, WPA or RSN, is enough to make a network secured; only with both at 0
// is it open.
void TestWiFiManager::addWirelessConnection_data()
{
    QTest::addColumn<uint>("wpaFlags");
    QTest::addColumn<uint>("rsnFlags");
    QTest::addColumn<bool>("secured");

    QTest::newRow("WPA and RSN") << 0x100u << 0x100u << true;
    QTest::newRow("RSN only") << 0u << 0x100u << true;
    QTest::newRow("WPA only") << 0x100u << 0u << true;
    QTest::newRow("open") << 0u << 0u << false;
}

void TestWiFiManager::addWirelessConnection()
{
    QFETCH(uint, wpaFlags);
    QFETCH(uint, rsnFlags);
    QFETCH(bool, secured);
    addHome();
    // Comes before the listing, because addWirelessConnection() is given the record from the list
    // and sees the flags stored there.
    QVERIFY(setSecurity(wpaFlags, rsnFlags));
    QList<VAccessPoint> list;
    QVERIFY(manager->listWirelessNetworks(list));
    QCOMPARE(list.size(), 1);
    // Leaves only the calls of the operation itself in the log, which is searched for the password
    // below.
    nm.clearCalls();

    const QString password = QStringLiteral("correct horse battery");
    QVERIFY(manager->addWirelessConnection(list.first(), password));

    const QList<NM::ManagerCall> calls = nm.managerCalls("AddAndActivateConnection");
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().paths, (QStringList{wlan0, home}));
    const String_String_Variant_Map_Map& settings = calls.first().settings;

    const QVariantMap connection = settings.value("connection");
    const QString uuid = connection.value("uuid").toString();
    // The UUID is drawn at random, so only its form can be checked. A malformed string parses to a
    // null QUuid, and the comparison that follows demands the spelling without braces.
    QVERIFY2(!QUuid(uuid).isNull(), qPrintable(uuid));
    QCOMPARE(uuid, QUuid(uuid).toString(QUuid::WithoutBraces));
    // Comparing whole maps also catches a key too many.
    QCOMPARE(connection,
             (QVariantMap{{"type", "802-11-wireless"}, {"uuid", uuid}, {"id", "Home"}}));
    QVariantMap wireless{{"ssid", QByteArray("Home")}};
    QStringList groups{"802-11-wireless", "connection", "ipv4", "ipv6"};
    if (secured) {
        wireless["security"] = "802-11-wireless-security";
        // keys() of a QMap is sorted, and "802-11-wireless-security" sorts right after
        // "802-11-wireless", so it has to go in at index 1.
        groups.insert(1, "802-11-wireless-security");
        QCOMPARE(settings.value("802-11-wireless-security"),
                 (QVariantMap{{"key-mgmt", "wpa-psk"}, {"psk", password}}));
    }
    QCOMPARE(settings.keys(), groups);
    QCOMPARE(settings.value("802-11-wireless"), wireless);
    QCOMPARE(settings.value("ipv4"), (QVariantMap{{"method", "auto"}}));
    QCOMPARE(settings.value("ipv6"), (QVariantMap{{"method", "ignore"}}));
    // A password was passed for the open network as well, and it must not appear anywhere in what
    // was sent.
    if (!secured)
        QVERIFY(!nm.calls().join('\n').contains(password));

    // NetworkManager made the profile, named after the SSID, and activated it.
    QVERIFY(manager->listWirelessNetworks(list));
    QCOMPARE(list.size(), 1);
    QVERIFY(list.first().hasConnection);
    QVERIFY(list.first().connectionActive);
}

// The name can lose information that the bytes still have. Each row pairs the bytes broadcast with
// the name shown, and the profile must carry the former as its SSID and the latter as its id.
void TestWiFiManager::profileIsForTheSsidBytes_data()
{
    QTest::addColumn<QByteArray>("ssidBytes");
    QTest::addColumn<QString>("name");

    QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9") << QString::fromUtf8("Caf\xc3\xa9");
    // A lone 0xe9 is not valid UTF-8 and is shown as the replacement character, which is ef bf bd
    // in UTF-8. An SSID rebuilt from the name would have those three bytes in place of the one and
    // would fit no network.
    QTest::newRow("Latin-1") << QByteArray("Caf\xe9") << QString::fromUtf8("Caf\xef\xbf\xbd");
    QTest::newRow("raw bytes") << QByteArray("\xff\xfe\x80", 3)
                               << QString::fromUtf8("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    // 4 + 1 + 5 = 10 bytes, of which the name shows the first four.
    QTest::newRow("zero byte inside") << QByteArray("Home\0guest", 10) << "Home";
}

// The profile of a network chosen by the Halvex is for the bytes the network
// broadcasts; its name is the SSID as the Halvex shows it.
void TestWiFiManager::profileIsForTheSsidBytes()
{
    QFETCH(QByteArray, ssidBytes);
    QFETCH(QString, name);
    addHome();
    // Must precede the listing, which copies the bytes into the record that is passed on later.
    QVERIFY(nm.setProperty(home, NM::ACCESS_POINT_INTERFACE, "Ssid", ssidBytes));
    // The template's own method finds access points by UTF-8 names only.
    QVERIFY(
        nm.addMethod(NM::MANAGER_PATH, "org.freedesktop.NetworkManager",
                     {"AddAndActivateConnection", "a{sa{sv}}oo", "oo",
                      "ret = (dbus.ObjectPath('/org/freedesktop/NetworkManager/Settings/new'), "
                      "dbus.ObjectPath('/org/freedesktop/NetworkManager/ActiveConnection/new'))"}));
    QList<VAccessPoint> list;
    QVERIFY(manager->listWirelessNetworks(list));
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().ssid, name);
    QCOMPARE(list.first().ssidBytes, ssidBytes);

    // The replaced method answers with two fixed paths and makes no profile, so the test looks at
    // the request that arrived and not at a new listing.
    QVERIFY(manager->addWirelessConnection(list.first(), "password"));
    const QList<NM::ManagerCall> calls = nm.managerCalls("AddAndActivateConnection");
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().settings.value("802-11-wireless").value("ssid"), QVariant(ssidBytes));
    QCOMPARE(calls.first().settings.value("connection").value("id"), QVariant(name));
}

void TestWiFiManager::deleteWirelessConnection_data()
{
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<bool>("deleted");
    // Indices into the profiles made below: home, cafe, second home, wired.
    QTest::addColumn<QList<int>>("remaining");

    // "Cafe" is profile 1, which leaves 0, 2 and 3.
    QTest::newRow("saved") << "Cafe" << true << QList<int>{0, 2, 3};
    // Profiles 0 and 2 are both named "Home"; one call removes profile 0 and leaves the other.
    QTest::newRow("first of two with one name") << "Home" << true << QList<int>{1, 2, 3};
    QTest::newRow("not saved") << "Nowhere" << false << QList<int>{0, 1, 2, 3};
    // A profile that is not Wi-Fi may not be deleted, even when its name fits.
    QTest::newRow("name of a wired profile") << "Wired" << false << QList<int>{0, 1, 2, 3};
}

void TestWiFiManager::deleteWirelessConnection()
{
    QFETCH(QString, ssid);
    QFETCH(bool, deleted);
    QFETCH(QList<int>, remaining);
    addHome();
    QVERIFY(!nm.addAccessPoint(wlan0, "cafe", "Cafe").isEmpty());
    const QStringList profiles{nm.addWiFiConnection(wlan0, "home_profile", "Home"),
                               nm.addWiFiConnection(wlan0, "cafe_profile", "Cafe"),
                               nm.addConnection(profile("802-11-wireless", "Home", "Home")),
                               nm.addConnection(profile("802-3-ethernet", "Wired"))};
    // An empty path means that the mock could not add a profile, and the indices would then point
    // at nothing.
    QVERIFY(!profiles.contains(QString()));
    nm.clearCalls();

    QCOMPARE(manager->deleteWirelessConnection(ssid), deleted);
    // Counts log entries that are exactly "Delete". This catches a second deletion, and also an
    // attempt made when nothing should be deleted.
    QCOMPARE(nm.calls().count("Delete"), deleted ? 1 : 0);
    QStringList expected;
    for (int i : remaining)
        expected.append(profiles.at(i));
    // The mock's own list is compared, so the right profile must be gone, not just one of them.
    QCOMPARE(nm.connections(), expected);
}

// The node's Wi-Fi address is the one of the interface that NetworkManager
// connected; a second radio (a USB dongle, or one that serves as an access
// point) may be listed before it, with an address of its own.
void TestWiFiManager::wifiAddress_data()
{
    QTest::addColumn<QList<ManagedDevice>>("devices");
    QTest::addColumn<QList<Interface>>("interfaces");
    QTest::addColumn<QString>("address");

    // The interfaces made by this differ only in name and addresses, so nothing else about them
    // can decide a row.
    const auto wifi = [](const QString& name, const QStringList& addresses) {
        return GivenInterfaces::interface(name, QNetworkInterface::Wifi, true, addresses);
    };
    const Interface loopback =
        GivenInterfaces::interface("lo", QNetworkInterface::Loopback, true, {"127.0.0.1", "::1"});
    const auto W = QNetworkInterface::Wifi;

    // Both radios have an IPv4 address and wlan0 comes first in both lists; the state of wlan1 has
    // to decide for 192.168.77.82.
    QTest::newRow("access point's radio listed first")
        << QList<ManagedDevice>{{"wlan0", W, NM::DEVICE_UNMANAGED},
                                {"wlan1", W, NM::DEVICE_ACTIVATED}}
        << QList<Interface>{loopback, wifi("wlan0", {"192.168.77.1"}),
                            wifi("wlan1", {"192.168.77.82"})}
        << "192.168.77.82";
    QTest::newRow("dongle connected, built-in idle")
        << QList<ManagedDevice>{{"wlan0", W, NM::DEVICE_DISCONNECTED},
                                {"wlx00c0ca112233", W, NM::DEVICE_ACTIVATED}}
        << QList<Interface>{wifi("wlan0", {"169.254.3.4"}), wifi("wlx00c0ca112233", {"10.1.2.3"})}
        << "10.1.2.3";
    // The two IPv6 addresses are passed over, and of the two IPv4 addresses the first one counts.
    QTest::newRow("IPv4 after IPv6 addresses")
        << QList<ManagedDevice>{{"wlan0", W, NM::DEVICE_ACTIVATED}}
        << QList<Interface>{wifi("wlan0", {"fe80::1", "2001:db8::20", "172.16.5.9", "172.16.5.10"})}
        << "172.16.5.9";
    // The interface has an address, but without a connected device it is not reported. A null
    // string in this column stands for the number 0.
    QTest::newRow("none connected")
        << QList<ManagedDevice>{{"wlan0", W, NM::DEVICE_DISCONNECTED}}
        << QList<Interface>{wifi("wlan0", {"192.168.7.7"})} << QString();
    QTest::newRow("connected, no IPv4 address yet")
        << QList<ManagedDevice>{{"wlan0", W, NM::DEVICE_ACTIVATED}}
        << QList<Interface>{wifi("wlan0", {"fe80::2"})} << QString();
    QTest::newRow("only Ethernet connected")
        << QList<ManagedDevice>{{"eth0", QNetworkInterface::Ethernet, NM::DEVICE_ACTIVATED},
                                {"wlan0", W, NM::DEVICE_DISCONNECTED}}
        << QList<Interface>{GivenInterfaces::interface("eth0", QNetworkInterface::Ethernet, true,
                                                       {"10.0.0.2"}),
                            wifi("wlan0", {"192.168.7.7"})}
        << QString();
}

void TestWiFiManager::wifiAddress()
{
    QFETCH(QList<ManagedDevice>, devices);
    QFETCH(QList<Interface>, interfaces);
    QFETCH(QString, address);
    // Devices in the mock and interfaces in the given list are separate data; the names they share
    // tie them together.
    for (const ManagedDevice& device : devices) {
        const QString path = device.type == QNetworkInterface::Wifi
                                 ? nm.addWiFiDevice(device.name, device.state)
                                 : nm.addEthernetDevice(device.name, device.state);
        QVERIFY(!path.isEmpty());
    }
    // The interfaces are handed over at construction, so the client made in init() cannot be used
    // here.
    const VWiFiManager client(nullptr, std::make_shared<GivenInterfaces>(interfaces), UNHURRIED);
    QCOMPARE(client.currentWiFiIpAddress(),
             address.isEmpty() ? 0u : QHostAddress(address).toIPv4Address());
}

void TestWiFiManager::networkManagerAbsent()
{
    // Network, profile and active connection all exist before the stop, so every operation below
    // would have had something to work on.
    addHome();
    const QString homeProfile = nm.addWiFiConnection(wlan0, "home_profile", "Home");
    QVERIFY(!nm.addActiveConnection({wlan0}, homeProfile, home, "home").isEmpty());
    QList<VAccessPoint> networks;
    QVERIFY(manager->listWirelessNetworks(networks));
    // A copy, because the listings in the loop empty networks, while addWirelessConnection() still
    // needs a record.
    const VAccessPoint seen = networks.first();
    QVERIFY2(nm.stop(), qPrintable(nm.error()));

    // A client made while NetworkManager is away behaves as one made before.
    VWiFiManager madeWhileAway(nullptr);
    // The first client has already worked with the mock and the second has never reached it; both
    // must give the same answers.
    for (VWiFiManager* client : {manager.get(), &madeWhileAway}) {
        QElapsedTimer elapsed;
        elapsed.start();
        // Holds one entry so that emptying it can be seen; a failed listing may not leave old
        // entries behind.
        QList<VWiFiConnection> connections{VWiFiConnection()};
        QVERIFY(!client->listWirelessNetworks(networks));
        QVERIFY(networks.isEmpty());
        QVERIFY(!client->listWirelessConnections(connections));
        QVERIFY(connections.isEmpty());
        QCOMPARE(client->activeConnection(), QString());
        QVERIFY(!client->connectToNetwork("Home", wlan0, home));
        QVERIFY(!client->addWirelessConnection(seen, "password"));
        QVERIFY(!client->deleteWirelessConnection("Home"));
        // Far below the 25 s a D-Bus call waits for an answer.
        QVERIFY(elapsed.elapsed() < 15000);
    }

    QVERIFY2(nm.start(), qPrintable(nm.error()));
    // The restarted mock knows nothing of the earlier objects, so "Home" is made again and wlan0
    // and home get their new paths.
    addHome();
    // The client made during the absence has to find NetworkManager now without being made anew.
    // The profile went with the old mock, so the record is neither saved nor active.
    QVERIFY(madeWhileAway.listWirelessNetworks(networks));
    QCOMPARE(networks, QList<VAccessPoint>{record("Home", home, wlan0)});
}

// Both call columns hold beginnings of log entries: the first call must be in the log, and none of
// the later ones may be.
void TestWiFiManager::unansweredOperationEndsAtOnce_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("firstCall");
    // Calls that the operation makes after its first one.
    QTest::addColumn<QStringList>("laterCalls");

    // Connecting and deleting begin with this read as well, so an unanswered read has to stop them
    // before they change anything.
    const QString activeConnections =
        "Get /org/freedesktop/NetworkManager org.freedesktop.NetworkManager.ActiveConnections";
    QTest::newRow("list networks")
        << "list networks" << activeConnections << QStringList{"ListConnections", "GetDevices"};
    QTest::newRow("list connections")
        << "list connections" << activeConnections << QStringList{"ListConnections", "GetSettings"};
    // The beginning fits reads from the objects of active connections, but not the first call,
    // whose path ends after "NetworkManager".
    QTest::newRow("active connection")
        << "active connection" << activeConnections
        << QStringList{"Get /org/freedesktop/NetworkManager/ActiveConnection"};
    QTest::newRow("connect") << "connect" << activeConnections
                             << QStringList{"ListConnections", "ActivateConnection"};
    QTest::newRow("delete") << "delete" << activeConnections
                            << QStringList{"ListConnections", "Delete"};
    // Adding works from the record it is given and makes this one call, so there is nothing later
    // to rule out.
    QTest::newRow("add") << "add"
                         << "AddAndActivateConnection" << QStringList{};
}

// NetworkManager owns its name but answers nothing: each operation gives up
// at its first call, which waits for the client's deadline alone, instead of
// waiting a D-Bus time-out for every call it would make.
void TestWiFiManager::unansweredOperationEndsAtOnce()
{
    QFETCH(QString, operation);
    QFETCH(QString, firstCall);
    QFETCH(QStringList, laterCalls);
    // All of this needs answers from the mock and so comes before the pause. The listing also
    // supplies the record for the "add" row.
    addHome();
    const QString homeProfile = nm.addWiFiConnection(wlan0, "home_profile", "Home");
    QVERIFY(!nm.addActiveConnection({wlan0}, homeProfile, home, "home").isEmpty());
    QList<VAccessPoint> networks;
    QVERIFY(manager->listWirelessNetworks(networks));
    QCOMPARE(networks.size(), 1);
    // The set-up made some of the same calls, which would otherwise count as the first or a later
    // call of the operation.
    nm.clearCalls();

    QVERIFY2(nm.pause(), qPrintable(nm.error()));
    // Becomes true if the operation reports success or hands out any result. For the lists,
    // entries left behind count as well, even when the call returned false.
    bool completed = true;
    {
        // Made while NetworkManager does not answer: making it asks nothing.
        VWiFiManager client(nullptr);
        QList<VWiFiConnection> connections;
        if (operation == "list networks")
            completed = client.listWirelessNetworks(networks) || !networks.isEmpty();
        else if (operation == "list connections")
            completed = client.listWirelessConnections(connections) || !connections.isEmpty();
        else if (operation == "active connection")
            completed = !client.activeConnection().isEmpty();
        else if (operation == "connect")
            completed = client.connectToNetwork("Home", wlan0, home);
        else if (operation == "delete")
            completed = client.deleteWirelessConnection("Home");
        else
            completed = client.addWirelessConnection(networks.value(0), "password");
    }
    // Comes before the checks on the outcome, because a failed check leaves the function and the
    // mock would stay paused for whatever runs next.
    QVERIFY(nm.resume());
    QVERIFY(!completed);

    // The mock serves in order what waited for it; a ping answered after
    // those shows that all of them are in its log.
    QCOMPARE(nm.call("/", "org.freedesktop.DBus.Peer", "Ping").type(), QDBusMessage::ReplyMessage);
    const QStringList calls = nm.calls();
    // The test for an empty log protects first(), which must not be called on an empty list.
    QVERIFY2(!calls.isEmpty() && calls.first().startsWith(firstCall), qPrintable(calls.join('\n')));
    // The names are escaped because their dots would otherwise match any character, and anchored
    // because a log entry may go on with arguments.
    for (const QString& later : laterCalls) {
        QVERIFY2(
            calls.filter(QRegularExpression("^" + QRegularExpression::escape(later))).isEmpty(),
            qPrintable(calls.join('\n')));
    }
}

// Runs the tests with a QCoreApplication, which gives D-Bus its event loop and needs no display.
QTEST_GUILESS_MAIN(TestWiFiManager)
#include "tst_wifi_manager.moc"

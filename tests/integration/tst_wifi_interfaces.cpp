#include "process_wait.h"
#include "test_system_bus.h"
#include "wifi/v_wifi_manager.h"

#include <QNetworkInterface>
#include <QStandardPaths>
#include <QtTest>
#include <sched.h>

// VWiFiManager's questions about the machine's network interfaces, asked in a
// network namespace of the test's own, where the test makes the interfaces.
class TestWiFiInterfaces : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void interfaces_data();
    void interfaces();

private:
    bool ip(const QStringList& arguments);

    // No NetworkManager is needed here; the bus keeps the machine's own away.
    TestSystemBus bus;
    QString ipTool;
};

void TestWiFiInterfaces::initTestCase()
{
    QVERIFY2(bus.error().isEmpty(), qPrintable(bus.error()));
    ipTool = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    QVERIFY2(!ipTool.isEmpty(), "the ip tool (iproute2) is missing");
    // Only this thread moves; the ip tool, started from it, follows it, and
    // so does the interface listing asked from it.
    if (::unshare(CLONE_NEWNET) != 0)
        QSKIP(qPrintable(QStringLiteral("a network namespace of its own is refused (%1); the "
                                        "test needs root")
                             .arg(QString::fromLocal8Bit(strerror(errno)))));
}

bool TestWiFiInterfaces::ip(const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(ipTool, arguments);
    if (!tool.waitForFinished(PROCESS_WAIT_MS)) {
        stopProcess(tool);
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

void TestWiFiInterfaces::cleanup()
{
    // Deleting one end of the pair deletes both.
    if (QNetworkInterface::interfaceFromName("eth0").isValid())
        QVERIFY(ip({"link", "del", "eth0"}));
    QVERIFY(ip({"link", "set", "lo", "down"}));
}

void TestWiFiInterfaces::interfaces_data()
{
    QTest::addColumn<QList<QStringList>>("setup");
    QTest::addColumn<bool>("ethernet");

    const QStringList pair{"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"};
    const QStringList up{"link", "set", "eth0", "up"};
    const QStringList peerUp{"link", "set", "eth1", "up"};
    const QStringList address{"addr", "add", "10.0.0.2/24", "dev", "eth0"};

    QTest::newRow("loopback only") << QList<QStringList>{{"link", "set", "lo", "up"}} << false;
    QTest::newRow("Ethernet down") << QList<QStringList>{pair, address} << false;
    QTest::newRow("Ethernet up without carrier") << QList<QStringList>{pair, address, up} << false;
    QTest::newRow("Ethernet running") << QList<QStringList>{pair, up, peerUp} << true;
    QTest::newRow("Ethernet running with an address")
        << QList<QStringList>{pair, address, up, peerUp} << true;
}

void TestWiFiInterfaces::interfaces()
{
    QFETCH(QList<QStringList>, setup);
    QFETCH(bool, ethernet);
    for (const QStringList& command : setup)
        QVERIFY2(ip(command), qPrintable(command.join(' ')));
    // The kernel reports the carrier of a pair whose ends are both up a
    // moment after the command.
    if (ethernet)
        QTRY_VERIFY_WITH_TIMEOUT(QNetworkInterface::interfaceFromName("eth0").flags().testFlag(
                                     QNetworkInterface::IsRunning),
                                 PROCESS_WAIT_MS);

    const VWiFiManager manager(nullptr);
    QCOMPARE(manager.ethernetConnected(), ethernet);
    // No interface here is Wi-Fi, whatever address the others carry.
    QCOMPARE(manager.currentWiFiIpAddress(), 0u);
}

QTEST_GUILESS_MAIN(TestWiFiInterfaces)
#include "tst_wifi_interfaces.moc"

// The direct alarm sender on the simulated radio, against nodes in this
// process, chosen the way direct-alarm chooses the radio: by the environment.

#include "alarm/v_direct_alarm_sender.h"
#include "message_log.h"
#include "radio/v_central_controller.h"
#include "test_peripheral.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace
{
// Stays below the 30000 ms limit of the sender, so that a single wait runs out before the sender's
// own timer can end an attempt.
constexpr int WAIT_MS = 10000;
const QString NODE = QStringLiteral("02:00:00:00:00:0C");
const QString OTHER_NODE = QStringLiteral("02:00:00:00:00:0D");
// No test starts a node at this address, so an attempt to connect to it fails.
const QString NOBODY = QStringLiteral("02:00:00:00:00:0E");

// A node's GATT service on the radio, advertising at `address`.
std::unique_ptr<TestPeripheral> startNode(const QString& address)
{
    // The variable holds for the whole process and the next call overwrites it, so it is set right
    // before the node that is to take it.
    qputenv("TESSARY_SIM_ADDRESS", address.toLatin1());
    auto node = std::make_unique<TestPeripheral>();
    node->startAdvertising(false);
    return node;
}

// Once the controllers of its attempts are gone, nothing can report again.
bool attemptsOver(VDirectAlarmSender& sender)
{
    // qWaitFor() runs the event loop meanwhile, without which a deferred deletion of the
    // controllers would not happen. False means that some are still there after WAIT_MS.
    return QTest::qWaitFor(
        [&sender] { return sender.findChildren<VCentralController*>().isEmpty(); }, WAIT_MS);
}
} // namespace

class TestDirectAlarmSender : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void alarmReachesTheNode();
    void nextAttemptFromTheFinishedSignal_data();
    void nextAttemptFromTheFinishedSignal();
    void silentNodeIsGivenUp();

private:
    std::unique_ptr<QTemporaryDir> radio;
};

void TestDirectAlarmSender::init()
{
    // The new directory is made before the old one is removed, so a test meets neither the path
    // nor the sockets of the one before.
    radio = std::make_unique<QTemporaryDir>();
    qputenv("TESSARY_BLE", "sim");
    qputenv("TESSARY_SIM_DIR", QFile::encodeName(radio->path()));
}

void TestDirectAlarmSender::alarmReachesTheNode()
{
    const std::unique_ptr<TestPeripheral> node = startNode(NODE);
    QSignalSpy alarms(node.get(), &VHalvexPeripheral::alarmRequested);
    QSignalSpy nodeDisconnected(node.get(), &VHalvexPeripheral::halvexDisconnected);

    MessageLog log;
    VDirectAlarmSender sender(nullptr);
    QSignalSpy finished(&sender, &VDirectAlarmSender::alarmSendingFinished);
    sender.start(QBluetoothAddress(NODE));
    // The signal may already have come during start(), and waiting for another would then run into
    // the timeout.
    QVERIFY(!finished.isEmpty() || finished.wait(WAIT_MS));
    QVERIFY(attemptsOver(sender));
    // Counted after the attempts are over, so that a second report of the same alarm would show.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), true);
    // A limit still running after success would report a failure half a minute later.
    QVERIFY(!sender.findChild<QTimer*>()->isActive());
    QCOMPARE(alarms.count(), 1);
    QCOMPARE(node->roleConfigurations, QList<QByteArray>{QByteArray(1, '\x01')});
    QVERIFY(!nodeDisconnected.isEmpty() || nodeDisconnected.wait(WAIT_MS));
    const QString service = TestPeripheral::SERVICE_UUID.toString();
    // The pattern leaves other messages out, while the order of these four is compared. "Service"
    // is followed by a space, hence the separate "Services".
    QCOMPARE(log.messages.filter(QRegularExpression("^(Connected|Services|Service|Disconnected) ")),
             (QStringList{"Connected to " + NODE, "Services of " + NODE + " discovered: " + service,
                          "Service " + service + " discovered", "Disconnected from " + NODE}));
}

void TestDirectAlarmSender::nextAttemptFromTheFinishedSignal_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("firstSucceeds");

    QTest::newRow("after an alarm sent") << OTHER_NODE << true;
    QTest::newRow("after a failed connection") << NOBODY << false;
}

// Starts the second attempt inside the slot called by the first one's report, while the sender is
// still emitting it. What is left of the first attempt must neither end the second nor report
// again.
void TestDirectAlarmSender::nextAttemptFromTheFinishedSignal()
{
    QFETCH(QString, first);
    QFETCH(bool, firstSucceeds);

    const std::unique_ptr<TestPeripheral> otherNode = startNode(OTHER_NODE);
    const std::unique_ptr<TestPeripheral> node = startNode(NODE);
    QSignalSpy alarms(node.get(), &VHalvexPeripheral::alarmRequested);

    VDirectAlarmSender sender(nullptr);
    QList<bool> outcomes;
    connect(&sender, &VDirectAlarmSender::alarmSendingFinished, this,
            [&sender, &outcomes](bool success) {
                outcomes.append(success);
                // The first outcome alone starts another attempt; without the condition the sender
                // would go on for ever.
                if (outcomes.size() == 1)
                    sender.start(QBluetoothAddress(NODE));
            });
    sender.start(QBluetoothAddress(first));
    QVERIFY(QTest::qWaitFor([&] { return outcomes.size() == 2; }, WAIT_MS));
    QVERIFY(attemptsOver(sender));
    QCOMPARE(outcomes, (QList<bool>{firstSucceeds, true}));
    // The spy watches NODE, so an alarm that went to OTHER_NODE is not counted and both rows
    // expect one.
    QCOMPARE(alarms.count(), 1);
}

void TestDirectAlarmSender::silentNodeIsGivenUp()
{
    // A node that accepts the connection and never answers.
    QLocalServer silent;
    // A plain local server takes the socket name under which the radio looks for NODE, so the
    // connection succeeds with no GATT service behind it.
    QVERIFY(silent.listen(QDir(radio->path()).filePath(NODE + ".sock")));
    QSignalSpy accepted(&silent, &QLocalServer::newConnection);

    MessageLog log;
    VDirectAlarmSender sender(nullptr);
    QSignalSpy finished(&sender, &VDirectAlarmSender::alarmSendingFinished);
    QTimer* limit = sender.findChild<QTimer*>();
    QVERIFY(limit);
    QCOMPARE(limit->interval(), 30000);
    QVERIFY(limit->isSingleShot());
    sender.start(QBluetoothAddress(NODE));
    QVERIFY(accepted.wait(WAIT_MS));
    QLocalSocket* central = silent.nextPendingConnection();
    QTRY_VERIFY_WITH_TIMEOUT(central->canReadLine(), WAIT_MS);
    QVERIFY(central->readLine().contains(R"("op":"services")"));
    QVERIFY(finished.isEmpty());
    QVERIFY(limit->isActive());

    // The half minute has passed.
    QMetaObject::invokeMethod(limit, "timeout");
    // The timer lives on this thread, so its slots ran inside invokeMethod() and the report is
    // there without a wait.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(log.messages.contains("No answer from " + NODE + " within 30 s"));
    QVERIFY(attemptsOver(sender));
    // The node is let go.
    QTRY_COMPARE_WITH_TIMEOUT(central->state(), QLocalSocket::UnconnectedState, WAIT_MS);
    // Closing the connection must not add a second report to that of the timeout.
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(TestDirectAlarmSender)
#include "tst_direct_alarm_sender.moc"

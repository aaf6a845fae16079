/*
 * Feeds a VWiFiActivation with StateChanged signals that the mocked NetworkManager emits, and
 * checks which Result its finished signal carries. init() resets the mock and adds a new wlan0
 * before each row, and every activation watches that device. Within a case the activation and its
 * spy must exist before the first signal goes out, because D-Bus keeps no signals for later
 * subscribers. Bus and mock live as long as the test object, so a case that stops the mock starts
 * it again.
 */
#include "network_manager_mock.h"
#include "process_wait.h"
#include "test_system_bus.h"
#include "wifi/v_wifi_activation.h"

#include <QDBusVariant>
#include <QSignalSpy>
#include <QtTest>

using NM = NetworkManagerMock;
using Result = VWiFiActivation::Result;

namespace
{
// A device state change: new state, old state, reason.
struct Change {
    uint state;
    uint old;
    uint reason;
};
} // namespace

// Qt knows QList<Change> as a metatype once its element type is one; the "changes" column depends
// on that.
Q_DECLARE_METATYPE(Change)

// What VWiFiActivation makes of a device's state changes, as NetworkManager's
// mock sends them on a system bus of the test's own.
class TestWiFiActivation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void outcome_data();
    void outcome();
    void limitEndsAnUnfinishedActivation();
    void networkManagerGoing();

private:
    bool emitStateChanged(const Change& change);

    // Members are destroyed in reverse order, so the bus outlives the mock that is connected to
    // it.
    TestSystemBus bus;
    NM nm;
    QString wlan0;
};

void TestWiFiActivation::initTestCase()
{
    QVERIFY2(bus.error().isEmpty(), qPrintable(bus.error()));
    QVERIFY2(nm.start(), qPrintable(nm.error()));
}

void TestWiFiActivation::init()
{
    QVERIFY2(nm.reset(), qPrintable(nm.error()));
    wlan0 = nm.addWiFiDevice("wlan0", NM::DEVICE_DISCONNECTED);
    QVERIFY(!wlan0.isEmpty());
}

bool TestWiFiActivation::emitStateChanged(const Change& change)
{
    // The order is that of the signal: new state, old state, reason, one for each u in "uuu".
    const QVariantList arguments{QVariant::fromValue(QDBusVariant(change.state)),
                                 QVariant::fromValue(QDBusVariant(change.old)),
                                 QVariant::fromValue(QDBusVariant(change.reason))};
    // A reply shows that the mock took the request, not that the activation has handled the
    // signal; callers still have to run the event loop.
    return nm.call(wlan0, "org.freedesktop.DBus.Mock", "EmitSignal",
                   {"org.freedesktop.NetworkManager.Device", "StateChanged", "uuu",
                    QVariant::fromValue(arguments)})
               .type() == QDBusMessage::ReplyMessage;
}

void TestWiFiActivation::outcome_data()
{
    QTest::addColumn<QList<Change>>("changes");
    QTest::addColumn<Result>("result");

    const Change prepare{40, 30, 0};
    const Change config{50, 40, 0};
    const Change needAuth{60, 50, 0};
    QTest::newRow("activated")
        << QList<Change>{prepare, config, needAuth, {70, 60, 0}, {100, 90, 0}} << Result::Activated;
    // This row and the next both end in state 120, but with different reasons, and expect
    // different results.
    QTest::newRow("no secrets") << QList<Change>{prepare,
                                                 config,
                                                 needAuth,
                                                 {120, 60, NM::REASON_NO_SECRETS}}
                                << Result::PasswordRefused;
    QTest::newRow("supplicant timed out")
        << QList<Change>{prepare, config, {120, 50, NM::REASON_SUPPLICANT_TIMEOUT}}
        << Result::Failed;
    // The first end counts; what follows is the device's next life.
    QTest::newRow("activated, later failed")
        << QList<Change>{{100, 90, 0}, {120, 100, NM::REASON_NO_SECRETS}} << Result::Activated;
    // A device that was connected before goes down first.
    QTest::newRow("from another network")
        << QList<Change>{{110, 100, 0}, {30, 110, 0}, prepare, {100, 90, 0}} << Result::Activated;
}

void TestWiFiActivation::outcome()
{
    QFETCH(QList<Change>, changes);
    QFETCH(Result, result);
    // A limit this long leaves the result to the signals instead of the clock.
    VWiFiActivation activation(QDBusObjectPath(wlan0), nullptr,
                               std::chrono::milliseconds(PROCESS_WAIT_MS));
    QSignalSpy finished(&activation, &VWiFiActivation::finished);
    for (const Change& change : changes)
        QVERIFY(emitStateChanged(change));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, PROCESS_WAIT_MS);
    QCOMPARE(finished.first().first().value<Result>(), result);

    // Once more through the bus and back: nothing further is reported.
    QVERIFY(emitStateChanged({100, 90, 0}));
    // The mock answers this call after it has sent the signal, so the signal is on its way before
    // the count is checked again.
    QVERIFY(nm.call(NM::MANAGER_PATH, "org.freedesktop.NetworkManager", "GetDevices").type() ==
            QDBusMessage::ReplyMessage);
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 1);
}

void TestWiFiActivation::limitEndsAnUnfinishedActivation()
{
    VWiFiActivation activation(QDBusObjectPath(wlan0), nullptr, std::chrono::milliseconds(1));
    QSignalSpy finished(&activation, &VWiFiActivation::finished);
    // A change to 60 ends nothing, as the rows of outcome() show, so only the limit of 1 ms can
    // finish this activation.
    QVERIFY(emitStateChanged({60, 50, 0}));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, PROCESS_WAIT_MS);
    QCOMPARE(finished.first().first().value<Result>(), Result::Unknown);
}

void TestWiFiActivation::networkManagerGoing()
{
    VWiFiActivation activation(QDBusObjectPath(wlan0), nullptr,
                               std::chrono::milliseconds(PROCESS_WAIT_MS));
    QSignalSpy finished(&activation, &VWiFiActivation::finished);
    QVERIFY2(nm.stop(), qPrintable(nm.error()));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, PROCESS_WAIT_MS);
    QCOMPARE(finished.first().first().value<Result>(), Result::Unknown);
    // The next init() calls reset() on a running mock.
    QVERIFY2(nm.start(), qPrintable(nm.error()));
}

QTEST_GUILESS_MAIN(TestWiFiActivation)
#include "tst_wifi_activation.moc"

#include "message_log.h"
#include "radio/v_peripheral_service.h"
#include "radio/v_qt_peripheral_controller.h"
#include "test_peripheral.h"

// Runs on machines without a Bluetooth adapter, where Qt fails to advertise:
// exactly the path after which Qt 5.15 crashes when the controller is deleted.
class TestQtPeripheralController : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void failedAdvertisingThenDestroy();
    void rebuildAfterFailedAdvertising();
    void serviceBuiltWithoutAdapter();
    void centralClosesTheConnection();
};

void TestQtPeripheralController::initTestCase()
{
    // Runs once before the tests, so that neither a variable of the calling shell nor a factory
    // installed earlier is in effect.
    qunsetenv("TESSARY_BLE");
    VRadio::setPeripheralFactory({});
}

void TestQtPeripheralController::failedAdvertisingThenDestroy()
{
    for (int i = 0; i < 20; ++i) {
        // On the heap, so that the deletion follows the failed attempt directly, with no event
        // loop in between.
        auto* peripheral = new TestPeripheral;
        QSignalSpy errors(peripheral, &VHalvexPeripheral::gattError);
        peripheral->startAdvertising(false);
        if (peripheral->controllerState() == QLowEnergyController::AdvertisingState)
            QSKIP("This machine has a Bluetooth adapter that can advertise");
        QVERIFY(errors.count() >= 1);
        delete peripheral;
    }
}

void TestQtPeripheralController::rebuildAfterFailedAdvertising()
{
    TestPeripheral peripheral;
    QSignalSpy errors(&peripheral, &VHalvexPeripheral::gattError);
    for (int i = 0; i < 20; ++i) {
        peripheral.startAdvertising(false);
        PeripheralBench::settle();
    }
    QVERIFY(errors.count() >= 20);
    // Twenty starts leave one controller in the object tree, so each rebuild has to dispose of its
    // predecessor.
    QCOMPARE(peripheral.findChildren<VPeripheralController*>().size(), 1);
}

void TestQtPeripheralController::serviceBuiltWithoutAdapter()
{
    VQtPeripheralController controller;
    // Only supplies the service description; it neither advertises nor owns the controller under
    // test.
    TestPeripheral peripheral;
    VPeripheralService* service = controller.addService(peripheral.getServiceDescription());
    QVERIFY(service);
    QCOMPARE(service->serviceUuid(), TestPeripheral::SERVICE_UUID);
    service->writeCharacteristic(VHalvexPeripheral::UPDATE_CHARACTERISTIC_UUID, "1.0|");
    QCOMPARE(service->characteristicValue(VHalvexPeripheral::UPDATE_CHARACTERISTIC_UUID),
             QByteArray("1.0|"));
    // The value holds a zero byte, so it is made from hex and not from a string literal, which
    // would end there.
    service->writeDescriptor(VHalvexPeripheral::ACCESS_POINTS_CHARACTERISTIC_UUID[3],
                             VHalvexPeripheral::FLAGS_DESCRIPTOR_UUID,
                             QByteArray::fromHex("01000132"));
    QCOMPARE(service->descriptorValue(VHalvexPeripheral::ACCESS_POINTS_CHARACTERISTIC_UUID[3],
                                      VHalvexPeripheral::FLAGS_DESCRIPTOR_UUID),
             QByteArray::fromHex("01000132"));
}

// Qt 5.15's peripheral controller, when a central closes its connection:
// the socket's error and then its disconnection each end the connection.
void closedByCentral(QLowEnergyController* qt)
{
    emit qt->error(QLowEnergyController::RemoteHostClosedError);
    emit qt->stateChanged(QLowEnergyController::UnconnectedState);
    emit qt->disconnected();
    emit qt->disconnected();
}

void TestQtPeripheralController::centralClosesTheConnection()
{
    MessageLog log;
    TestPeripheral peripheral;
    QSignalSpy disconnects(&peripheral, &VHalvexPeripheral::halvexDisconnected);
    peripheral.startAdvertising(true);
    for (int connection = 1; connection <= 2; ++connection) {
        QLowEnergyController* qt = peripheral.findChild<QLowEnergyController*>();
        QVERIFY(qt);
        emit qt->stateChanged(QLowEnergyController::ConnectedState);
        closedByCentral(qt);
        PeripheralBench::settle();
        QCOMPARE(disconnects.count(), connection);
    }
    // Advertising again fails on a machine without an adapter; only that may
    // be logged as an error.
    QVERIFY(!log.anyContains(QStringLiteral("RemoteHostClosedError")));
}

QTEST_GUILESS_MAIN(TestQtPeripheralController)
#include "tst_qt_peripheral_controller.moc"

// What a central sends on the simulated radio: the input is the bytes it
// writes on the node's socket. Whatever they are, the node answers every line
// with one JSON object or drops the central, and keeps serving the next one.
#include "fuzz_support.h"
#include "test_peripheral.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>

namespace
{
const QByteArray SENTINEL = "{\"id\":4242424242,\"op\":\"services\"}\n";

QTemporaryDir& radioDirectory()
{
    static QTemporaryDir directory;
    return directory;
}

// Sends `bytes`, then the sentinel, and reads replies until the sentinel's
// comes back or the node closes the connection. False if neither happens.
bool exchange(const QString& socketPath, const QByteArray& bytes)
{
    QLocalSocket central;
    central.connectToServer(socketPath);
    FUZZ_CHECK(central.waitForConnected(5000));
    central.write(bytes);
    central.write("\n" + SENTINEL);
    QByteArray received;
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        received += central.readAll();
        int end;
        while ((end = received.indexOf('\n')) >= 0) {
            const QByteArray line = received.left(end);
            received.remove(0, end + 1);
            QJsonParseError error;
            const QJsonDocument reply = QJsonDocument::fromJson(line, &error);
            FUZZ_CHECK(error.error == QJsonParseError::NoError && reply.isObject());
            if (reply.object().value("id").toDouble() == 4242424242.0)
                return true;
        }
        if (central.state() == QLocalSocket::UnconnectedState)
            return true;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startApplication();
    FUZZ_CHECK(radioDirectory().isValid());
    qputenv("TESSARY_BLE", "sim");
    qputenv("TESSARY_SIM_DIR", radioDirectory().path().toUtf8());
    qputenv("TESSARY_SIM_ADDRESS", "02:00:00:00:00:2A");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString socketPath = radioDirectory().filePath("02:00:00:00:00:2A.sock");
    {
        TestPeripheral node;
        node.startAdvertising(false);
        FUZZ_CHECK(node.controllerState() == QLowEnergyController::AdvertisingState);
        FUZZ_CHECK(
            exchange(socketPath, QByteArray(reinterpret_cast<const char*>(data), int(size))));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

// What a node sends to a central on the simulated radio: the input is the
// lines the node answers with, one for each line the central sends (with the
// notifications before it); with its last line the node hangs up. Whatever they are, the central's
// GATT client ends its run (connect, discover, write the configuration, disconnect) in the
// unconnected state, and never waits for ever.
#include "fuzz_support.h"
#include "peripheral/v_halvex_peripheral.h"
#include "radio/sim/v_sim_central_controller.h"
#include "radio/v_central_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <memory>

namespace
{
const QBluetoothAddress ADDRESS(QStringLiteral("02:00:00:00:00:2B"));

QTemporaryDir& radioDirectory()
{
    static QTemporaryDir directory;
    return directory;
}

// The node's side, played from the input.
class ScriptedNode
{
public:
    ScriptedNode(QLocalServer& server, const QByteArray& script)
        : server(server), lines(script.split('\n'))
    {
    }

    void serve()
    {
        if (!peer && server.hasPendingConnections())
            peer = server.nextPendingConnection();
        if (!peer)
            return;
        received += peer->readAll();
        int end;
        while ((end = received.indexOf('\n')) >= 0) {
            received.remove(0, end + 1);
            answerNext();
        }
    }

private:
    // Notifications come unasked: they go out with the answer after them.
    void answerNext()
    {
        while (next < lines.size()) {
            const QByteArray& line = lines.at(next++);
            peer->write(line + '\n');
            if (!line.contains("\"op\":\"notify\""))
                break;
        }
        // Nothing more to say: the node goes, and the central must notice.
        if (next == lines.size())
            peer->disconnectFromServer();
    }

    QLocalServer& server;
    QList<QByteArray> lines;
    int next = 0;
    QLocalSocket* peer = nullptr;
    QByteArray received;
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startApplication();
    FUZZ_CHECK(radioDirectory().isValid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        VSimCentralController central(radioDirectory().path(), ADDRESS);
        QLocalServer server;
        QLocalServer::removeServer(central.socketPath());
        FUZZ_CHECK(server.listen(central.socketPath()));
        ScriptedNode node(server, QByteArray(reinterpret_cast<const char*>(data), int(size)));

        bool finished = false;
        std::unique_ptr<VCentralService> service;
        const auto done = [&] {
            finished = true;
            central.disconnectFromDevice();
        };
        QObject::connect(&central, &VCentralController::connected, &central,
                         [&] { central.discoverServices(); });
        QObject::connect(&central, &VCentralController::discoveryFinished, &central, [&] {
            const QList<QBluetoothUuid> found = central.services();
            if (found.isEmpty())
                return done();
            service.reset(central.createServiceObject(found.first(), nullptr));
            if (!service)
                return done();
            QObject::connect(service.get(), &VCentralService::stateChanged, service.get(),
                             [&](QLowEnergyService::ServiceState state) {
                                 if (state == QLowEnergyService::ServiceDiscovered)
                                     service->writeCharacteristic(
                                         VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID,
                                         QByteArray::fromHex("01"));
                             });
            QObject::connect(service.get(), &VCentralService::characteristicWritten, service.get(),
                             done);
            QObject::connect(service.get(), &VCentralService::error, service.get(), done);
            service->discoverDetails();
        });
        QObject::connect(&central, &VCentralController::disconnected, &central,
                         [&] { finished = true; });
        QObject::connect(&central, &VCentralController::error, &central, [&] { finished = true; });

        central.connectToDevice();
        const QDeadlineTimer deadline(10000);
        while (!finished && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            node.serve();
        }
        FUZZ_CHECK(finished);
        central.disconnectFromDevice();
        FUZZ_CHECK(central.state() == QLowEnergyController::UnconnectedState);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

// The cane's local command server with real TCP clients on loopback, with
// limits small enough to reach in a test.

#include "message_log.h"
#include "v_command_server.h"
#include "v_memory_radio.h"
#include "v_staffhost.h"

#include <QTcpSocket>
#include <QtTest>
#include <memory>
#include <vector>

namespace
{
constexpr int CONNECTIONS = 3;
constexpr int MESSAGE_BYTES = 16;

VCommandServer::Limits smallLimits()
{
    VCommandServer::Limits limits;
    limits.connections = CONNECTIONS;
    limits.connection.quiet = std::chrono::milliseconds(50);
    limits.connection.idle = std::chrono::seconds(1);
    limits.connection.messageBytes = MESSAGE_BYTES;
    return limits;
}

// The texts the program was handed to show.
QStringList shown(const MessageLog& log)
{
    QStringList texts;
    for (const QString& line : log.messages) {
        if (line.startsWith("Current text: "))
            texts << line.mid(14);
    }
    return texts;
}
} // namespace

class TestCommandServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void messages_data();
    void messages();
    void idleConnectionClosed();
    void connectionsCapped();

private:
    std::unique_ptr<QTcpSocket> connectClient();

    QTemporaryDir configHome;
    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<VMemoryRadio> radio;
    std::unique_ptr<VStaffhost> node;
    std::unique_ptr<VCommandServer> server;
};

void TestCommandServer::initTestCase()
{
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QCoreApplication::setOrganizationName("Quorrel");
    QCoreApplication::setApplicationName("staffhost");
}

void TestCommandServer::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    qputenv("TESSARY_ROOT", root->path().toUtf8());
    radio = std::make_unique<VMemoryRadio>();
    node = std::make_unique<VStaffhost>(QStringLiteral("staffhost"), QBluetoothAddress(),
                                        QBluetoothAddress(),
                                        QStringLiteral("/home/pi/report-log.zip"));
    node->start(true);
    // Port 0: a free one, so that the test runs beside the cane's own.
    server = std::make_unique<VCommandServer>(node.get(), 0, smallLimits());
    QVERIFY(server->startServer());
}

void TestCommandServer::cleanup()
{
    server.reset();
    node.reset();
    radio.reset();
    qunsetenv("TESSARY_ROOT");
    root.reset();
}

std::unique_ptr<QTcpSocket> TestCommandServer::connectClient()
{
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    return client->waitForConnected(10000) ? std::move(client) : nullptr;
}

// What one client sends, in the writes given, and what is shown of it.
void TestCommandServer::messages_data()
{
    QTest::addColumn<QByteArrayList>("writes");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("cut");

    QTest::newRow("one") << QByteArrayList{"hello"} << QStringList{"hello"} << false;
    // Two reads of one word, and a character cut between them.
    QTest::newRow("word-in-two-writes")
        << QByteArrayList{"Оста", "\xd0", "\xbd"} << QStringList{"Остан"} << false;
    QTest::newRow("ends-at-a-zero-byte")
        << QByteArrayList{QByteArray("bus\0stop", 8)} << QStringList{"bus"} << false;
    QTest::newRow("longer-than-the-limit") << QByteArrayList{"0123456789abcdefghij", "klmnop"}
                                           << QStringList{"0123456789abcdef"} << true;
    // The limit falls inside a character: the message ends before it.
    QTest::newRow("limit-inside-a-character")
        << QByteArrayList{"ОстановкаX"} << QStringList{"Остановк"} << true;
}

void TestCommandServer::messages()
{
    QFETCH(QByteArrayList, writes);
    QFETCH(QStringList, texts);
    QFETCH(bool, cut);

    const MessageLog log;
    const std::unique_ptr<QTcpSocket> client = connectClient();
    QVERIFY(client);
    for (const QByteArray& bytes : writes) {
        client->write(bytes);
        QVERIFY(client->waitForBytesWritten(10000));
        client->flush();
    }
    QTRY_COMPARE(shown(log), texts);
    QCOMPARE(log.messages.filter("bytes: the rest of it is dropped").size(), cut ? 1 : 0);
    client->disconnectFromHost();
    QTRY_VERIFY(log.anyContains(" Disconnected"));
    QCOMPARE(shown(log), texts);
}

void TestCommandServer::idleConnectionClosed()
{
    const MessageLog log;
    const std::unique_ptr<QTcpSocket> client = connectClient();
    QVERIFY(client);
    client->write("still here");
    QTRY_COMPARE(shown(log), QStringList{"still here"});
    // The node closes its side; the client sees the end.
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(log.anyContains(" Idle for 1 s: closing"));
    QVERIFY(log.anyContains(" Disconnected"));
}

// Connections above the limit are closed at once, and taken again when one
// of the open ones ends; nothing else changes for the open ones.
void TestCommandServer::connectionsCapped()
{
    const MessageLog log;
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < CONNECTIONS; ++i) {
        open.push_back(connectClient());
        QVERIFY(open.back());
    }
    QTRY_COMPARE(log.messages.filter(" Client connected").size(), CONNECTIONS);
    std::vector<std::unique_ptr<QTcpSocket>> refused;
    for (int i = 0; i < 5; ++i) {
        refused.push_back(connectClient());
        QVERIFY(refused.back());
    }
    for (const auto& client : refused)
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(log.messages.filter("further connections are refused").size(), 1);
    QCOMPARE(log.messages.filter(" Client connected").size(), CONNECTIONS);

    open.front()->disconnectFromHost();
    QTRY_VERIFY(log.messages.contains("Local clients are served again"));
    const std::unique_ptr<QTcpSocket> again = connectClient();
    QVERIFY(again);
    again->write("served");
    QTRY_COMPARE(shown(log), QStringList{"served"});
}

QTEST_GUILESS_MAIN(TestCommandServer)
#include "tst_command_server.moc"

// The local HTTP API with bodies of every path: a server on a loopback port of
// its own per input, real requests over one kept-alive connection, and the
// node's side of the shared state changed in between. Each record is one
// request (or one change of the node) with a two-byte body length.
#include "fuzz_support.h"
#include "v_http_api_server.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const std::array<const char*, 8> PATHS = {"/text",  "/clear_texts", "/remove_last", "/microphone",
                                          "/fonts", "/settings",    "/saveVoltage", "/status"};
enum Path { Text, ClearTexts, RemoveLast, Microphone, Fonts, Settings, SaveVoltage, Unknown };
const std::array<const char*, 4> METHODS = {"POST", "GET", "PUT", "PATCH"};
// A selector with this bit set changes the node's side instead of sending a
// request.
constexpr uint8_t NODE_CHANGE = 0x80;

struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    bool closes = false;
};

// libFuzzer's timer signal interrupts a socket call that waits, and calls
// with a receive time-out are not restarted; such a call is made again.
template <typename Call>
auto retried(Call call)
{
    auto result = call();
    while (result < 0 && errno == EINTR)
        result = call();
    return result;
}

// One HTTP/1.1 client connection to the server; it reconnects when the
// server announced that it closes the connection.
class Client
{
public:
    explicit Client(uint port) : port(port) {}
    ~Client() { disconnect(); }

    Reply request(const char* method, const char* path, const QByteArray& body)
    {
        if (fd < 0)
            connectToServer();
        const QByteArray head = QByteArray(method) + ' ' + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                QByteArray::number(body.size()) + "\r\n\r\n";
        sendAll(head + body);
        Reply reply = readReply();
        if (reply.closes)
            disconnect();
        return reply;
    }

private:
    void connectToServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(fd >= 0);
        // A server that stops answering is a finding, not a stuck run.
        const timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // Closing with a reset leaves no TIME_WAIT behind, so thousands of
        // connections a second do not use up the local ports.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(retried([&] {
                       return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                   }) == 0);
        buffer.clear();
    }
    void disconnect()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void sendAll(const QByteArray& bytes)
    {
        for (int sent = 0; sent < bytes.size();) {
            const ssize_t n = retried([&] {
                return send(fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                            MSG_NOSIGNAL);
            });
            FUZZ_CHECK(n > 0);
            sent += int(n);
        }
    }
    void receiveMore()
    {
        char chunk[4096];
        const ssize_t n = retried([&] { return recv(fd, chunk, sizeof(chunk), 0); });
        FUZZ_CHECK(n > 0);
        buffer.append(chunk, int(n));
    }
    Reply readReply()
    {
        int end = -1;
        while ((end = buffer.indexOf("\r\n\r\n")) < 0)
            receiveMore();
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        Reply reply;
        const QList<QByteArray> statusLine = lines.first().split(' ');
        FUZZ_CHECK(statusLine.size() >= 2 && statusLine.first().startsWith("HTTP/1.1"));
        reply.status = statusLine.at(1).toInt();
        int length = 0;
        for (const QByteArray& line : lines.mid(1)) {
            const int colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length")
                length = value.toInt();
            else if (name == "content-type")
                reply.contentType = value;
            else if (name == "connection")
                reply.closes = value.toLower() == "close";
        }
        buffer.remove(0, end + 4);
        while (buffer.size() < length)
            receiveMore();
        reply.body = buffer.left(length);
        buffer.remove(0, length);
        return reply;
    }

    uint port;
    int fd = -1;
    QByteArray buffer;
};

// What the node handed to the application and the next /settings reply must
// carry exactly once.
struct Pending {
    QStringList userTexts;
    bool clearScreen = false;
};

void changeNode(VHttpApiServer& server, uint8_t selector, const QByteArray& payload,
                Pending& pending)
{
    const bool flag = !payload.isEmpty() && (payload.at(0) & 1);
    switch ((selector >> 3) % 8) {
    case 0:
        server.setPushToRecognize(flag);
        break;
    case 1:
        server.setActiveMicrophone(flag);
        break;
    case 2:
        // The central sends the scale in hundredths, 16 bits.
        server.setFontsScale(
            payload.size() >= 2 ? (uchar(payload.at(0)) | uchar(payload.at(1)) << 8) / 100.0 : 0.0);
        break;
    case 3:
        server.setHalvexConnected(flag);
        break;
    case 4:
        server.addNewUserText(QString::fromUtf8(payload));
        pending.userTexts.append(QString::fromUtf8(payload));
        break;
    case 5:
        server.setCurrentBrailleInputText(QString::fromUtf8(payload));
        break;
    case 6:
        server.clearScreen();
        pending.clearScreen = true;
        break;
    case 7:
        server.setUseDemoMode(flag);
        server.setSaveSound(!flag);
        server.setOnlineChatEnabled(flag);
        server.setOnlineChatCommentsEnabled(!flag);
        break;
    }
}

void checkReply(Path path, const Reply& reply, Pending& pending)
{
    switch (path) {
    case Microphone:
    case Fonts:
        FUZZ_CHECK(reply.status == 200 || reply.status == 400);
        break;
    case Settings: {
        FUZZ_CHECK(reply.status == 200 || reply.status == 400);
        if (reply.status != 200)
            break;
        FUZZ_CHECK(reply.contentType == "text/json ; charset=UTF-8");
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
        FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject());
        const QJsonObject settings = document.object();
        FUZZ_CHECK(settings.value("currentBrailleInput").isString());
        FUZZ_CHECK(settings.value("clearScreen").toBool() == pending.clearScreen);
        QStringList userTexts;
        for (const QJsonValue& text : settings.value("userTexts").toArray())
            userTexts.append(text.toString());
        FUZZ_CHECK(userTexts == pending.userTexts);
        pending = Pending();
        break;
    }
    case Unknown:
        FUZZ_CHECK(reply.status == 404);
        break;
    default:
        FUZZ_CHECK(reply.status == 200);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VHttpApiServer server(0);
    FUZZ_CHECK(server.listeningPort() != 0);
    int phrases = 0;
    QObject context;
    QObject::connect(&server, &VHttpApiServer::addNewText, &context,
                     [&phrases](const QString&) { ++phrases; });
    Client client(server.listeningPort());
    Pending pending;
    int textRequests = 0;

    fuzz::Records records(data, size, 2);
    fuzz::Records::Record record;
    while (records.next(record)) {
        if (record.selector & NODE_CHANGE) {
            changeNode(server, record.selector, record.payload, pending);
            continue;
        }
        const auto path = Path(record.selector % PATHS.size());
        const char* method = METHODS[(record.selector >> 3) % METHODS.size()];
        checkReply(path, client.request(method, PATHS[path], record.payload), pending);
        textRequests += path == Text;
        // The values the application reported reach the node's side through
        // queued calls, as they do in the program's event loop.
        QCoreApplication::sendPostedEvents();
    }
    FUZZ_CHECK(phrases == textRequests);
    return 0;
}

// Raw HTTP requests to the local HTTP API: the request line, the URI, the
// headers, the method, chunked and cut-off bodies, on up to four connections
// at once, against a real server on a loopback port of its own per input.
// Each record is what one connection sends next (selector bits 0-1: the
// connection; bit 7: close it afterwards). Whatever was sent, every answer is
// an HTTP response, the server holds no more connections than its limit, and
// afterwards it serves a well-formed request.
#include "fuzz_support.h"
#include "v_http_api_server.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int CONNECTIONS = 4;
constexpr uint8_t CLOSE_AFTER = 0x80;

int connectTo(uint port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result;
    do
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    while (result < 0 && errno == EINTR);
    FUZZ_CHECK(result == 0);
    return fd;
}

// Sends what the socket takes now; a server that refused the request may
// have closed the connection meanwhile.
void sendSome(int fd, const QByteArray& bytes)
{
    for (int sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += int(n);
    }
}

// What the server has sent on `fd` so far, without waiting.
QByteArray receivedSoFar(int fd)
{
    QByteArray received;
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return received;
        received.append(chunk, int(n));
    }
}

void checkAnswers(const QByteArray& received)
{
    if (!received.isEmpty())
        FUZZ_CHECK(received.startsWith("HTTP/1.1 ") || received.startsWith("HTTP/1.0 "));
}

// A well-formed request on a connection of its own gets its answer.
void checkStillServing(uint port)
{
    const int fd = connectTo(port);
    const QByteArray request = "GET /saveVoltage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sendSome(fd, request);
    QByteArray received;
    while (!received.contains("\r\n\r\n")) {
        pollfd readable{fd, POLLIN, 0};
        int ready;
        do
            ready = poll(&readable, 1, 10000);
        while (ready < 0 && errno == EINTR);
        FUZZ_CHECK(ready == 1);
        const QByteArray more = receivedSoFar(fd);
        FUZZ_CHECK(!more.isEmpty());
        received += more;
    }
    FUZZ_CHECK(received.startsWith("HTTP/1.1 200 "));
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VHttpApiServer::Limits limits;
    limits.maximumConnections = CONNECTIONS;
    VHttpApiServer server(0, limits);
    FUZZ_CHECK(server.listeningPort() != 0);
    std::array<int, CONNECTIONS> connections;
    connections.fill(-1);

    fuzz::Records records(data, size, 2);
    fuzz::Records::Record record;
    while (records.next(record)) {
        int& fd = connections[record.selector % CONNECTIONS];
        if (fd < 0)
            fd = connectTo(server.listeningPort());
        sendSome(fd, record.payload);
        checkAnswers(receivedSoFar(fd));
        if (record.selector & CLOSE_AFTER) {
            close(fd);
            fd = -1;
        }
        FUZZ_CHECK(server.openConnections() <= CONNECTIONS);
    }
    // The connections still open make room for the check.
    for (int& fd : connections)
        if (fd >= 0)
            close(fd);
    checkStillServing(server.listeningPort());
    // The values the application reported reach the node's side through
    // queued calls, as they do in the program's event loop.
    QCoreApplication::sendPostedEvents();
    return 0;
}

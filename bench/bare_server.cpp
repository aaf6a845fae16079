// The baseline of the /settings benchmark: libevent's HTTP server alone, on one
// thread, answering every request with the bytes of a file under the same
// Content-Type as the real API. Prints "port N" once it listens.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

void answer(evhttp_request* request, void* arg)
{
    const auto body = static_cast<const std::string*>(arg);
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type",
                      "text/json ; charset=UTF-8");
    evbuffer_add(evhttp_request_get_output_buffer(request), body->data(), body->size());
    evhttp_send_reply(request, HTTP_OK, "", nullptr);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BODY_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    event_base* base = event_base_new();
    evhttp* http = evhttp_new(base);
    evhttp_set_gencb(http, answer, const_cast<std::string*>(&body));
    evhttp_bound_socket* socket = evhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
    if (!socket) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    event_base_dispatch(base);
    evhttp_free(http);
    event_base_free(base);
    return 0;
}

#include "v_http_api_server.h"

#include "platform/v_json_reader.h"
#include "v_form_fields.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <iostream>
#include <limits>
#include <map>
#include <signal.h>
#include <sys/eventfd.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace
{

const char* const SETTINGS_CONTENT_TYPE = "text/json ; charset=UTF-8";

bool readBoolean(const char* value)
{
    return value[0] != '0';
}

bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Decimal text only, read the same in every locale: the program's locale may
// use a decimal comma, and hexadecimal, infinite or NaN values could neither be
// written into the JSON reply nor turned into the telemetry's font scale byte.
// Leading white space is skipped, reading stops at the first character that
// cannot continue the number, and text without digits (or with a value beyond
// the range of double) reads as 0.
double readNumber(const char* value)
{
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    const char* start = p;
    int digits = 0;
    for (; isDigit(*p); ++p)
        ++digits;
    if (*p == '.')
        for (++p; isDigit(*p); ++p)
            ++digits;
    if (digits == 0)
        return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* exponent = p + 1;
        if (*exponent == '+' || *exponent == '-')
            ++exponent;
        if (isDigit(*exponent)) {
            while (isDigit(*exponent))
                ++exponent;
            p = exponent;
        }
    }
    double number = 0.0;
    const auto result = std::from_chars(start, p, number);
    if (result.ec != std::errc() || !std::isfinite(number))
        return 0.0;
    return negative ? -number : number;
}

timeval toTimeval(std::chrono::milliseconds duration)
{
    const auto count = duration.count();
    return timeval{static_cast<time_t>(count / 1000),
                   static_cast<suseconds_t>(count % 1000 * 1000)};
}

// libevent hands a listener's error callback the listener's own argument,
// which evhttp took for itself; this finds the server of a listener.
std::mutex listenersMutex;
std::map<evconnlistener*, VHttpApiServer*> listeners;

VHttpApiServer* serverOf(evconnlistener* listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    const auto found = listeners.find(listener);
    return found == listeners.end() ? nullptr : found->second;
}

// A body buffer larger than this is freed after its request.
constexpr int KEPT_BODY_CAPACITY = 64 * 1024;

void sendOk(evhttp_request* request)
{
    evhttp_send_reply(request, HTTP_OK, "", nullptr);
}

void sendBadRequest(evhttp_request* request, const char* message)
{
    std::cerr << message << std::endl;
    evhttp_send_error(request, HTTP_BADREQUEST, nullptr);
}

// The value of `key` in the form body of a one-parameter request; on a
// malformed body or a missing key, writes the matching message, answers 400 and
// returns nothing.
std::optional<std::string> readParameter(evhttp_request* request, const char* body, const char* key,
                                         const char* malformedMessage, const char* missingMessage)
{
    std::string value;
    bool found = false;
    if (!VFormFields::find(body, &key, 1, &value, &found)) {
        sendBadRequest(request, malformedMessage);
        return std::nullopt;
    }
    if (!found) {
        sendBadRequest(request, missingMessage);
        return std::nullopt;
    }
    return value;
}

} // namespace

VHttpApiServer::VHttpApiServer(std::optional<uint> port, QObject* parent)
    : VHttpApiServer(port, Limits(), parent)
{
}

VHttpApiServer::VHttpApiServer(std::optional<uint> port, const Limits& limits, QObject* parent)
    : QObject(parent), limits(limits)
{
    connect(this, &VHttpApiServer::currentPushToRecognizeReceived, this,
            &VHttpApiServer::setPushToRecognize);
    connect(this, &VHttpApiServer::activeMicrophoneChanged, this,
            &VHttpApiServer::setActiveMicrophone);
    connect(this, &VHttpApiServer::fontsScaleChanged, this, &VHttpApiServer::setFontsScale);
    connect(this, &VHttpApiServer::currentUseDemoModeReceived, this,
            &VHttpApiServer::setUseDemoMode);
    connect(this, &VHttpApiServer::currentSaveSoundReceived, this, &VHttpApiServer::setSaveSound);
    connect(this, &VHttpApiServer::currentEnableOnlineChatReceived, this,
            &VHttpApiServer::setOnlineChatEnabled);
    connect(this, &VHttpApiServer::currentEnableOnlineChatCommentsReceived, this,
            &VHttpApiServer::setOnlineChatCommentsEnabled);
    connect(this, &VHttpApiServer::currentHalvexConnectedReceived, this,
            &VHttpApiServer::setHalvexConnected);

    if (!port) {
        std::cerr << "No port for the HTTP API in the configuration: it is not served" << std::endl;
        return;
    }
    // libevent takes a 16-bit port; a larger one would silently wrap to
    // another port.
    if (*port > std::numeric_limits<std::uint16_t>::max()) {
        std::cerr << "The HTTP API's port " << *port << " is not a TCP port: it is not served"
                  << std::endl;
        return;
    }
    this->port = static_cast<std::uint16_t>(*port);

    eventBase = event_base_new();
    wakeUpFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!eventBase || wakeUpFd < 0)
        return;
    wakeUpEvent = event_new(eventBase, wakeUpFd, EV_READ | EV_PERSIST, processWakeUp, this);
    countEvent = event_new(eventBase, -1, 0, countConnections, this);
    acceptPauseEvent = event_new(eventBase, -1, 0, resumeAccepting, this);
    bindRetryEvent = event_new(eventBase, -1, 0, retryBind, this);
    if (!wakeUpEvent || !countEvent || !acceptPauseEvent || !bindRetryEvent ||
        event_add(wakeUpEvent, nullptr) != 0)
        return;
    http = evhttp_new(eventBase);
    if (!http)
        return;
    // Past these sizes libevent refuses the request as soon as it knows, from
    // the Content-Length, the headers or the chunks read so far.
    evhttp_set_max_body_size(http, static_cast<ev_ssize_t>(MAX_BODY_SIZE));
    evhttp_set_max_headers_size(http, static_cast<ev_ssize_t>(MAX_HEADERS_SIZE));
    const timeval timeout = toTimeval(limits.connectionTimeout);
    evhttp_set_timeout_tv(http, &timeout);
    evhttp_set_bevcb(http, newConnection, this);
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                         EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                         EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    evhttp_set_cb(http, "/text", processTextRequest, this);
    evhttp_set_cb(http, "/clear_texts", processClearTextsRequest, this);
    evhttp_set_cb(http, "/remove_last", processRemoveLastPhraseRequest, this);
    evhttp_set_cb(http, "/microphone", processMicrophoneRequest, this);
    evhttp_set_cb(http, "/fonts", processFontsRequest, this);
    evhttp_set_cb(http, "/settings", processSettingsRequest, this);
    evhttp_set_cb(http, "/saveVoltage", processSaveVoltage, this);
    boundPort = bind();
    if (boundPort == 0) {
        std::cerr << "Failed to listen for HTTP requests on 127.0.0.1:" << this->port << " ("
                  << std::strerror(errno) << "); trying again every "
                  << limits.bindRetryInterval.count() / 1000.0 << " s" << std::endl;
        const timeval interval = toTimeval(limits.bindRetryInterval);
        event_add(bindRetryEvent, &interval);
    }

    try {
        serverThread = std::make_shared<std::thread>([this] {
            // A client that goes away before its reply is written must not end
            // the program: the write then fails with EPIPE on this thread instead.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            event_base_dispatch(eventBase);
        });
    } catch (const std::system_error&) {
        // No thread, no answers: close the socket so that clients are refused
        // instead of left waiting.
        evhttp_free(http);
        http = nullptr;
        boundPort = 0;
    }
}

VHttpApiServer::~VHttpApiServer()
{
    if (serverThread) {
        eventfd_write(wakeUpFd, 1);
        serverThread->join();
    }
    if (listener) {
        std::lock_guard<std::mutex> lock(listenersMutex);
        listeners.erase(listener);
    }
    if (http)
        evhttp_free(http);
    for (bufferevent* connection : connections)
        bufferevent_decref(connection);
    for (struct event* timer : {countEvent, acceptPauseEvent, bindRetryEvent, wakeUpEvent})
        if (timer)
            event_free(timer);
    if (wakeUpFd >= 0)
        close(wakeUpFd);
    if (eventBase)
        event_base_free(eventBase);
}

uint VHttpApiServer::bind()
{
    evhttp_bound_socket* socket = evhttp_bind_socket_with_handle(http, "127.0.0.1", port);
    if (!socket)
        return 0;
    listener = evhttp_bound_socket_get_listener(socket);
    {
        std::lock_guard<std::mutex> lock(listenersMutex);
        listeners[listener] = this;
    }
    evconnlistener_set_error_cb(listener, acceptFailed);
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void VHttpApiServer::retryBind(int, short, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    if (const uint bound = server->bind()) {
        std::cerr << "Listening for HTTP requests on 127.0.0.1:" << server->port << std::endl;
        // Published after the log line, so that whoever sees the port sees the line.
        server->boundPort = bound;
        return;
    }
    const timeval interval = toTimeval(server->limits.bindRetryInterval);
    event_add(server->bindRetryEvent, &interval);
}

// Called by libevent for every connection it accepts, before it sets the
// connection up. The extra reference keeps the bufferevent readable after
// libevent has freed the connection, which clears its callbacks: that is how
// a closed connection is told from an open one.
bufferevent* VHttpApiServer::newConnection(event_base* base, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    bufferevent* connection = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!connection)
        return nullptr;
    bufferevent_incref(connection);
    server->connections.push_back(connection);
    server->connectionCount = static_cast<int>(server->connections.size());
    // libevent attaches the connection to the bufferevent once this returns.
    event_active(server->countEvent, EV_TIMEOUT, 0);
    server->updateListener();
    return connection;
}

void VHttpApiServer::connectionClosed(evhttp_connection*, void* arg)
{
    // libevent frees the bufferevent after this returns.
    event_active(static_cast<VHttpApiServer*>(arg)->countEvent, EV_TIMEOUT, 0);
}

void VHttpApiServer::countConnections(int, short, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    const auto closed = std::remove_if(
        server->connections.begin(), server->connections.end(), [server](bufferevent* connection) {
            bufferevent_data_cb read = nullptr;
            bufferevent_data_cb write = nullptr;
            bufferevent_event_cb error = nullptr;
            void* owner = nullptr;
            bufferevent_getcb(connection, &read, &write, &error, &owner);
            if (!owner) {
                bufferevent_decref(connection);
                return true;
            }
            // Setting the close callback again costs less than remembering
            // which connections have it.
            evhttp_connection_set_closecb(static_cast<evhttp_connection*>(owner), connectionClosed,
                                          server);
            return false;
        });
    server->connections.erase(closed, server->connections.end());
    server->connectionCount = static_cast<int>(server->connections.size());
    server->updateListener();
}

void VHttpApiServer::updateListener()
{
    if (!listener)
        return;
    if (!acceptPaused && static_cast<int>(connections.size()) < limits.maximumConnections)
        evconnlistener_enable(listener);
    else
        evconnlistener_disable(listener);
}

// Without this, libevent would log a warning and try again at once, for as
// long as the process has no descriptor left.
void VHttpApiServer::acceptFailed(evconnlistener* failed, void*)
{
    VHttpApiServer* server = serverOf(failed);
    if (!server)
        return;
    const int error = EVUTIL_SOCKET_ERROR();
    if (!server->acceptPaused)
        std::cerr << "Failed to accept an HTTP connection (" << evutil_socket_error_to_string(error)
                  << "); pausing for " << server->limits.acceptPause.count() << " ms" << std::endl;
    server->acceptPaused = true;
    server->updateListener();
    const timeval pause = toTimeval(server->limits.acceptPause);
    event_add(server->acceptPauseEvent, &pause);
}

void VHttpApiServer::resumeAccepting(int, short, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    server->acceptPaused = false;
    server->updateListener();
}

void VHttpApiServer::processWakeUp(int fd, short, void* arg)
{
    eventfd_t count = 0;
    eventfd_read(fd, &count);
    event_base_loopbreak(static_cast<VHttpApiServer*>(arg)->eventBase);
}

const char* VHttpApiServer::readBody(evhttp_request* request)
{
    evbuffer* input = evhttp_request_get_input_buffer(request);
    const size_t length = evbuffer_get_length(input);
    requestBody.resize(static_cast<int>(length + 1));
    evbuffer_copyout(input, requestBody.data(), length);
    requestBody[static_cast<int>(length)] = '\0';
    return requestBody.constData();
}

void VHttpApiServer::releaseBody()
{
    if (requestBody.capacity() > KEPT_BODY_CAPACITY)
        requestBody = QByteArray();
}

void VHttpApiServer::processTextRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    const QByteArray body(server->readBody(request));
    server->releaseBody();
    const QJsonDocument document = VJsonReader::parse(body).value_or(QJsonDocument());
    const QString phrase = document.object().value("chat").toObject().value("phrase").toString();
    emit server->addNewText(phrase);
    sendOk(request);
}

void VHttpApiServer::processClearTextsRequest(evhttp_request* request, void* arg)
{
    emit static_cast<VHttpApiServer*>(arg)->clearTexts();
    sendOk(request);
}

void VHttpApiServer::processRemoveLastPhraseRequest(evhttp_request* request, void* arg)
{
    emit static_cast<VHttpApiServer*>(arg)->removeLastPhrase();
    sendOk(request);
}

void VHttpApiServer::processMicrophoneRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    const std::optional<std::string> value =
        readParameter(request, server->readBody(request), "usingMicrophoneArray",
                      "Malformed payload for URL: /microphone",
                      "Required parameter was not found for URL: /microphone");
    server->releaseBody();
    if (!value)
        return;
    const bool usingMicrophoneArray = readBoolean(value->c_str());
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        if (server->state.usingMicrophoneArray != usingMicrophoneArray)
            emit server->activeMicrophoneChanged(usingMicrophoneArray);
    }
    sendOk(request);
}

void VHttpApiServer::processFontsRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    const std::optional<std::string> value = readParameter(
        request, server->readBody(request), "newScale", "Malformed payload for URL: /fonts",
        "Required parameter was not found for URL /fonts");
    server->releaseBody();
    if (!value)
        return;
    const double newScale = readNumber(value->c_str());
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        if (!server->state.fontsScale || std::fabs(*server->state.fontsScale - newScale) >
                                             std::numeric_limits<double>::epsilon())
            emit server->fontsScaleChanged(newScale);
    }
    sendOk(request);
}

void VHttpApiServer::processSettingsRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VHttpApiServer*>(arg);
    enum Key {
        PushToRecognize,
        UsingMicrophoneArray,
        FontsScale,
        UseDemoMode,
        SaveSound,
        EnableOnlineChat,
        EnableOnlineChatComments,
        BluetoothConnected,
        KeyCount
    };
    static const std::array<const char*, KeyCount> keys = {"pushToRecognize",
                                                           "usingMicrophoneArray",
                                                           "fontsScale",
                                                           "useDemoMode",
                                                           "saveSound",
                                                           "enableOnlineChat",
                                                           "enableOnlineChatComments",
                                                           "bluetoothConnected"};
    // Kept from request to request: values this short then need no allocation.
    static thread_local std::array<std::string, KeyCount> fields;
    std::array<bool, KeyCount> found = {};
    const bool wellFormed = VFormFields::find(server->readBody(request), keys.data(), KeyCount,
                                              fields.data(), found.data());
    server->releaseBody();
    if (!wellFormed) {
        sendBadRequest(request, "Malformed payload for URL: /settings");
        return;
    }
    for (const bool present : found)
        if (!present) {
            sendBadRequest(request, "Not all parameters provided for URL: /settings");
            return;
        }
    std::array<const char*, KeyCount> values = {};
    for (int key = 0; key < KeyCount; ++key)
        values[key] = fields[key].c_str();

    bool stale = false;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        State& state = server->state;
        // The node adopts the application's value of whatever it does not
        // know yet; the values it knows go into the reply.
        const auto adopt = [&](Key key, const std::optional<bool>& nodeValue,
                               void (VHttpApiServer::*signal)(bool)) {
            if (!nodeValue)
                emit(server->*signal)(readBoolean(values[key]));
        };
        adopt(PushToRecognize, state.pushToRecognize,
              &VHttpApiServer::currentPushToRecognizeReceived);
        adopt(UsingMicrophoneArray, state.usingMicrophoneArray,
              &VHttpApiServer::activeMicrophoneChanged);
        if (!state.fontsScale)
            emit server->fontsScaleChanged(readNumber(values[FontsScale]));
        adopt(UseDemoMode, state.useDemoMode, &VHttpApiServer::currentUseDemoModeReceived);
        adopt(SaveSound, state.saveSound, &VHttpApiServer::currentSaveSoundReceived);
        adopt(EnableOnlineChat, state.enableOnlineChat,
              &VHttpApiServer::currentEnableOnlineChatReceived);
        adopt(EnableOnlineChatComments, state.enableOnlineChatComments,
              &VHttpApiServer::currentEnableOnlineChatCommentsReceived);
        adopt(BluetoothConnected, state.bluetoothConnected,
              &VHttpApiServer::currentHalvexConnectedReceived);

        stale = !server->repliedState || !(*server->repliedState == state);
        if (stale)
            server->repliedState = state;
        state.userTexts.clear();
        state.clearScreenPending = false;
        dropped = state.droppedUserTexts;
        state.droppedUserTexts = 0;
    }
    if (dropped > 0)
        std::cerr << dropped << " texts for the recognition application were dropped before it "
                  << "collected them" << std::endl;
    if (stale)
        server->repliedJson = server->repliedState->toSettingsJson();
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type",
                      SETTINGS_CONTENT_TYPE);
    evbuffer_add(evhttp_request_get_output_buffer(request), server->repliedJson.constData(),
                 static_cast<size_t>(server->repliedJson.size()));
    sendOk(request);
}

bool VHttpApiServer::State::operator==(const State& other) const
{
    const auto fields = [](const State& s) {
        return std::tie(s.pushToRecognize, s.usingMicrophoneArray, s.fontsScale,
                        s.bluetoothConnected, s.userTexts, s.currentBrailleInput, s.useDemoMode,
                        s.saveSound, s.clearScreenPending, s.enableOnlineChat,
                        s.enableOnlineChatComments);
    };
    return fields(*this) == fields(other);
}

QByteArray VHttpApiServer::State::toSettingsJson() const
{
    QJsonObject reply;
    const auto insertKnown = [&reply](const char* key, const auto& value) {
        if (value)
            reply.insert(key, *value);
    };
    insertKnown("pushToRecognize", pushToRecognize);
    insertKnown("usingMicrophoneArray", usingMicrophoneArray);
    insertKnown("fontsScale", fontsScale);
    insertKnown("useDemoMode", useDemoMode);
    insertKnown("saveSound", saveSound);
    insertKnown("enableOnlineChat", enableOnlineChat);
    insertKnown("enableOnlineChatComments", enableOnlineChatComments);
    insertKnown("bluetoothConnected", bluetoothConnected);
    reply.insert("userTexts", QJsonArray::fromStringList(userTexts));
    reply.insert("currentBrailleInput", currentBrailleInput);
    reply.insert("clearScreen", clearScreenPending);
    return QJsonDocument(reply).toJson(QJsonDocument::Indented);
}

void VHttpApiServer::processSaveVoltage(evhttp_request* request, void* arg)
{
    emit static_cast<VHttpApiServer*>(arg)->saveVoltage();
    sendOk(request);
}

void VHttpApiServer::clearScreen()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.clearScreenPending = true;
}

void VHttpApiServer::setPushToRecognize(bool value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.pushToRecognize = value;
}

void VHttpApiServer::setActiveMicrophone(bool value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.usingMicrophoneArray = value;
}

void VHttpApiServer::setFontsScale(double newScale)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.fontsScale = newScale;
}

void VHttpApiServer::setUseDemoMode(bool value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.useDemoMode = value;
}

void VHttpApiServer::setSaveSound(bool save)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.saveSound = save;
}

void VHttpApiServer::setOnlineChatEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.enableOnlineChat = enabled;
}

void VHttpApiServer::setOnlineChatCommentsEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.enableOnlineChatComments = enabled;
}

void VHttpApiServer::setHalvexConnected(bool connected)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.bluetoothConnected = connected;
}

void VHttpApiServer::addNewUserText(QString text)
{
    bool firstDropped = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        QStringList& texts = state.userTexts;
        texts.append(text);
        int length = 0;
        for (const QString& kept : texts)
            length += kept.size();
        // The newest text stays, whatever its length.
        while (texts.size() > 1 &&
               (texts.size() > MAX_USER_TEXTS || length > MAX_USER_TEXTS_LENGTH)) {
            length -= texts.takeFirst().size();
            firstDropped |= state.droppedUserTexts++ == 0;
        }
    }
    if (firstDropped)
        std::cerr << "The recognition application does not collect its texts: the oldest are "
                  << "dropped, at most " << MAX_USER_TEXTS << " texts of " << MAX_USER_TEXTS_LENGTH
                  << " characters in all are kept" << std::endl;
}

void VHttpApiServer::setCurrentBrailleInputText(QString text)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.currentBrailleInput = text;
}

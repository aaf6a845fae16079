#include "v_bluetooth_server.h"

#include "platform/v_json_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>
#include <iostream>
#include <limits>
#include <signal.h>
#include <sys/eventfd.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace
{

const char* const SETTINGS_CONTENT_TYPE = "text/json ; charset=UTF-8";

using Form = std::unique_ptr<evkeyvalq, void (*)(evkeyvalq*)>;

// evhttp_clear_headers frees the fields but not the list head, which parseForm allocated with new.
void freeForm(evkeyvalq* fields)
{
    evhttp_clear_headers(fields);
    delete fields;
}

// Parses a URL-encoded body with libevent's query parser; null when it rejects
// the body.
Form parseForm(const char* body)
{
    // The braces zero the list head, so that freeForm finds an empty list if the parser gives up
    // before adding a field.
    Form form(new evkeyvalq{}, freeForm);
    if (evhttp_parse_query_str(body, form.get()) != 0)
        return Form(nullptr, freeForm);
    return form;
}

// Only the first character counts: "0" gives false, while "1" and an empty value give true.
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
    // For example, " -1.5e2x" loses its space, is noted as negative, counts two digits, takes in
    // "e2" and stops at the x; from_chars then reads "1.5e2" and the result is -150.
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // The sign is taken off here and put back at the end, because from_chars accepts no plus sign.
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
        // An exponent counts only with a digit in it: "1e" and "1e+" leave p at the e and read as
        // 1.
        if (isDigit(*exponent)) {
            while (isDigit(*exponent))
                ++exponent;
            p = exponent;
        }
    }
    double number = 0.0;
    // The scan above has fixed the end of the number, so "0x10" gives from_chars only the "0", and
    // "1,5" only the "1".
    const auto result = std::from_chars(start, p, number);
    if (result.ec != std::errc() || !std::isfinite(number))
        return 0.0;
    return negative ? -number : number;
}

// The null buffer adds nothing to the reply; what a handler has already put into the request's
// output buffer, as /settings does, is sent as the body.
void sendOk(evhttp_request* request)
{
    evhttp_send_reply(request, HTTP_OK, "", nullptr);
}

// The message goes to standard error only; the client gets status 400 with libevent's own error
// page.
void sendBadRequest(evhttp_request* request, const char* message)
{
    std::cerr << message << std::endl;
    evhttp_send_error(request, HTTP_BADREQUEST, nullptr);
}

// The value of `key` in the form body of a one-parameter request; on a
// malformed body or a missing key, writes the matching message, answers 400 and
// returns nothing.
std::optional<QByteArray> readParameter(evhttp_request* request, const char* body, const char* key,
                                        const char* malformedMessage, const char* missingMessage)
{
    const Form form = parseForm(body);
    if (!form) {
        sendBadRequest(request, malformedMessage);
        return std::nullopt;
    }
    const char* value = evhttp_find_header(form.get(), key);
    if (!value) {
        sendBadRequest(request, missingMessage);
        return std::nullopt;
    }
    // Copied, because the value belongs to the form, which is freed on return.
    return QByteArray(value);
}

} // namespace

VBluetoothServer::VBluetoothServer(uint port, QObject* parent) : QObject(parent)
{
    // The handlers emit on the server thread, which is not this object's thread, so these
    // automatic connections queue the call and the setter runs from this object's event loop. That
    // matters because handlers emit while holding stateMutex: a direct connection would have the
    // setter lock the same mutex again on the same thread.
    connect(this, &VBluetoothServer::currentPushToRecognizeReceived, this,
            &VBluetoothServer::setPushToRecognize);
    connect(this, &VBluetoothServer::activeMicrophoneChanged, this,
            &VBluetoothServer::setActiveMicrophone);
    connect(this, &VBluetoothServer::fontsScaleChanged, this, &VBluetoothServer::setFontsScale);
    connect(this, &VBluetoothServer::currentUseDemoModeReceived, this,
            &VBluetoothServer::setUseDemoMode);
    connect(this, &VBluetoothServer::currentSaveSoundReceived, this,
            &VBluetoothServer::setSaveSound);
    connect(this, &VBluetoothServer::currentEnableOnlineChatReceived, this,
            &VBluetoothServer::setOnlineChatEnabled);
    connect(this, &VBluetoothServer::currentEnableOnlineChatCommentsReceived, this,
            &VBluetoothServer::setOnlineChatCommentsEnabled);
    connect(this, &VBluetoothServer::currentHalvexConnectedReceived, this,
            &VBluetoothServer::setHalvexConnected);

    eventBase = event_base_new();
    wakeUpFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Any of the early returns leaves the server without a thread; the destructor tests each
    // resource before releasing it, so a half-built server can be destroyed.
    if (!eventBase || wakeUpFd < 0)
        return;
    // Lets the destructor, on another thread, end the loop without calling into the event base
    // that the server thread is using.
    wakeUpEvent = event_new(eventBase, wakeUpFd, EV_READ | EV_PERSIST, processWakeUp, this);
    if (!wakeUpEvent || event_add(wakeUpEvent, nullptr) != 0)
        return;
    http = evhttp_new(eventBase);
    if (!http)
        return;
    // A body is copied into a Qt byte array, whose size is an int.
    evhttp_set_max_body_size(http, std::numeric_limits<int>::max() - 1);
    // The handlers do not look at the method, so a path does the same for all nine. By default
    // libevent would let through fewer of them.
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                         EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                         EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    // Each path is matched exactly and gets this object as its argument; libevent answers other
    // paths with 404 itself.
    evhttp_set_cb(http, "/text", processTextRequest, this);
    evhttp_set_cb(http, "/clear_texts", processClearTextsRequest, this);
    evhttp_set_cb(http, "/remove_last", processRemoveLastPhraseRequest, this);
    evhttp_set_cb(http, "/microphone", processMicrophoneRequest, this);
    evhttp_set_cb(http, "/fonts", processFontsRequest, this);
    evhttp_set_cb(http, "/settings", processSettingsRequest, this);
    evhttp_set_cb(http, "/saveVoltage", processSaveVoltage, this);
    bind(port);
    // bind leaves no result but boundPort, so 0 here means that nothing is listening and no thread
    // is needed.
    if (boundPort == 0)
        return;

    try {
        serverThread = std::make_shared<std::thread>([this] {
            // A client that goes away before its reply is written must not end
            // the program: the write then fails with EPIPE on this thread instead.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            // Blocks until processWakeUp breaks the loop. All request handlers run inside this
            // call, one after another.
            event_base_dispatch(eventBase);
        });
    } catch (const std::system_error&) {
        // No thread, no answers: close the socket so that clients are refused
        // instead of left waiting.
        evhttp_free(http);
        // Cleared so that the destructor does not free the server a second time.
        http = nullptr;
        boundPort = 0;
    }
}

VBluetoothServer::~VBluetoothServer()
{
    // The count written here stays readable until the loop sees it, so the wake-up works even if
    // the loop has not started yet, when a loop break would be forgotten. The join comes before
    // the frees below because handlers use the server, the event base and this object.
    if (serverThread) {
        eventfd_write(wakeUpFd, 1);
        serverThread->join();
    }
    // The server and the wake-up event belong to the event base and go before it; the descriptor
    // is closed only once no event watches it.
    if (http)
        evhttp_free(http);
    if (wakeUpEvent)
        event_free(wakeUpEvent);
    if (wakeUpFd >= 0)
        close(wakeUpFd);
    if (eventBase)
        event_base_free(eventBase);
}

// Port 73616, for example, would wrap to 8080 and is refused instead. Port 0 asks the system for a
// free port, which is why the number is read back from the socket rather than copied from the
// argument.
void VBluetoothServer::bind(uint port)
{
    // libevent takes a 16-bit port; a larger one would silently wrap to
    // another port.
    if (port > std::numeric_limits<ev_uint16_t>::max())
        return;
    evhttp_bound_socket* socket =
        evhttp_bind_socket_with_handle(http, "127.0.0.1", static_cast<ev_uint16_t>(port));
    if (!socket)
        return;
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&address),
                    &length) == 0)
        boundPort = ntohs(address.sin_port);
}

void VBluetoothServer::processWakeUp(int fd, short, void* arg)
{
    // Reading resets the counter to zero; otherwise the descriptor would stay readable and the
    // event would fire again.
    eventfd_t count = 0;
    eventfd_read(fd, &count);
    event_base_loopbreak(static_cast<VBluetoothServer*>(arg)->eventBase);
}

// The returned text lives in requestBody, which the next call overwrites. The handlers share it
// without a lock because they run one at a time on the server thread.
const char* VBluetoothServer::readBody(evhttp_request* request)
{
    evbuffer* input = evhttp_request_get_input_buffer(request);
    const size_t length = evbuffer_get_length(input);
    // One byte more for the closing zero that the C string parsers need. The body limit set in the
    // constructor, one below the largest int, keeps this sum within an int.
    requestBody.resize(static_cast<int>(length + 1));
    evbuffer_copyout(input, requestBody.data(), length);
    requestBody[static_cast<int>(length)] = '\0';
    return requestBody.constData();
}

void VBluetoothServer::processTextRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VBluetoothServer*>(arg);
    // A body that does not parse, or that lacks chat.phrase, ends up as an empty phrase; it is
    // still passed on and answered with 200.
    const QJsonDocument document =
        VJsonReader::parse(QByteArray(server->readBody(request))).value_or(QJsonDocument());
    const QString phrase = document.object().value("chat").toObject().value("phrase").toString();
    emit server->addNewText(phrase);
    sendOk(request);
}

void VBluetoothServer::processClearTextsRequest(evhttp_request* request, void* arg)
{
    emit static_cast<VBluetoothServer*>(arg)->clearTexts();
    sendOk(request);
}

void VBluetoothServer::processRemoveLastPhraseRequest(evhttp_request* request, void* arg)
{
    emit static_cast<VBluetoothServer*>(arg)->removeLastPhrase();
    sendOk(request);
}

void VBluetoothServer::processMicrophoneRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VBluetoothServer*>(arg);
    const std::optional<QByteArray> value =
        readParameter(request, server->readBody(request), "usingMicrophoneArray",
                      "Malformed payload for URL: /microphone",
                      "Required parameter was not found for URL: /microphone");
    if (!value)
        return;
    // Read into a local before the lock is taken, so the mutex is held just for the comparison and
    // the signal.
    const bool usingMicrophoneArray = readBoolean(value->constData());
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        // An optional without a value differs from both true and false, so the first choice is
        // always reported. Later a request that repeats the stored value emits nothing.
        if (server->state.usingMicrophoneArray != usingMicrophoneArray)
            emit server->activeMicrophoneChanged(usingMicrophoneArray);
    }
    sendOk(request);
}

void VBluetoothServer::processFontsRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VBluetoothServer*>(arg);
    const std::optional<QByteArray> value = readParameter(
        request, server->readBody(request), "newScale", "Malformed payload for URL: /fonts",
        "Required parameter was not found for URL /fonts");
    if (!value)
        return;
    const double newScale = readNumber(value->constData());
    {
        std::lock_guard<std::mutex> lock(server->stateMutex);
        // A scale not known yet is always reported. After that 1.5 against a stored 1.5 stays
        // silent, and a change to 1.6 is reported; the tolerance only absorbs rounding.
        if (!server->state.fontsScale || std::fabs(*server->state.fontsScale - newScale) >
                                             std::numeric_limits<double>::epsilon())
            emit server->fontsScaleChanged(newScale);
    }
    sendOk(request);
}

void VBluetoothServer::processSettingsRequest(evhttp_request* request, void* arg)
{
    auto server = static_cast<VBluetoothServer*>(arg);
    const Form form = parseForm(server->readBody(request));
    if (!form) {
        sendBadRequest(request, "Malformed payload for URL: /settings");
        return;
    }
    // The values are indexes into keys, keyLengths and values, so their order must match the
    // strings below. KeyCount must stay last, as it gives the size of the three arrays.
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
    // Measured once, at the first request, and kept for the later ones.
    static const std::array<size_t, KeyCount> keyLengths = [] {
        std::array<size_t, KeyCount> lengths = {};
        for (int key = 0; key < KeyCount; ++key)
            lengths[key] = std::strlen(keys[key]);
        return lengths;
    }();
    // The application polls this path, so the eight keys are found in one pass
    // over the form, comparing only names of matching length and trying an
    // exact match before a case-blind one, with the result evhttp_find_header
    // would give: the first field whose name equals the key regardless of
    // ASCII case.
    std::array<const char*, KeyCount> values = {};
    for (const evkeyval* field = form->tqh_first; field; field = field->next.tqe_next) {
        const size_t length = std::strlen(field->key);
        for (int key = 0; key < KeyCount; ++key)
            if (!values[key] && length == keyLengths[key] &&
                (std::memcmp(field->key, keys[key], length) == 0 ||
                 evutil_ascii_strcasecmp(field->key, keys[key]) == 0))
                values[key] = field->value;
    }
    // A request must carry all eight, even those the node already knows. One missing key is
    // answered with 400 before anything is adopted or any pending text is handed out.
    for (const char* value : values)
        if (!value) {
            sendBadRequest(request, "Not all parameters provided for URL: /settings");
            return;
        }

    bool stale = false;
    {
        // Held from the first test to the clearing of the texts, so that a text added by another
        // thread is either in this reply or kept for the next one, never lost in between.
        std::lock_guard<std::mutex> lock(server->stateMutex);
        State& state = server->state;
        // The node adopts the application's value of whatever it does not
        // know yet; the values it knows go into the reply.
        const auto adopt = [&](Key key, const std::optional<bool>& nodeValue,
                               void (VBluetoothServer::*signal)(bool)) {
            // The state itself does not change here. The first poll with pushToRecognize=1 emits
            // the signal and its reply lacks the key; once the queued setter has run, replies
            // carry true and the application's own value is ignored.
            if (!nodeValue)
                emit(server->*signal)(readBoolean(values[key]));
        };
        adopt(PushToRecognize, state.pushToRecognize,
              &VBluetoothServer::currentPushToRecognizeReceived);
        adopt(UsingMicrophoneArray, state.usingMicrophoneArray,
              &VBluetoothServer::activeMicrophoneChanged);
        if (!state.fontsScale)
            emit server->fontsScaleChanged(readNumber(values[FontsScale]));
        adopt(UseDemoMode, state.useDemoMode, &VBluetoothServer::currentUseDemoModeReceived);
        adopt(SaveSound, state.saveSound, &VBluetoothServer::currentSaveSoundReceived);
        adopt(EnableOnlineChat, state.enableOnlineChat,
              &VBluetoothServer::currentEnableOnlineChatReceived);
        adopt(EnableOnlineChatComments, state.enableOnlineChatComments,
              &VBluetoothServer::currentEnableOnlineChatCommentsReceived);
        adopt(BluetoothConnected, state.bluetoothConnected,
              &VBluetoothServer::currentHalvexConnectedReceived);

        // With the text "a" waiting, the first poll renders it and then empties the list; the
        // second finds the list different from the copy and renders again without it; a third,
        // with nothing changed, reuses the finished bytes.
        stale = !server->repliedState || !(*server->repliedState == state);
        if (stale)
            server->repliedState = state;
        // The copy above must be taken first: the texts and the clear request are delivered once,
        // in this reply, and would otherwise be gone before they were rendered.
        state.userTexts.clear();
        state.clearScreenPending = false;
    }
    // Done outside the lock, so that the setters do not wait for the rendering. It works on
    // repliedState, the copy, which no setter touches.
    if (stale)
        server->repliedJson = server->repliedState->toSettingsJson();
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type",
                      SETTINGS_CONTENT_TYPE);
    evbuffer_add(evhttp_request_get_output_buffer(request), server->repliedJson.constData(),
                 static_cast<size_t>(server->repliedJson.size()));
    sendOk(request);
}

// Decides whether /settings may reuse its last rendering. A field that is added to State and to
// the JSON but not to this tie would change without the application ever seeing it.
bool VBluetoothServer::State::operator==(const State& other) const
{
    const auto fields = [](const State& s) {
        return std::tie(s.pushToRecognize, s.usingMicrophoneArray, s.fontsScale,
                        s.bluetoothConnected, s.userTexts, s.currentBrailleInput, s.useDemoMode,
                        s.saveSound, s.clearScreenPending, s.enableOnlineChat,
                        s.enableOnlineChatComments);
    };
    return fields(*this) == fields(other);
}

// A setting the node does not know is left out rather than sent as null, so a missing key tells
// the application that its own value is being adopted. The texts, the braille input and the clear
// request are present in every reply.
QByteArray VBluetoothServer::State::toSettingsJson() const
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

// Reads no body; the reply confirms that the signal was emitted, not that a voltage was stored.
void VBluetoothServer::processSaveVoltage(evhttp_request* request, void* arg)
{
    emit static_cast<VBluetoothServer*>(arg)->saveVoltage();
    sendOk(request);
}

// Stays set until the next successful /settings reply carries it. Several calls between two polls
// amount to one.
void VBluetoothServer::clearScreen()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.clearScreenPending = true;
}

// Like the other setters of optional values, this turns unknown into known: from here on /settings
// reports the node's value and no longer adopts the application's.
void VBluetoothServer::setPushToRecognize(bool value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.pushToRecognize = value;
}

void VBluetoothServer::setActiveMicrophone(bool value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.usingMicrophoneArray = value;
}

// The value stored here is also what the next /fonts request is compared with.
void VBluetoothServer::setFontsScale(double newScale)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.fontsScale = newScale;
}

void VBluetoothServer::setUseDemoMode(bool value)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.useDemoMode = value;
}

void VBluetoothServer::setSaveSound(bool save)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.saveSound = save;
}

void VBluetoothServer::setOnlineChatEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.enableOnlineChat = enabled;
}

void VBluetoothServer::setOnlineChatCommentsEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.enableOnlineChatComments = enabled;
}

void VBluetoothServer::setHalvexConnected(bool connected)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.bluetoothConnected = connected;
}

// Texts pile up in order until a /settings request succeeds; one that is refused with 400 leaves
// them waiting.
void VBluetoothServer::addNewUserText(QString text)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.userTexts.append(text);
}

// Replaces the earlier input, and unlike the user texts it is repeated in every reply until it is
// replaced again.
void VBluetoothServer::setCurrentBrailleInputText(QString text)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    state.currentBrailleInput = text;
}

#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evconnlistener;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_connection;
struct evhttp_request;

// The local HTTP API through which the recognition application beside the node
// hands over phrases, learns the settings the central chose, reports its own
// settings and collects what the user typed. It listens on 127.0.0.1 only and
// runs its own libevent loop on its own thread. Every signal is emitted on that
// thread while `stateMutex` may be held, so receivers must be reached through
// queued connections (the default for receivers living on the main thread).
class VHttpApiServer : public QObject
{
    Q_OBJECT
public:
    // A body holds at most a phrase for /text: 64 KiB of text is at most
    // 384 KiB of JSON even when every character is written as an escape.
    static constexpr size_t MAX_BODY_SIZE = 512 * 1024;
    // The application's requests carry a handful of short headers; a client
    // that sends more is not the application.
    static constexpr size_t MAX_HEADERS_SIZE = 16 * 1024;
    // The texts kept for the application while it does not collect them; it
    // collects every /settings poll, so only a stopped application reaches
    // either bound. The oldest texts go first.
    static constexpr int MAX_USER_TEXTS = 100;
    static constexpr int MAX_USER_TEXTS_LENGTH = 512 * 1024;

    struct Limits {
        // A connection that sends nothing for this long, or does not take its
        // reply, is closed: the application reconnects when it needs to.
        std::chrono::milliseconds connectionTimeout{30000};
        // Room for the application's connections and a burst of others, far
        // below the process's file descriptors, which the radio, GPIO and
        // netlink need as well. Further connections wait in the backlog.
        int maximumConnections = 128;
        // How long accepting pauses when accept() fails (out of descriptors).
        std::chrono::milliseconds acceptPause{1000};
        std::chrono::milliseconds bindRetryInterval{10000};
    };

    // Listens from construction on: on `port` of 127.0.0.1, on a free port
    // when `port` is 0, nowhere without a port. A port that cannot be bound
    // is tried again every `bindRetryInterval`; the rest of the program goes
    // on meanwhile.
    explicit VHttpApiServer(std::optional<uint> port, QObject* parent = nullptr);
    VHttpApiServer(std::optional<uint> port, const Limits& limits, QObject* parent = nullptr);
    ~VHttpApiServer() override;

    // Sets the clear-screen flag that the next /settings reply carries once.
    void clearScreen();

    // The port the server listens on (useful when it was built with port 0),
    // or 0 when it could not bind.
    uint listeningPort() const { return boundPort; }
    // The connections the server holds open now.
    int openConnections() const { return connectionCount; }

signals:
    void clearTexts();
    void removeLastPhrase();
    void addNewText(QString text);
    void currentPushToRecognizeReceived(bool pushToRecognize);
    void currentUseDemoModeReceived(bool useDemoMode);
    void currentSaveSoundReceived(bool saveSound);
    void currentEnableOnlineChatReceived(bool enable);
    void currentEnableOnlineChatCommentsReceived(bool enable);
    void activeMicrophoneChanged(bool usingMicrophoneArray);
    void fontsScaleChanged(double newScale);
    void currentHalvexConnectedReceived(bool connected);
    void saveVoltage();

public slots:
    void setPushToRecognize(bool pushToRecognize);
    void setActiveMicrophone(bool usingMicrophoneArray);
    void setFontsScale(double newScale);
    void setUseDemoMode(bool useDemoMode);
    void setSaveSound(bool save);
    void setOnlineChatEnabled(bool enabled);
    void setOnlineChatCommentsEnabled(bool enabled);
    void setHalvexConnected(bool connected);
    void addNewUserText(QString text);
    void setCurrentBrailleInputText(QString text);

private:
    static void processTextRequest(evhttp_request* request, void* arg);
    static void processClearTextsRequest(evhttp_request* request, void* arg);
    static void processRemoveLastPhraseRequest(evhttp_request* request, void* arg);
    static void processMicrophoneRequest(evhttp_request* request, void* arg);
    static void processFontsRequest(evhttp_request* request, void* arg);
    static void processSettingsRequest(evhttp_request* request, void* arg);
    static void processSaveVoltage(evhttp_request* request, void* arg);
    static void processWakeUp(int fd, short events, void* arg);
    static bufferevent* newConnection(event_base* base, void* arg);
    static void connectionClosed(evhttp_connection* connection, void* arg);
    static void countConnections(int fd, short events, void* arg);
    static void acceptFailed(evconnlistener* listener, void* arg);
    static void resumeAccepting(int fd, short events, void* arg);
    static void retryBind(int fd, short events, void* arg);

    // Listens on `port`; returns the port bound to, 0 when it could not.
    uint bind();
    void updateListener();
    // Copies the request's body into `requestBody` and returns it NUL-terminated.
    const char* readBody(evhttp_request* request);
    // Lets go of a body buffer that a large request grew.
    void releaseBody();

    event_base* eventBase = nullptr;
    evhttp* http = nullptr;
    // Written to by the destructor to break the loop even while it waits idle
    // for a request, or before it has started waiting at all.
    int wakeUpFd = -1;
    struct event* wakeUpEvent = nullptr;
    std::atomic<uint> boundPort{0};
    std::uint16_t port = 0;
    Limits limits;
    std::shared_ptr<std::thread> serverThread;
    QByteArray requestBody;

    // Used by the HTTP thread only. libevent 2.1 has no connection limit and
    // tells nothing of its connections, so each connection's bufferevent is
    // made here and held by one reference until libevent has let go of it.
    evconnlistener* listener = nullptr;
    std::vector<bufferevent*> connections;
    std::atomic<int> connectionCount{0};
    struct event* countEvent = nullptr;
    struct event* acceptPauseEvent = nullptr;
    struct event* bindRetryEvent = nullptr;
    bool acceptPaused = false;

    // Everything `stateMutex` guards; a /settings reply is made of all of it.
    struct State {
        std::optional<bool> pushToRecognize;
        std::optional<bool> usingMicrophoneArray;
        std::optional<double> fontsScale;
        std::optional<bool> bluetoothConnected;
        QStringList userTexts;
        QString currentBrailleInput;
        std::optional<bool> useDemoMode;
        std::optional<bool> saveSound;
        bool clearScreenPending = false;
        std::optional<bool> enableOnlineChat;
        std::optional<bool> enableOnlineChatComments;

        // Texts dropped since the application last collected them.
        int droppedUserTexts = 0;

        bool operator==(const State& other) const;
        QByteArray toSettingsJson() const;
    };

    std::mutex stateMutex;
    State state;
    // Used by the HTTP thread only. The application polls /settings while the
    // state rarely changes, so the last reply is kept with the state it was
    // made from and sent again while that state stays the same.
    std::optional<State> repliedState;
    QByteArray repliedJson;
};

#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct event;
struct event_base;
struct evhttp;
struct evhttp_request;

// The local HTTP API through which the recognition application beside the node
// hands over phrases, learns the settings the central chose, reports its own
// settings and collects what the user typed. It listens on 127.0.0.1 only and
// runs its own libevent loop on its own thread. Every signal is emitted on that
// thread while `stateMutex` may be held, so receivers must be reached through
// queued connections (the default for receivers living on the main thread).
class VBluetoothServer : public QObject
{
    Q_OBJECT
public:
    // Listens from construction on. A port that cannot be bound leaves the
    // server without a listening socket; the rest of the program goes on.
    explicit VBluetoothServer(uint port, QObject* parent = nullptr);
    ~VBluetoothServer() override;

    // Sets the clear-screen flag that the next /settings reply carries once.
    void clearScreen();

    // The port the server listens on (useful when it was built with port 0),
    // or 0 when it could not bind.
    uint listeningPort() const { return boundPort; }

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

    void bind(uint port);
    // Copies the request's body into `requestBody` and returns it NUL-terminated.
    const char* readBody(evhttp_request* request);

    event_base* eventBase = nullptr;
    evhttp* http = nullptr;
    // Written to by the destructor to break the loop even while it waits idle
    // for a request, or before it has started waiting at all.
    int wakeUpFd = -1;
    struct event* wakeUpEvent = nullptr;
    uint boundPort = 0;
    std::shared_ptr<std::thread> serverThread;
    QByteArray requestBody;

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

#pragma once

#include <QObject>
#include <atomic>
#include <brlapi.h>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class VLineEditor;

// Shows the phrases of the node on the braille display in use, through the
// brltty daemon's BrlAPI, and turns the lines the user types on the display's
// braille keyboard into newUserInput. One display thread does all BrlAPI work.
//
// The thread sleeps until there is something to do: a key from the display, a
// change of the phrases, the next phrase's turn (at most one advance a
// second, counted from the last), an expiry or the blink of the end marker.
class VBrailleDisplay : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::system_clock;

    // The pause between connection attempts and the clock the display thread
    // reads. The defaults are the device's; tests shorten the pause and turn
    // the clock themselves.
    struct Timing {
        std::chrono::milliseconds reconnectPause{2000};
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    // A phrase a second, the fastest the display advances by itself, for the
    // smart cane's phrase lifetime of an hour. Beyond it the oldest phrase goes.
    static constexpr std::size_t MAX_PHRASES = 3600;

    VBrailleDisplay(const std::chrono::milliseconds& phraseLifetime, bool keyboardEnabled,
                    bool autoAdvanceDisabled, QObject* parent);
    VBrailleDisplay(const std::chrono::milliseconds& phraseLifetime, bool keyboardEnabled,
                    bool autoAdvanceDisabled, const Timing& timing, QObject* parent);
    ~VBrailleDisplay() override;

    void showText(const QString& text);
    void clearTexts();
    void removeLastPhrase();
    void setBrlttyRunning(bool running);

    static int writeUnicodeCharacter(unsigned int codePoint, std::string* out);
    static bool isValidCharacter(unsigned int codePoint);

signals:
    void newUserInput(QString text);
    void currentBrailleInputTextChanged(QString newText);

private:
    enum Mode { DisplayMode = 0, KeyboardMode = 1 };

    // What only the display thread sees, kept between its passes.
    struct ThreadState {
        bool connected = false;
        std::wstring pendingText;
        bool writePending = false;
        unsigned int startSymbol = 0;
        bool follow = false;
        Clock::time_point lastSwitchTime;
        Clock::time_point lastBlinkTime;
        bool blink = false;
        // A key may wait inside BrlAPI, where the socket does not show it.
        bool keyMayWait = false;
    };

    bool connectToBrailleDisplay();
    void displayThread();
    int removeOldPhrases();
    std::wstring getStringToShow(int phrase, unsigned int start) const;
    bool switchToDisplayMode();
    void switchToKeyboardMode();
    bool mapKeySym(unsigned long long code);
    void mapModifierFlags(unsigned long long code);

    void onConnected(ThreadState& state);
    void checkPhrases(ThreadState& state);
    void showTypedLine(ThreadState& state);
    bool writePendingText(ThreadState& state);
    bool readKey(ThreadState& state);
    void handleCommand(unsigned long long code, ThreadState& state);
    void dropConnection(const char* reason, ThreadState& state);
    // When the thread has something to do next without a key or a wake-up.
    std::optional<Clock::time_point> nextDue(const ThreadState& state) const;
    void waitForWork(const ThreadState& state);
    void pause(std::chrono::milliseconds duration);
    void wake();
    void takeWakeUps();

    // BrlAPI's own handler abort()s; this one lets the call fail, so that the
    // thread reconnects.
    static void BRLAPI_STDCALL exceptionHandler(brlapi_handle_t* handle, int error,
                                                brlapi_packetType_t type, const void* packet,
                                                size_t size);

    bool keyboardEnabled;
    bool autoAdvanceDisabled;
    Mode mode = DisplayMode;
    std::chrono::milliseconds phraseLifetime;
    std::chrono::milliseconds phraseSwitchInterval = std::chrono::seconds(1);
    std::vector<unsigned char> handle;
    std::vector<char> driverName;
    // The socket of the BrlAPI connection, to see whether a key waits.
    int connectionSocket = -1;
    unsigned int displayWidth = 0;
    mutable std::mutex phrasesMutex;
    // A deque: a full buffer drops its oldest phrase at every new one.
    std::deque<std::pair<std::wstring, Clock::time_point>> phrases;
    // The index of the phrase shown, -1 for none. Kept with the phrases, so
    // that a phrase dropped, taken back or cleared from the main thread moves
    // it with them, and the display stays on its phrase.
    int currentPhrase = -1;
    std::atomic<bool> running{true};
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<VLineEditor> lineEditor;
    Timing timing;
    // An eventfd that wakes the display thread: phrases changed, or stop.
    int wakeDescriptor = -1;
};

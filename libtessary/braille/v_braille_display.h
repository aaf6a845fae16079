#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class VLineEditor;

// Shows the phrases of the node on the braille display in use, through the
// brltty daemon's BrlAPI, and turns the lines the user types on the display's
// braille keyboard into newUserInput. One display thread does all BrlAPI work.
class VBrailleDisplay : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::system_clock;

    // The pauses of the display thread and the clock it reads. The defaults are
    // the device's; tests shorten the pauses and turn the clock themselves.
    struct Timing {
        std::chrono::milliseconds passPause{50};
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
    void pause(std::chrono::milliseconds duration);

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
    std::vector<std::pair<std::wstring, Clock::time_point>> phrases;
    // The index of the phrase shown, -1 for none. Kept with the phrases, so
    // that a phrase dropped, taken back or cleared from the main thread moves
    // it with them, and the display stays on its phrase.
    int currentPhrase = -1;
    std::atomic<bool> running{true};
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<VLineEditor> lineEditor;
    Timing timing;
    // Wakes the display thread from a pause when it is to stop.
    std::mutex pauseMutex;
    std::condition_variable pauseEnded;
};

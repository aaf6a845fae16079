/*
 * Shows a queue of phrases on a braille display through BrlAPI and turns its keys into typed
 * lines. Other threads change the phrases under phrasesMutex and wake the display thread through
 * an eventfd; that thread owns the connection and keeps its place in a ThreadState. A pass picks
 * pending text from the phrases or from the line being typed, writes it, reads at most one key,
 * then sleeps in poll() until a key, a wake-up or the next due time. With the keyboard enabled a
 * printable key starts typing; Enter or an emptied line leads back to the phrases.
 */
#include "braille/v_braille_display.h"

#include "braille/v_line_editor.h"

#include <QDebug>
#include <QRegExp>
#include <algorithm>
#include <boost/locale/encoding.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

constexpr std::chrono::milliseconds BLINK_INTERVAL{500};
// What poll() waits at most; a due time further ahead is looked at again then.
constexpr std::chrono::milliseconds LONGEST_WAIT{std::chrono::hours(1)};

// Milliseconds for poll(), rounded up, so that a due time has passed on waking.
int pollTimeout(std::chrono::nanoseconds left)
{
    if (left <= std::chrono::nanoseconds::zero())
        return 0;
    if (left > LONGEST_WAIT)
        return int(LONGEST_WAIT.count());
    // 1.2 ms becomes 2. Cut down to 1, the wait would end early, and the thread would then spin
    // with a timeout of 0 until the due time.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

struct NamedKey {
    unsigned long long symbol;
    const char* name;
};

constexpr unsigned long long BACKSPACE_SYMBOL = 0xFF08;
constexpr unsigned long long ENTER_SYMBOL = 0xFF0D;
constexpr unsigned long long FIRST_FUNCTION_SYMBOL = 0xFFBE;
constexpr unsigned long long LAST_FUNCTION_SYMBOL = 0xFFD5;

// X key symbols with the names used in the log. Backspace and Enter alone act on the typed line;
// the others are just logged.
constexpr NamedKey NAMED_KEYS[] = {
    {BACKSPACE_SYMBOL, "Backspace"},
    {0xFF09, "Tab"},
    {ENTER_SYMBOL, "Enter"},
    {0xFF1B, "Escape"},
    {0xFF50, "Home"},
    {0xFF51, "ArrowLeft"},
    {0xFF52, "ArrowUp"},
    {0xFF53, "ArrowRight"},
    {0xFF54, "ArrowDown"},
    {0xFF55, "PageUp"},
    {0xFF56, "PageDown"},
    {0xFF57, "End"},
    {0xFF63, "Insert"},
    {0xFFFF, "Delete"},
};

std::wstring visibleWindow(const VLineEditor& editor)
{
    return editor.text.mid(editor.windowStart, editor.width).toStdWString();
}

} // namespace

VBrailleDisplay::VBrailleDisplay(const std::chrono::milliseconds& phraseLifetime,
                                 bool keyboardEnabled, bool autoAdvanceDisabled, QObject* parent)
    : VBrailleDisplay(phraseLifetime, keyboardEnabled, autoAdvanceDisabled, Timing(), parent)
{
}

VBrailleDisplay::VBrailleDisplay(const std::chrono::milliseconds& phraseLifetime,
                                 bool keyboardEnabled, bool autoAdvanceDisabled,
                                 const Timing& timing, QObject* parent)
    : QObject(parent)
    , keyboardEnabled(keyboardEnabled)
    , autoAdvanceDisabled(autoAdvanceDisabled)
    , phraseLifetime(phraseLifetime)
    , handle(brlapi_getHandleSize(), 0)
    , driverName(32, 0)
    , timing(timing)
    , wakeDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // The descriptor does not block, so reading it with no wake-up pending returns at once with
    // EAGAIN.
    if (wakeDescriptor < 0)
        qDebug().noquote() << "No wake-up for the braille display thread: " +
                                  QString::fromLocal8Bit(std::strerror(errno));
}

VBrailleDisplay::~VBrailleDisplay()
{
    // The thread uses the line editor, the handle and the descriptor, so it is joined before they
    // go.
    if (running)
        setBrlttyRunning(false);
    lineEditor.reset();
    thread.reset();
    if (wakeDescriptor >= 0)
        close(wakeDescriptor);
}

void VBrailleDisplay::showText(const QString& text)
{
    if (text.isEmpty())
        return;
    // Bytes that cannot be converted are skipped, so a damaged character does not cost the whole
    // phrase.
    std::wstring phrase = boost::locale::conv::to_utf<wchar_t>(text.toStdString(), "UTF-8",
                                                               boost::locale::conv::skip);
    {
        std::lock_guard<std::mutex> lock(phrasesMutex);
        if (phrases.size() >= MAX_PHRASES) {
            phrases.pop_front();
            // Each index moves down by one with the oldest phrase gone, so the current phrase
            // keeps its text. Was it the dropped one, 0 becomes -1: no current phrase.
            if (currentPhrase >= 0)
                --currentPhrase;
            qDebug() << "Braille phrase buffer full. Oldest phrase dropped.";
        }
        phrases.emplace_back(std::move(phrase), timing.now());
    }
    wake();
}

void VBrailleDisplay::clearTexts()
{
    {
        std::lock_guard<std::mutex> lock(phrasesMutex);
        phrases.clear();
        // With -1 the next phrase to arrive, at index 0, counts as newer than the current one, so
        // checkPhrases can advance to it.
        currentPhrase = -1;
    }
    wake();
}

void VBrailleDisplay::removeLastPhrase()
{
    {
        std::lock_guard<std::mutex> lock(phrasesMutex);
        if (phrases.empty())
            return;
        phrases.pop_back();
        // When the last phrase was the current one, the place moves to the one before it; with the
        // buffer now empty that gives -1.
        if (currentPhrase >= int(phrases.size()))
            currentPhrase = int(phrases.size()) - 1;
    }
    wake();
}

// Stopping blocks until the thread has ended, so it must not be called on the display thread,
// which would then join itself.
void VBrailleDisplay::setBrlttyRunning(bool running)
{
    this->running = running;
    if (running) {
        // The Bluetooth manager may announce brltty twice; one thread serves it.
        if (!thread)
            thread = std::make_shared<std::thread>(&VBrailleDisplay::displayThread, this);
        return;
    }
    if (!thread)
        return;
    // The flag is already false here, so the woken thread sees it in its loop or in pause() and
    // leaves. Waking it first could let it go back to sleep, and join() would wait on.
    wake();
    thread->join();
    thread.reset();
    // The wake-up may have come after the thread's last wait.
    takeWakeUps();
}

// Opens the connection and learns the driver and the width. Each failure after the opening closes
// the connection again, so false means that nothing is left open and displayThread may simply try
// again.
bool VBrailleDisplay::connectToBrailleDisplay()
{
    auto* brlapi = reinterpret_cast<brlapi_handle_t*>(handle.data());
    brlapi_connectionSettings_t settings;
    settings.auth = nullptr;
    settings.host = nullptr;
    connectionSocket = brlapi__openConnection(brlapi, &settings, nullptr);
    if (connectionSocket < 0)
        return false;
    // BrlAPI's default handler ends the process on an exception; this one only logs it.
    brlapi__setExceptionHandler(brlapi, &VBrailleDisplay::exceptionHandler);

    // The name is asked for only while the buffer is empty. dropConnection empties it, since
    // brltty may come back with another driver.
    if (driverName[0] == 0 &&
        brlapi__getDriverName(brlapi, driverName.data(), driverName.size()) < 1) {
        driverName[0] = 0;
        brlapi__closeConnection(brlapi);
        return false;
    }
    // brltty reports this driver when it runs without a display. The name is cleared so that the
    // next attempt asks again and can find a display connected by then.
    if (std::strcmp(driverName.data(), "NoBraille") == 0) {
        driverName[0] = 0;
        qDebug() << "Wrong driver name. Not connected.";
        brlapi__closeConnection(brlapi);
        return false;
    }
    qDebug().noquote() << "Braille display driver: " + QString::fromLatin1(driverName.data());

    unsigned int height = 0;
    if (brlapi__getDisplaySize(brlapi, &displayWidth, &height) < 0) {
        qDebug() << "Failed to get display size. Not connected.";
        brlapi__closeConnection(brlapi);
        return false;
    }
    qDebug().noquote() << "Braille display width: " + QString::number(displayWidth);
    if (displayWidth == 0) {
        qDebug() << "Wrong display width. Not connected.";
        brlapi__closeConnection(brlapi);
        return false;
    }

    // The root of the tty tree and no driver: keys arrive as brltty commands
    // and key symbols, not as the driver's own key codes.
    if (brlapi__enterTtyModeWithPath(brlapi, nullptr, 0, nullptr) < 0) {
        qDebug() << "Failed to enter TTY mode. Not connected.";
        brlapi__closeConnection(brlapi);
        return false;
    }

    // Made anew for each connection, because the width of its window is that of the display just
    // found.
    lineEditor = std::make_shared<VLineEditor>(int(displayWidth));
    // The editor is created on this thread, which runs no Qt event loop. The direct connection
    // passes its signal on at once, so currentBrailleInputTextChanged is emitted on the display
    // thread.
    connect(lineEditor.get(), &VLineEditor::currentTextChanged, this,
            &VBrailleDisplay::currentBrailleInputTextChanged, Qt::DirectConnection);
    return true;
}

void VBrailleDisplay::displayThread()
{
    ThreadState state;
    state.lastBlinkTime = timing.now();
    while (running) {
        if (!state.connected) {
            if (connectToBrailleDisplay()) {
                onConnected(state);
                // Goes through the loop condition again, so that a stop requested during the
                // connecting takes effect before any text is written.
                continue;
            }
            // Only a failed attempt waits. After a dropped connection the first new attempt comes
            // in the next pass, without a pause.
            pause(timing.reconnectPause);
            continue;
        }
        if (mode == DisplayMode)
            checkPhrases(state);
        else
            showTypedLine(state);
        // Both calls return false once they have dropped the connection. The wait is then skipped,
        // because its socket is closed and the next pass has to reconnect.
        if (writePendingText(state) && readKey(state))
            waitForWork(state);
    }
    if (state.connected)
        brlapi__closeConnection(reinterpret_cast<brlapi_handle_t*>(handle.data()));
}

void VBrailleDisplay::onConnected(ThreadState& state)
{
    state.connected = true;
    {
        std::lock_guard<std::mutex> lock(phrasesMutex);
        // Of the phrases gathered while there was no connection, at most the two newest stay: of
        // five, three go and the current index becomes 1.
        if (phrases.size() > 2)
            phrases.erase(phrases.begin(), phrases.end() - 2);
        currentPhrase = int(phrases.size()) - 1;
    }
    state.lastSwitchTime = timing.now();
    state.startSymbol = 0;
    state.follow = true;
}

void VBrailleDisplay::checkPhrases(ThreadState& state)
{
    const Clock::time_point now = timing.now();
    // The pending text is kept: it can only be what a key of the previous pass
    // asked for, and dropping it would leave the display behind the user's
    // place.
    std::lock_guard<std::mutex> lock(phrasesMutex);
    const int removed = removeOldPhrases();
    const int count = int(phrases.size());
    if (count == 0) {
        state.startSymbol = 0;
        currentPhrase = -1;
    } else {
        // Removal at the front shifts the indexes. With 2 removed, a current index of 3 becomes 1
        // and still means the same phrase; an index of 1 was itself removed and becomes -1, so the
        // next advance starts at the oldest phrase left.
        if (currentPhrase >= 0 && removed > 0) {
            if (currentPhrase >= removed) {
                currentPhrase -= removed;
            } else {
                state.startSymbol = 0;
                currentPhrase = -1;
            }
        }
    }
    // A newer phrase after a quiet second shows at once; in a burst, one a
    // second, counted from the last advance.
    if (state.follow && !autoAdvanceDisabled && currentPhrase + 1 < count &&
        now - state.lastSwitchTime > phraseSwitchInterval) {
        state.pendingText = getStringToShow(currentPhrase + 1, 0);
        state.startSymbol = 0;
        ++currentPhrase;
        state.lastSwitchTime = now;
    }
}

void VBrailleDisplay::showTypedLine(ThreadState& state)
{
    {
        std::lock_guard<std::mutex> lock(phrasesMutex);
        // While the user types, the place keeps moving to the newest phrase and the switch time
        // stays fresh. Back in display mode, the phrases thus go on from there and not from where
        // the reader was before.
        currentPhrase = int(phrases.size()) - 1;
    }
    const Clock::time_point now = timing.now();
    state.lastSwitchTime = now;
    state.follow = true;

    VLineEditor& editor = *lineEditor;
    if (editor.changed) {
        editor.changed = false;
        state.pendingText = visibleWindow(editor);
        // Makes the write happen even when the window is empty, since writePendingText otherwise
        // takes an empty text for nothing to do.
        state.writePending = true;
    }
    const int rest = editor.text.size() - editor.windowStart;
    // The cursor needs a free cell after the text. On 40 cells, 5 characters leave room, and a
    // dash follows them in every other half second; with 40 characters in the window rest is 40,
    // no dash is drawn, and the line is written only when it changes.
    if (rest >= 0 && rest < int(displayWidth)) {
        if (now - state.lastBlinkTime >= BLINK_INTERVAL) {
            state.blink = !state.blink;
            state.lastBlinkTime = now;
        }
        state.pendingText = visibleWindow(editor);
        if (state.blink)
            state.pendingText += L'-';
    }
}

bool VBrailleDisplay::writePendingText(ThreadState& state)
{
    if (state.pendingText.empty() && !state.writePending)
        return true;
    // The 0 asks BrlAPI for no cursor of its own; the dash of showTypedLine is part of the text.
    const int result = brlapi__writeWText(reinterpret_cast<brlapi_handle_t*>(handle.data()), 0,
                                          state.pendingText.c_str());
    // Cleared before the result is looked at, so a text that failed is not written again after a
    // reconnect.
    state.pendingText.clear();
    state.writePending = false;
    if (result < 0) {
        dropConnection("Failed to write text. Disconnecting...", state);
        return false;
    }
    if (mode == DisplayMode) {
        // The thread may read the phrases only under the lock, even for the log, as other threads
        // add and remove them.
        std::lock_guard<std::mutex> lock(phrasesMutex);
        qDebug().noquote() << "Send text part to display. Phrases in buffer: " +
                                  QString::number(phrases.size()) +
                                  " Current phrase: " + QString::number(currentPhrase) +
                                  " Start symbol: " + QString::number(state.startSymbol);
    }
    return true;
}

bool VBrailleDisplay::readKey(ThreadState& state)
{
    brlapi_keyCode_t code = 0;
    // BrlAPI's own look for a key costs some 25 polls of its socket; asking
    // the socket first costs one. It is readable as well when brltty has gone.
    // A key that BrlAPI read along with an earlier one waits in BrlAPI.
    pollfd connection{connectionSocket, POLLIN, 0};
    if (!state.keyMayWait && poll(&connection, 1, 0) <= 0)
        return true;
    // An idle display writes nothing, so a failed read is how it learns that
    // brltty went away.
    const int read = brlapi__readKey(reinterpret_cast<brlapi_handle_t*>(handle.data()), 0, &code);
    if (read < 0) {
        dropConnection("Failed to read key. Disconnecting...", state);
        return false;
    }
    // After a key the next pass comes at once: it shows what the key changed
    // and reads the next key.
    state.keyMayWait = read > 0;
    // When no key was read, code is still 0, which counts as a symbol with code point 0. mapKeySym
    // returns false for it, so nothing changes.
    switch (code & BRLAPI_KEY_TYPE_MASK) {
    case BRLAPI_KEY_TYPE_SYM:
        // mapKeySym has to run before the lock is taken: on Enter it calls showText, which locks
        // the same mutex, and a std::mutex cannot be locked twice by one thread. True means that
        // typing has ended, so the newest phrase takes the display again.
        if (mapKeySym(code)) {
            std::lock_guard<std::mutex> lock(phrasesMutex);
            if (!phrases.empty()) {
                currentPhrase = int(phrases.size()) - 1;
                state.pendingText = getStringToShow(currentPhrase, 0);
                state.startSymbol = 0;
            }
            state.follow = true;
        }
        break;
    case BRLAPI_KEY_TYPE_CMD:
        handleCommand(code, state);
        break;
    default:
        break;
    }
    return true;
}

// Carries out a brltty command: moves through phrases and their parts in display mode, or within
// the typed line in keyboard mode. Keys are read only while connected, and connecting creates the
// editor, so lineEditor is not null here. New text is left in pendingText for the next pass to
// write.
void VBrailleDisplay::handleCommand(unsigned long long code, ThreadState& state)
{
    const unsigned long long block = code & BRLAPI_KEY_CMD_BLK_MASK;
    const unsigned int argument = code & BRLAPI_KEY_CMD_ARG_MASK;
    const bool displayMode = mode == DisplayMode;

    if (block == BRLAPI_KEY_CMD_ROUTE) {
        qDebug().noquote() << "New display position: " + QString::number(argument);
        if (!displayMode && argument + lineEditor->windowStart <= unsigned(lineEditor->text.size()))
            lineEditor->cursor = int(argument);
        return;
    }
    if (block == BRLAPI_KEY_CMD_PASSDOTS) {
        const unsigned int dots = argument & 0xFF;
        if (dots != 0 && (argument & BRLAPI_DOTC) != 0)
            qDebug() << "New Braille space";
        else
            qDebug().noquote() << "New Braille dots: " + QString::number(dots);
        mapModifierFlags(code);
        return;
    }
    // Commands without a block carry their number in the argument; those of other blocks are
    // ignored.
    if (block != 0)
        return;

    switch (argument) {
    case BRLAPI_KEY_CMD_LNUP: {
        qDebug() << "Braille display line up";
        if (!displayMode)
            break;
        std::lock_guard<std::mutex> lock(phrasesMutex);
        if (currentPhrase > 0) {
            --currentPhrase;
            state.pendingText = getStringToShow(currentPhrase, 0);
            state.startSymbol = 0;
        }
        // Stops the automatic advance, so that new phrases do not pull the reader away from an
        // older one. Moving down to the last phrase turns it on again.
        state.follow = false;
        break;
    }
    case BRLAPI_KEY_CMD_LNDN: {
        qDebug() << "Braille display line down";
        if (!displayMode)
            break;
        std::lock_guard<std::mutex> lock(phrasesMutex);
        const int count = int(phrases.size());
        if (currentPhrase + 1 < count) {
            state.pendingText = getStringToShow(currentPhrase + 1, 0);
            state.startSymbol = 0;
            ++currentPhrase;
            // With three phrases and the reader on index 1, this step leads to index 2, the last,
            // and following resumes. On index 0 it leads to 1, and following stays off.
            state.follow = currentPhrase == count - 1;
        } else {
            state.follow = currentPhrase + 1 == count;
        }
        break;
    }
    case BRLAPI_KEY_CMD_FWINLT: {
        qDebug() << "Braille display line left";
        if (!displayMode) {
            lineEditor->lineLeft();
            break;
        }
        std::lock_guard<std::mutex> lock(phrasesMutex);
        // The start moves by whole display widths, so it returns to exactly the parts shown on the
        // way right and never falls below 0, which matters as it is unsigned.
        if (currentPhrase >= 0 && state.startSymbol >= displayWidth) {
            state.startSymbol -= displayWidth;
            state.pendingText = getStringToShow(currentPhrase, state.startSymbol);
        }
        break;
    }
    case BRLAPI_KEY_CMD_FWINRT: {
        qDebug() << "Braille display line right";
        if (!displayMode) {
            lineEditor->lineRight();
            break;
        }
        std::lock_guard<std::mutex> lock(phrasesMutex);
        // On 40 cells a phrase of 100 characters is shown from 0, 40 and 80. At 80 the next start
        // would be 120, past the end, so the key does nothing.
        if (currentPhrase >= 0 &&
            state.startSymbol + displayWidth < phrases[currentPhrase].first.size()) {
            state.startSymbol += displayWidth;
            state.pendingText = getStringToShow(currentPhrase, state.startSymbol);
        }
        break;
    }
    default:
        break;
    }
}

void VBrailleDisplay::dropConnection(const char* reason, ThreadState& state)
{
    driverName[0] = 0;
    brlapi__closeConnection(reinterpret_cast<brlapi_handle_t*>(handle.data()));
    qDebug() << reason;
    state.connected = false;
    // A key that BrlAPI still held is gone with the connection; the next one starts by asking its
    // socket.
    state.keyMayWait = false;
}

// The earliest time at which a pass would change something without a key or a wake-up; nothing
// when there is no such time. Its conditions mirror those of checkPhrases and showTypedLine: a
// rule added there without its due time here would take effect only at the next wake-up.
std::optional<VBrailleDisplay::Clock::time_point>
VBrailleDisplay::nextDue(const ThreadState& state) const
{
    std::optional<Clock::time_point> due;
    const auto atLatest = [&due](Clock::time_point time) {
        if (!due || time < *due)
            due = time;
    };
    if (mode == KeyboardMode) {
        const int rest = lineEditor->text.size() - lineEditor->windowStart;
        if (rest >= 0 && rest < int(displayWidth))
            atLatest(state.lastBlinkTime + BLINK_INTERVAL);
        return due;
    }
    std::lock_guard<std::mutex> lock(phrasesMutex);
    // Both rules ask for strictly more than their interval.
    if (!phrases.empty())
        atLatest(phrases.front().second + phraseLifetime + std::chrono::milliseconds(1));
    if (state.follow && !autoAdvanceDisabled && currentPhrase + 1 < int(phrases.size()))
        atLatest(state.lastSwitchTime + phraseSwitchInterval + std::chrono::milliseconds(1));
    return due;
}

void VBrailleDisplay::waitForWork(const ThreadState& state)
{
    // -1 lets poll() wait without limit: with no due time, only a key, a lost connection or a
    // wake-up can bring work.
    int timeout = -1;
    if (state.keyMayWait || !state.pendingText.empty() || state.writePending) {
        timeout = 0;
    } else if (const std::optional<Clock::time_point> due = nextDue(state)) {
        timeout = pollTimeout(*due - timing.now());
    }
    pollfd waits[] = {{connectionSocket, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    // The wake-ups are taken here, or the descriptor would stay readable and each later poll()
    // would return at once.
    if (poll(waits, 2, timeout) > 0 && (waits[1].revents & POLLIN) != 0)
        takeWakeUps();
}

void VBrailleDisplay::pause(std::chrono::milliseconds duration)
{
    // Real time, not the clock of the phrases; phrases that come meanwhile
    // wait for the connection.
    const auto end = std::chrono::steady_clock::now() + duration;
    // A wake-up does not end the pause by itself: a new phrase only leads to another round with
    // the time left, while a stop ends the loop.
    while (running) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return;
        pollfd wakeUp{wakeDescriptor, POLLIN, 0};
        if (poll(&wakeUp, 1, pollTimeout(left)) > 0)
            takeWakeUps();
    }
}

// Adds one to the eventfd's counter, which keeps its value until it is read. A wake-up sent while
// the thread is busy is therefore not lost: the next poll() returns immediately.
void VBrailleDisplay::wake()
{
    const std::uint64_t one = 1;
    // EAGAIN means that the counter is full, so a wake-up is pending anyway.
    if (wakeDescriptor >= 0 && write(wakeDescriptor, &one, sizeof one) < 0 && errno != EAGAIN)
        qDebug().noquote() << "Cannot wake the braille display thread: " +
                                  QString::fromLocal8Bit(std::strerror(errno));
}

void VBrailleDisplay::takeWakeUps()
{
    // One read returns the whole count and sets it to 0, so several wake-ups cost one pass. EAGAIN
    // only says that there was none.
    std::uint64_t count = 0;
    if (wakeDescriptor >= 0 && read(wakeDescriptor, &count, sizeof count) < 0 && errno != EAGAIN)
        qDebug().noquote() << "Cannot read the braille display thread's wake-ups: " +
                                  QString::fromLocal8Bit(std::strerror(errno));
}

void VBrailleDisplay::exceptionHandler(brlapi_handle_t* handle, int error, brlapi_packetType_t type,
                                       const void* packet, size_t size)
{
    // BrlAPI has closed the connection; the call that met the exception then
    // fails, and the thread's handling of that failure reconnects.
    char text[256];
    brlapi__strexception(handle, text, sizeof text, error, type, packet, size);
    qDebug().noquote() << "BrlAPI exception: " + QString::fromLocal8Bit(text);
}

// Drops the expired phrases and returns how many, so that checkPhrases can shift its index. The
// caller holds phrasesMutex. Phrases are stored in order of arrival, so the first one young enough
// ends the search: with a lifetime of 60 s and ages of 70, 65 and 10 s, two go.
int VBrailleDisplay::removeOldPhrases()
{
    if (phrases.empty())
        return 0;
    const Clock::time_point cutOff = timing.now() - phraseLifetime;
    if (!(phrases.front().second < cutOff))
        return 0;
    const auto firstKept =
        std::find_if(phrases.begin(), phrases.end(),
                     [&cutOff](const auto& phrase) { return !(phrase.second < cutOff); });
    const int removed = int(firstKept - phrases.begin());
    phrases.erase(phrases.begin(), firstKept);
    return removed;
}

// The part of a phrase that fits on the display from `start` on; the caller holds phrasesMutex.
// With 40 cells and 100 characters, a start of 80 gives the last 20. An empty result leaves the
// display as it is, because nothing is then written.
std::wstring VBrailleDisplay::getStringToShow(int phrase, unsigned int start) const
{
    if (phrase < 0 || phrase >= int(phrases.size()))
        return {};
    const std::wstring& text = phrases[phrase].first;
    // A phrase taken from the main thread can leave a start beyond the one now
    // at this index.
    if (start >= text.size())
        return {};
    return text.substr(start, displayWidth);
}

// True only when the mode really changed; mapKeySym hands this on to readKey, which then shows the
// newest phrase.
bool VBrailleDisplay::switchToDisplayMode()
{
    if (mode == DisplayMode)
        return false;
    mode = DisplayMode;
    if (lineEditor)
        lineEditor->reset();
    qDebug() << "Switched to Braille display mode";
    return true;
}

void VBrailleDisplay::switchToKeyboardMode()
{
    if (mode == KeyboardMode || !keyboardEnabled)
        return;
    mode = KeyboardMode;
    qDebug() << "Switched to Braille keyboard mode";
}

// Handles a key symbol: a character, a function key or a named key. Returns true when the key
// ended the typing, by Enter or by a Backspace that emptied the line.
bool VBrailleDisplay::mapKeySym(unsigned long long code)
{
    const unsigned long long symbol = code & BRLAPI_KEY_CODE_MASK;

    if (symbol <= 0xFE || (symbol & BRLAPI_KEY_SYM_UNICODE) != 0) {
        // Symbols up to 0xFE are their own Latin-1 code points; others carry theirs together with
        // the Unicode flag, which is removed here.
        const auto codePoint = static_cast<unsigned int>(symbol & ~BRLAPI_KEY_SYM_UNICODE);
        if (!isValidCharacter(codePoint))
            return false;
        if (codePoint == 0) {
            mapModifierFlags(code);
            return false;
        }
        std::string bytes;
        writeUnicodeCharacter(codePoint, &bytes);
        const QString character = QString::fromStdString(bytes);
        qDebug().noquote() << "Braille standard key char: " + character;
        switchToKeyboardMode();
        // Still display mode when the keyboard is disabled; the character is then just logged.
        if (mode == KeyboardMode) {
            // A code point above 0xFFFF takes two UTF-16 units in a QString, while the editor
            // takes one QChar at a time.
            if (character.size() == 1) {
                const QRegExp accepted(QStringLiteral("[0-9a-zа-я,\\.\\-:~_'` ]"),
                                       Qt::CaseInsensitive);
                if (accepted.exactMatch(character))
                    lineEditor->processChar(character.at(0));
                else
                    qDebug() << "Unknown symbol";
            } else {
                qDebug() << "Wrong symbol size!";
            }
        }
        mapModifierFlags(code);
        return false;
    }

    if (symbol >= FIRST_FUNCTION_SYMBOL && symbol <= LAST_FUNCTION_SYMBOL) {
        // 0xFFBE gives 1 and 0xFFD5 gives 24, so the range covers F1 to F24.
        qDebug().noquote() << "Braille F" + QString::number(symbol - (FIRST_FUNCTION_SYMBOL - 1));
        mapModifierFlags(code);
        return false;
    }
    const auto key =
        std::find_if(std::begin(NAMED_KEYS), std::end(NAMED_KEYS),
                     [symbol](const NamedKey& named) { return named.symbol == symbol; });
    if (key == std::end(NAMED_KEYS))
        return false;
    qDebug().noquote() << "Braille code string: " + QString::fromLatin1(key->name);

    bool result = false;
    if (mode == KeyboardMode && lineEditor) {
        if (symbol == BACKSPACE_SYMBOL) {
            lineEditor->backspace();
            if (lineEditor->text.isEmpty())
                result = switchToDisplayMode();
        } else if (symbol == ENTER_SYMBOL) {
            // A copy, since reset() clears the editor. showText adds the line to the phrases, so
            // what the user entered comes up as the newest one.
            const QString line = lineEditor->text;
            emit newUserInput(line);
            showText(line);
            lineEditor->reset();
            result = switchToDisplayMode();
        }
    }
    mapModifierFlags(code);
    return result;
}

void VBrailleDisplay::mapModifierFlags(unsigned long long code)
{
    if ((code & BRLAPI_KEY_FLG_CONTROL) != 0)
        qDebug() << "Braille Ctrl";
    if ((code & BRLAPI_KEY_FLG_MOD1) != 0)
        qDebug() << "Braille Alt";
    if ((code & BRLAPI_KEY_FLG_SHIFT) != 0)
        qDebug() << "Braille Shift";
}

// Appends the code point as UTF-8 and returns the number of bytes. It checks nothing, so
// isValidCharacter has to come first. U+044F takes two: 0xC0 | 0x11 is 0xD1 and 0x80 | 0x0F is
// 0x8F.
int VBrailleDisplay::writeUnicodeCharacter(unsigned int codePoint, std::string* out)
{
    if (codePoint < 0x80) {
        out->push_back(char(codePoint));
        return 1;
    }
    if (codePoint < 0x800) {
        out->push_back(char(0xC0 | (codePoint >> 6)));
        out->push_back(char(0x80 | (codePoint & 0x3F)));
        return 2;
    }
    if (codePoint < 0x10000) {
        out->push_back(char(0xE0 | (codePoint >> 12)));
        out->push_back(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(char(0x80 | (codePoint & 0x3F)));
        return 3;
    }
    out->push_back(char(0xF0 | (codePoint >> 18)));
    out->push_back(char(0x80 | ((codePoint >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(char(0x80 | (codePoint & 0x3F)));
    return 4;
}

// Leaves out the surrogates 0xD800 to 0xDFFF, the noncharacters 0xFDD0 to 0xFDEF and whatever lies
// above 0x10FFFF.
bool VBrailleDisplay::isValidCharacter(unsigned int codePoint)
{
    if (codePoint < 0xD800)
        return true;
    if (codePoint >= 0xE000 && codePoint <= 0xFDCF)
        return true;
    if (codePoint >= 0xFDF0 && codePoint <= 0x10FFFF) {
        // The last two code points of every plane are noncharacters too: 0x1FFFE gives 0xFFFE here
        // and is refused.
        const unsigned int inPlane = codePoint & 0xFFFF;
        return inPlane != 0xFFFE && inPlane != 0xFFFF;
    }
    return false;
}

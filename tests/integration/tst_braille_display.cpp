// The braille display driver against the real brltty with its Virtual driver:
// the test plays the display, reads what it is shown and presses its keys.
// The driver's clock stands still unless a test turns it, so the phrase
// checks (more than a second apart) and the blinking end marker (500 ms)
// happen exactly when a test lets them.

#include "braille/v_braille_display.h"
#include "braille_display_player.h"
#include "thread_message_log.h"

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <csignal>
#include <initializer_list>
#include <memory>

using namespace std::chrono_literals;

namespace
{

// Tests count these log lines to learn how far the display thread has got: WIDTH_LINE for each
// connection, TAB_LINE for each Tab read, SENT_LINE for each phrase text written.
const QString WIDTH_LINE = QStringLiteral("Braille display width: 40");
const QString TAB_LINE = QStringLiteral("Braille code string: Tab");
const QString SENT_LINE = QStringLiteral("Send text part to display.");

// The driver's clock: still until the test turns it.
class StillClock
{
public:
    // Starts at 438000 hours (24 * 365 * 50) after the epoch, so the first reading is far from
    // zero. After turn(1001ms) it reads exactly 1001 ms more, however long the test really took.
    VBrailleDisplay::Clock::time_point now() const
    {
        return VBrailleDisplay::Clock::time_point(std::chrono::nanoseconds(offset.load()) +
                                                  std::chrono::hours(24 * 365 * 50));
    }
    // A turn is one atomic step, so the display thread sees the offset before it or after it. 500
    // ms adds 500,000,000 ns.
    void turn(std::chrono::milliseconds by) { offset += std::chrono::nanoseconds(by).count(); }

private:
    // Atomic because the test turns the clock while the display thread may be reading it.
    std::atomic<long long> offset{0};
};

// What the node controller hears from the driver, on the main thread.
class Receiver : public QObject
{
public:
    // Both lists are filled by the lambdas connected in startDisplay(). The receiver is the
    // context of those connections, so signals from the display thread are queued and arrive only
    // while the main thread handles events.
    QStringList lines;
    QStringList inputTexts;
};

// repeated("abcdefghij", 4) gives 40 characters, exactly one display width. Zero or fewer times
// gives an empty string.
QString repeated(const QString& text, int times)
{
    QString result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

struct CommandRow {
    const char* name;
    const char* command;
    // In UTF-8.
    const char* text;
};

// Rows of a brltty command and the text it leads to, in the columns
// "command" and a second one the test names.
void addCommandRows(const char* textColumn, std::initializer_list<CommandRow> rows)
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>(textColumn);
    for (const CommandRow& row : rows)
        QTest::newRow(row.name) << QString::fromLatin1(row.command) << QString::fromUtf8(row.text);
}

} // namespace

class TestBrailleDisplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void phrasesBufferedBeforeConnection();
    void newPhrasesAdvanceOnePerCheck_data();
    void newPhrasesAdvanceOnePerCheck();
    void phraseAfterAQuietSecondShowsAtOnce();
    void keysAreReadWhileAPhraseWaits();
    void lineUpAndDownFollowTheNewest();
    void lineUpIsShownWhenACheckFollows();
    void windowsOfAPhrase_data();
    void windowsOfAPhrase();
    void expiredPhraseStaysUntilANewOneComes();
    void removedAndClearedPhrases();
    void fullBufferDropsTheOldest();
    void keysAreLogged_data();
    void keysAreLogged();
    void typingAndEnter();
    void rejectedCharacters_data();
    void rejectedCharacters();
    void endMarkerBlinks();
    void lineLongerThanTheDisplay();
    void routing();
    void keyboardDisabled();
    void brlttyKilled_data();
    void brlttyKilled();
    void noBrailleDriver();
    void oneDisplayThread();
    void stopsWithinOnePass();

private:
    // The display thread with the test's clock and a short reconnection
    // pause, running its connected passes.
    void startDisplay(bool keyboardEnabled, bool autoAdvanceDisabled,
                      std::chrono::milliseconds lifetime = 1h);
    // The same up to the display size, which the driver logs before it enters
    // tty mode and takes up the buffered phrases.
    void connectDisplay(bool keyboardEnabled, bool autoAdvanceDisabled,
                        std::chrono::milliseconds lifetime);
    // Returns once the display thread has begun a whole pass after the call:
    // two keys, the second sent only when the first was read.
    void passBarrier();
    // Turns the clock past the phrase-check interval and waits a pass.
    void nextCheck();
    // The texts the display got after the driver connected.
    QStringList shownSinceConnection() const;
    // Presses one key and waits until the driver read it: brltty may drop a
    // key that comes while it still handles the one before.
    void press(const QString& command);
    void type(const QString& command) { press(command); }
    int sentCount() const;

    // Members are destroyed in reverse order, so the display, whose clock function holds a raw
    // pointer to the clock, goes before the clock even without cleanup().
    std::unique_ptr<ThreadMessageLog> log;
    std::unique_ptr<BrailleDisplayPlayer> player;
    std::unique_ptr<StillClock> clock;
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<VBrailleDisplay> display;
    // Index into the player's list of shown texts. One test object serves all the test functions,
    // so the value is left over from an earlier test until startDisplay() or the test itself sets
    // it again.
    int shownBeforeConnection = 0;
};

// Runs once, before the first test. The driver's client side lives in this process, so with the
// default action a write to a killed brltty could end the whole test program.
void TestBrailleDisplay::initTestCase()
{
    // As the node programs do: a write to a brltty that died is an error.
    std::signal(SIGPIPE, SIG_IGN);
}

// QtTest calls this before each data row as well, so every row gets its own brltty, an empty log
// and a clock that has not been turned.
void TestBrailleDisplay::init()
{
    log = std::make_unique<ThreadMessageLog>();
    clock = std::make_unique<StillClock>();
    receiver = std::make_unique<Receiver>();
    // This is the name of the test function without the data row. Only noBrailleDriver runs brltty
    // with the "no" driver.
    const QString tag = QTest::currentTestFunction();
    player = std::make_unique<BrailleDisplayPlayer>(
        tag == QLatin1String("noBrailleDriver") ? QStringLiteral("no") : QStringLiteral("vr"));
    // An empty text means that brltty started; otherwise it is the reason, which becomes the
    // failure message.
    const QString failure = player->start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestBrailleDisplay::cleanup()
{
    // Printed before the resets below, because it needs both the log and the player.
    if (QTest::currentTestFailed())
        fprintf(stderr, "%s\n---\n%s\n", qPrintable(log->messages().join("\n")),
                qPrintable(player->shownTexts().join("\n")));
    // The display must outlive the client: BrlAPI calls hang without it.
    display.reset();
    player.reset();
    // The display is gone by now, so nothing emits to the receiver any more. Calls still queued
    // for it are discarded with it and cannot reach the next test's receiver.
    receiver.reset();
    log.reset();
}

void TestBrailleDisplay::startDisplay(bool keyboardEnabled, bool autoAdvanceDisabled,
                                      std::chrono::milliseconds lifetime)
{
    connectDisplay(keyboardEnabled, autoAdvanceDisabled, lifetime);
    // A key read shows that the thread runs its connected passes.
    passBarrier();
    shownBeforeConnection = player->shown().size();
}

void TestBrailleDisplay::connectDisplay(bool keyboardEnabled, bool autoAdvanceDisabled,
                                        std::chrono::milliseconds lifetime)
{
    VBrailleDisplay::Timing timing;
    timing.reconnectPause = 50ms;
    StillClock* still = clock.get();
    timing.now = [still] { return still->now(); };
    display = std::make_unique<VBrailleDisplay>(lifetime, keyboardEnabled, autoAdvanceDisabled,
                                                timing, nullptr);
    connect(display.get(), &VBrailleDisplay::newUserInput, receiver.get(),
            [this](const QString& text) { receiver->lines << text; });
    connect(display.get(), &VBrailleDisplay::currentBrailleInputTextChanged, receiver.get(),
            [this](const QString& text) { receiver->inputTexts << text; });
    const int widthLines = log->count(WIDTH_LINE);
    display->setBrlttyRunning(true);
    QVERIFY(player->waitFor([&] { return log->count(WIDTH_LINE) > widthLines; }));
}

// One key would not be enough: the pass that reads it may have been beyond its phrase check when
// the clock was turned. Tab serves as the marker because it changes neither the shown text nor the
// typed line.
void TestBrailleDisplay::passBarrier()
{
    for (int key = 0; key < 2; ++key) {
        const int before = log->count(TAB_LINE);
        player->send(QStringLiteral("KEY_TAB"));
        QVERIFY(player->waitFor([&] { return log->count(TAB_LINE) > before; }));
    }
}

// The interval must be exceeded, so 1000 ms would not do. A turn also goes past the 500 ms blink
// interval, which makes the end marker due; brlttyKilled() relies on that.
void TestBrailleDisplay::nextCheck()
{
    clock->turn(1001ms);
    passBarrier();
}

// The player learns of a text a little after the driver has written it, so tests wait for the last
// expected text before they compare the whole list.
QStringList TestBrailleDisplay::shownSinceConnection() const
{
    return player->shownTexts().mid(shownBeforeConnection);
}

void TestBrailleDisplay::press(const QString& command)
{
    // Maps the start of a command to the log line that proves it was read. The first match wins,
    // so KEY_FUNCTION has to stand before KEY_: otherwise "KEY_FUNCTION 4" would wait for a code
    // string line, while the driver logs "Braille F5".
    static const QList<QPair<QString, QString>> logOfKey = {
        {"LNUP", "Braille display line up"},         {"LNDN", "Braille display line down"},
        {"FWINLT", "Braille display line left"},     {"FWINRT", "Braille display line right"},
        {"ROUTE", "New display position: "},         {"PASSCHAR", "Braille standard key char: "},
        {"PASSDOTS", "Braille standard key char: "}, {"KEY_FUNCTION", "Braille F"},
        {"KEY_", "Braille code string: "},
    };
    QString line;
    for (const auto& key : logOfKey) {
        if (command.startsWith(key.first)) {
            line = key.second;
            break;
        }
    }
    // A command without an entry in the table fails here, before it is sent, since there would be
    // no line to wait for.
    QVERIFY2(!line.isEmpty(), qPrintable(command));
    // filter() finds the text anywhere in a line, which is needed because the logged lines go on
    // with a value, as in "New display position: 7".
    const int before = log->messages().filter(line).size();
    player->send(command);
    QVERIFY2(player->waitFor([&] { return log->messages().filter(line).size() > before; }),
             qPrintable(command));
}

// Matches part of the line, since the logged line goes on with the buffer size, the phrase index
// and the start symbol.
int TestBrailleDisplay::sentCount() const
{
    return log->messages().filter(SENT_LINE).size();
}

void TestBrailleDisplay::phrasesBufferedBeforeConnection()
{
    VBrailleDisplay::Timing timing;
    StillClock* still = clock.get();
    timing.now = [still] { return still->now(); };
    timing.reconnectPause = 50ms;
    display = std::make_unique<VBrailleDisplay>(1h, false, false, timing, nullptr);
    display->showText(QStringLiteral("first"));
    display->showText(QStringLiteral("second"));
    display->showText(QStringLiteral("third"));
    display->setBrlttyRunning(true);
    QVERIFY(player->waitFor([&] { return log->contains(WIDTH_LINE); }));
    shownBeforeConnection = player->shown().size();
    QVERIFY(log->contains(QStringLiteral("Braille display driver: Virtual")));

    // The newest is current but not written until the user moves.
    passBarrier();
    QCOMPARE(sentCount(), 0);
    press(QStringLiteral("LNUP"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("second"); }));
    QVERIFY(log->contains(QStringLiteral(
        "Send text part to display. Phrases in buffer: 2 Current phrase: 0 Start symbol: 0")));
    // Only the newest two were kept.
    press(QStringLiteral("LNUP"));
    press(QStringLiteral("LNDN"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("third"); }));
    QCOMPARE(shownSinceConnection(), QStringList({"second", "third"}));
}

void TestBrailleDisplay::newPhrasesAdvanceOnePerCheck_data()
{
    QTest::addColumn<bool>("autoAdvanceDisabled");
    QTest::addColumn<QStringList>("shownAfterChecks");
    const QStringList all = {"one", "two", "three", "four", "five"};
    QTest::newRow("auto advance") << false << all;
    // With auto advance disabled the driver writes none of the phrases by itself, however many
    // checks pass.
    QTest::newRow("auto advance disabled") << true << QStringList();
}

void TestBrailleDisplay::newPhrasesAdvanceOnePerCheck()
{
    QFETCH(bool, autoAdvanceDisabled);
    QFETCH(QStringList, shownAfterChecks);
    startDisplay(false, autoAdvanceDisabled);
    const QStringList phrases = {"one", "two", "three", "four", "five"};
    for (const QString& phrase : phrases)
        display->showText(phrase);

    // Half the interval: no check yet.
    clock->turn(500ms);
    // The pass must be complete before the zero below can show that half an interval starts no
    // check.
    passBarrier();
    QCOMPARE(sentCount(), 0);
    // Runs one check more than there are phrases: the sixth finds nothing new, so the count stays
    // at 5. With auto advance disabled the expected count is min(check, 0), which is 0 each time.
    for (int check = 1; check <= phrases.size() + 1; ++check) {
        clock->turn(1001ms);
        passBarrier();
        QCOMPARE(sentCount(), std::min<int>(check, shownAfterChecks.size()));
    }
    QVERIFY(player->waitFor([&] { return shownSinceConnection() == shownAfterChecks; }));

    if (autoAdvanceDisabled) {
        // The first line down shows the oldest phrase, although four newer ones are waiting behind
        // it.
        press(QStringLiteral("LNDN"));
        QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("one"); }));
    }
}

void TestBrailleDisplay::phraseAfterAQuietSecondShowsAtOnce()
{
    startDisplay(false, false);
    clock->turn(1001ms);
    passBarrier();
    // Neither a key nor the clock moves the thread: the phrase itself does.
    display->showText(QStringLiteral("at once"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("at once"); }));

    // The next one has its turn a second after that advance, not before.
    clock->turn(600ms);
    display->showText(QStringLiteral("next"));
    passBarrier();
    QCOMPARE(sentCount(), 1);
    clock->turn(401ms);
    passBarrier();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("next"); }));
    QCOMPARE(shownSinceConnection(), QStringList({"at once", "next"}));
}

void TestBrailleDisplay::keysAreReadWhileAPhraseWaits()
{
    startDisplay(false, false);
    clock->turn(1001ms);
    display->showText(QStringLiteral("first"));
    display->showText(QStringLiteral("second"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("first"); }));
    // The second waits for its turn; the user need not.
    press(QStringLiteral("LNDN"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("second"); }));
    press(QStringLiteral("LNUP"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("first"); }));
    QCOMPARE(shownSinceConnection(), QStringList({"first", "second", "first"}));
}

void TestBrailleDisplay::lineUpAndDownFollowTheNewest()
{
    startDisplay(false, false);
    for (const char* phrase : {"one", "two", "three"})
        display->showText(phrase);
    for (int check = 0; check < 3; ++check)
        nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("three"); }));

    press(QStringLiteral("LNUP"));
    press(QStringLiteral("LNUP"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("one"); }));
    // On the first phrase only the follow flag goes.
    const int sent = sentCount();
    press(QStringLiteral("LNUP"));
    QVERIFY(player->waitFor([&] { return log->count("Braille display line up") == 3; }));
    display->showText(QStringLiteral("four"));
    nextCheck();
    nextCheck();
    QCOMPARE(sentCount(), sent);

    // From index 0 the three steps go to two, three and four at index 3, which is the newest
    // phrase.
    for (int step = 0; step < 3; ++step)
        press(QStringLiteral("LNDN"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("four"); }));
    // On the newest it follows again.
    display->showText(QStringLiteral("five"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("five"); }));
    // The full list also proves that no text was written twice and none was skipped.
    QCOMPARE(shownSinceConnection(),
             QStringList({"one", "two", "three", "two", "one", "two", "three", "four", "five"}));
}

void TestBrailleDisplay::lineUpIsShownWhenACheckFollows()
{
    // The clock turns between the pass that reads the key and the next one,
    // whose phrase check must not lose the key's text.
    startDisplay(false, false);
    display->showText(QStringLiteral("one"));
    display->showText(QStringLiteral("two"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("one"); }));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("two"); }));

    press(QStringLiteral("LNUP"));
    QVERIFY(player->waitFor([&] { return log->contains("Braille display line up"); }));
    clock->turn(1001ms);
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("one"); }));
}

void TestBrailleDisplay::windowsOfAPhrase_data()
{
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QStringList>("windows");
    // Each half fills the 40 cells exactly, so the second window starts at 40 and the phrase ends
    // exactly where a third window would begin.
    const QString first = repeated("abcdefghij", 4);
    const QString second = repeated("ABCDEFGHIJ", 4);
    QTest::newRow("two widths") << first + second << QStringList({first, second});
    // One cell each, though two UTF-16 units each.
    const QString face = QString::fromUcs4(U"\U0001F600");
    // 40 faces are 80 UTF-16 units. Cutting windows by units would show only 20 of them in the
    // first one.
    const QString faces = repeated(face, 40);
    QTest::newRow("outside the BMP") << faces + QString::fromUcs4(U"\U00010348")
                                     << QStringList({faces, QString::fromUcs4(U"\U00010348")});
    // The text has 10 characters, so five times gives 50: a full window of 40 and a rest of 10.
    QTest::newRow("Cyrillic") << repeated("Привет мир", 5)
                              << QStringList({repeated("Привет мир", 4), "Привет мир"});
}

void TestBrailleDisplay::windowsOfAPhrase()
{
    QFETCH(QString, phrase);
    QFETCH(QStringList, windows);
    startDisplay(false, false);
    display->showText(phrase);
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == windows[0]; }));

    press(QStringLiteral("FWINRT"));
    QVERIFY(player->waitFor([&] { return player->lastText() == windows[1]; }));
    // The start is counted in characters: it is 40 for the row with faces too, where the second
    // window begins at UTF-16 unit 80.
    QVERIFY(log->contains(QStringLiteral(
        "Send text part to display. Phrases in buffer: 1 Current phrase: 0 Start symbol: 40")));
    // Past the end and before the start nothing moves.
    const int sent = sentCount();
    press(QStringLiteral("FWINRT"));
    passBarrier();
    // The next window would start at 80. For the first row that is exactly the length of the
    // phrase, so a start equal to the length is refused as well.
    QCOMPARE(sentCount(), sent);
    press(QStringLiteral("FWINLT"));
    QVERIFY(player->waitFor([&] { return player->lastText() == windows[0]; }));
    press(QStringLiteral("FWINLT"));
    passBarrier();
    // Only the first of the two steps left wrote a text; the second was already at start 0.
    QCOMPARE(sentCount(), sent + 1);
    // Keys are logged even when they move nothing, so each direction counts two.
    QCOMPARE(log->count("Braille display line right"), 2);
    QCOMPARE(log->count("Braille display line left"), 2);
    QCOMPARE(shownSinceConnection(), QStringList({windows[0], windows[1], windows[0]}));
}

// Expiry alone must neither blank the display nor write to it; the old text gives way only to a
// new phrase.
void TestBrailleDisplay::expiredPhraseStaysUntilANewOneComes()
{
    startDisplay(false, false, 10s);
    display->showText(QStringLiteral("old"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("old"); }));

    clock->turn(10s);
    // By the end of this check the clock has moved 12002 ms since "old" was added (1001 + 10000 +
    // 1001), which is beyond the lifetime of 10 s. At the first check it was only 1001 ms.
    nextCheck();
    nextCheck();
    QCOMPARE(sentCount(), 1);
    display->showText(QStringLiteral("new"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("new"); }));
    // One phrase in the buffer means that "old" was dropped and "new" took index 0.
    QVERIFY(log->contains(QStringLiteral(
        "Send text part to display. Phrases in buffer: 1 Current phrase: 0 Start symbol: 0")));
    QCOMPARE(shownSinceConnection(), QStringList({"old", "new"}));
}

void TestBrailleDisplay::removedAndClearedPhrases()
{
    startDisplay(false, false);
    for (const char* phrase : {"one", "two", "three"})
        display->showText(phrase);
    for (int check = 0; check < 3; ++check)
        nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("three"); }));

    // The shown phrase is taken back; the next one must still be shown.
    display->removeLastPhrase();
    display->showText(QStringLiteral("four"));
    // "four" takes index 2, the place "three" had when it was removed. The driver must therefore
    // not take an unchanged index for an unchanged phrase.
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("four"); }));

    display->clearTexts();
    // With an empty buffer these keys have no phrase to move in or to. They must leave the driver
    // in a state where the next phrase is still shown, at index 0.
    press(QStringLiteral("FWINRT"));
    press(QStringLiteral("FWINLT"));
    press(QStringLiteral("LNDN"));
    passBarrier();
    display->showText(QStringLiteral("five"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("five"); }));
    QVERIFY(log->contains(QStringLiteral(
        "Send text part to display. Phrases in buffer: 1 Current phrase: 0 Start symbol: 0")));
}

void TestBrailleDisplay::fullBufferDropsTheOldest()
{
    startDisplay(true, false);
    const int bound = int(VBrailleDisplay::MAX_PHRASES);
    // Adds one phrase more than fits, 0 to MAX_PHRASES, so exactly phrase 0 is dropped.
    for (int phrase = 0; phrase <= bound; ++phrase)
        display->showText(QString("phrase %1").arg(phrase));
    // Checked without waiting, since the drop is logged within showText() itself.
    QCOMPARE(log->count("Braille phrase buffer full. Oldest phrase dropped."), 1);
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("phrase 1"); }));

    // A typed line jumps to the newest; a phrase after it, in a full buffer,
    // must still be shown.
    type(QStringLiteral("PASSCHAR 97"));
    press(QStringLiteral("KEY_ENTER"));
    QVERIFY(player->waitFor([&] { return receiver->lines == QStringList("a"); }));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("a"); }));
    display->showText(QStringLiteral("after the line"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("after the line"); }));
    // The line "a" was at the last index before. The new phrase pushes out the oldest and lands on
    // that same index, bound - 1, so the index does not change while the text does.
    QVERIFY(log->contains(QString("Send text part to display. Phrases in buffer: %1 Current "
                                  "phrase: %2 Start symbol: 0")
                              .arg(bound)
                              .arg(bound - 1)));
}

void TestBrailleDisplay::keysAreLogged_data()
{
    // The Virtual driver counts function keys from 0.
    addCommandRows("line",
                   {
                       {"F5", "KEY_FUNCTION 4", "Braille F5"},
                       {"F24", "KEY_FUNCTION 23", "Braille F24"},
                       {"Escape", "KEY_ESCAPE", "Braille code string: Escape"},
                       {"Enter", "KEY_ENTER", "Braille code string: Enter"},
                       {"Backspace", "KEY_BACKSPACE", "Braille code string: Backspace"},
                       {"route", "ROUTE 7", "New display position: 7"},
                       {"line up", "LNUP", "Braille display line up"},
                       {"line down", "LNDN", "Braille display line down"},
                       {"window left", "FWINLT", "Braille display line left"},
                       {"window right", "FWINRT", "Braille display line right"},
                       {"Latin-1 character", "PASSCHAR 0xE9", "Braille standard key char: é"},
                       {"dots", "PASSDOTS 3", "Braille standard key char: б"},
                   });
}

// The keyboard is disabled here, yet characters and editing keys are logged all the same.
void TestBrailleDisplay::keysAreLogged()
{
    QFETCH(QString, command);
    QFETCH(QString, line);
    startDisplay(false, false);
    press(command);
    QVERIFY2(player->waitFor([&] { return log->contains(line); }),
             qPrintable(log->messages().join('\n')));
    // Leaves time for a second reading of the same key, which the exact count below would then
    // show.
    passBarrier();
    QCOMPARE(log->count(line), 1);
}

void TestBrailleDisplay::typingAndEnter()
{
    // Auto advance is off, so "earlier" is not written by itself between the typed texts.
    startDisplay(true, true);
    display->showText(QStringLiteral("earlier"));
    type(QStringLiteral("PASSDOTS 1"));
    QVERIFY(log->contains("Switched to Braille keyboard mode"));
    // 0x41 is 0x01 with the bit 0x40 added, which turns а into the capital А.
    type(QStringLiteral("PASSDOTS 0x41"));
    type(QStringLiteral("PASSCHAR 98"));
    type(QStringLiteral("PASSCHAR 90"));
    type(QStringLiteral("PASSCHAR 32"));
    type(QStringLiteral("PASSCHAR 55"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QString("аАbZ 7"); }));
    // Each accepted character reports the whole line so far, not just the new character.
    QCOMPARE(receiver->inputTexts, QStringList({"а", "аА", "аАb", "аАbZ", "аАbZ ", "аАbZ 7"}));

    press(QStringLiteral("KEY_ENTER"));
    QVERIFY(player->waitFor([&] { return receiver->lines == QStringList("аАbZ 7"); }));
    QVERIFY(log->contains("Switched to Braille display mode"));
    // The line becomes the newest phrase and is shown.
    QVERIFY(player->waitFor([&] { return player->lastText() == QString("аАbZ 7"); }));
    // Six texts from typing and two empty ones after Enter make 8.
    QVERIFY(player->waitFor([&] { return receiver->inputTexts.size() == 8; }));
    QCOMPARE(receiver->inputTexts.mid(6), QStringList({"", ""}));
    press(QStringLiteral("LNUP"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("earlier"); }));

    // Enter on an empty line sends it and adds no phrase.
    type(QStringLiteral("PASSCHAR 33"));
    // The rejected character switched to keyboard mode but left the line empty, so the Enter below
    // sends an empty text.
    QVERIFY(log->contains("Unknown symbol"));
    press(QStringLiteral("KEY_ENTER"));
    QVERIFY(player->waitFor([&] { return receiver->lines.size() == 2; }));
    QCOMPARE(receiver->lines.last(), QString());
    QVERIFY(player->waitFor([&] { return player->lastText() == QString("аАbZ 7"); }));
    // Still two phrases, with the line typed earlier at index 1: the empty line was not added to
    // the buffer.
    QVERIFY(log->contains(QStringLiteral(
        "Send text part to display. Phrases in buffer: 2 Current phrase: 1 Start symbol: 0")));
}

void TestBrailleDisplay::rejectedCharacters_data()
{
    addCommandRows("character", {
                                    {"exclamation mark", "PASSCHAR 33", "!"},
                                    {"small io", "PASSDOTS 0x21", "ё"},
                                    {"capital io", "PASSDOTS 0x61", "Ё"},
                                    {"Latin-1 letter", "PASSCHAR 0xE9", "é"},
                                });
}

// Tries a rejected character in both places: after an accepted one, and as the first character in
// display mode.
void TestBrailleDisplay::rejectedCharacters()
{
    QFETCH(QString, command);
    QFETCH(QString, character);
    startDisplay(true, false);
    type(QStringLiteral("PASSCHAR 120"));
    // In display mode the first character switches the mode, even rejected.
    type(command);
    QVERIFY(log->contains("Braille standard key char: " + character));
    QCOMPARE(log->count("Unknown symbol"), 1);
    type(QStringLiteral("PASSCHAR 121"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("xy"); }));
    // The rejected character in between caused no report of its own.
    QCOMPARE(receiver->inputTexts, QStringList({"x", "xy"}));

    // Rejected as the very first character, it still enters keyboard mode.
    press(QStringLiteral("KEY_ENTER"));
    QVERIFY(player->waitFor([&] { return log->contains("Switched to Braille display mode"); }));
    type(command);
    // The first switch came from "x", the second from the rejected character after Enter had
    // returned to display mode.
    QCOMPARE(log->count("Switched to Braille keyboard mode"), 2);
    QCOMPARE(log->count("Unknown symbol"), 2);
}

void TestBrailleDisplay::endMarkerBlinks()
{
    startDisplay(true, false);
    type(QStringLiteral("PASSCHAR 97"));
    type(QStringLiteral("PASSCHAR 98"));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("ab"); }));
    // 499 ms must not bring the marker and one more must, so the interval counts as over at
    // exactly 500 ms.
    clock->turn(499ms);
    passBarrier();
    QCOMPARE(player->lastText(), QString("ab"));
    clock->turn(1ms);
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("ab-"); }));
    clock->turn(500ms);
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("ab"); }));
}

void TestBrailleDisplay::lineLongerThanTheDisplay()
{
    startDisplay(true, false);
    const QString first = repeated("abcdefghij", 4);
    // The index wraps at 40, so the 41st character is "a" again. Each key is read before the next
    // is sent, which keeps the characters in order.
    for (int i = 0; i < 41; ++i)
        type(QStringLiteral("PASSCHAR %1").arg(int(first.at(i % 40).unicode())));
    // The 41st alone in the second window, with the end marker when it blinks.
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("a"); }));
    clock->turn(500ms);
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("a-"); }));
    type(QStringLiteral("PASSCHAR 122"));
    // The clock did not turn, so the marker stays on and moves behind the new character.
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("az-"); }));
    QCOMPARE(receiver->inputTexts.last(), first + "az");

    // Back at the start of the second window, Backspace takes the 40th.
    press(QStringLiteral("KEY_BACKSPACE"));
    press(QStringLiteral("KEY_BACKSPACE"));
    // The line had 42 characters, so two Backspaces leave the 40 of the first window.
    QVERIFY(player->waitFor([&] { return receiver->inputTexts.last() == first; }));
    press(QStringLiteral("KEY_BACKSPACE"));
    QVERIFY(player->waitFor([&] { return receiver->inputTexts.last() == first.left(39); }));
    // Deleting the 40th moves the view back to the first window: 39 characters and the marker fill
    // its 40 cells.
    QVERIFY(player->waitFor([&] { return player->lastText() == first.left(39) + "-"; }));
    // The insertion point is on the window's last cell.
    type(QStringLiteral("PASSCHAR 122"));
    QVERIFY(player->waitFor([&] { return player->lastText() == first.left(39) + "z"; }));
    QCOMPARE(receiver->inputTexts.last(), first.left(39) + "z");

    // The whole window is filled: no end marker, whatever the blink.
    clock->turn(500ms);
    passBarrier();
    clock->turn(500ms);
    passBarrier();
    QCOMPARE(player->lastText(), first.left(39) + "z");
    // The marker was due to blink off when the end came into the window.
    press(QStringLiteral("FWINRT"));
    // A window may start at 40 although the line has only 40 characters, because the insertion
    // point is there. A phrase allows no such empty window, as windowsOfAPhrase() shows.
    QVERIFY(player->waitFor([&] { return player->lastText().isEmpty(); }));
    press(QStringLiteral("FWINLT"));
    QVERIFY(player->waitFor([&] { return player->lastText() == first.left(39) + "z"; }));
}

void TestBrailleDisplay::routing()
{
    startDisplay(true, false);
    // A QByteArray stops after "f", whereas looping over the literal itself would also type its
    // terminating zero.
    for (const char character : QByteArray("abcdef"))
        type(QStringLiteral("PASSCHAR %1").arg(int(character)));
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("abcdef"); }));
    press(QStringLiteral("ROUTE 3"));
    QVERIFY(player->waitFor([&] { return log->contains("New display position: 3"); }));
    // Beyond the end of the line the insertion point stays.
    press(QStringLiteral("ROUTE 9"));
    QVERIFY(player->waitFor([&] { return log->contains("New display position: 9"); }));
    type(QStringLiteral("PASSCHAR 120"));
    // Positions count from 0, so 3 is the "d". The typed character replaces it and does not push
    // the rest along. Position 9 is beyond the six characters and left the insertion point at 3.
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("abcxef"); }));
    QCOMPARE(receiver->inputTexts.last(), QString("abcxef"));
}

void TestBrailleDisplay::keyboardDisabled()
{
    startDisplay(false, false);
    display->showText(QStringLiteral("shown"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("shown"); }));
    type(QStringLiteral("PASSCHAR 97"));
    press(QStringLiteral("KEY_BACKSPACE"));
    press(QStringLiteral("KEY_ENTER"));
    QVERIFY(player->waitFor([&] { return log->contains("Braille code string: Enter"); }));
    // The checks below expect nothing to have happened, so the thread first gets a whole pass in
    // which it could have reacted.
    passBarrier();
    QVERIFY(!log->contains("Switched to Braille keyboard mode"));
    QVERIFY(receiver->lines.isEmpty());
    QVERIFY(receiver->inputTexts.isEmpty());
    QCOMPARE(shownSinceConnection(), QStringList("shown"));
}

void TestBrailleDisplay::brlttyKilled_data()
{
    QTest::addColumn<bool>("typing");
    QTest::addColumn<QStringList>("failures");
    // An idle display writes nothing: only its key reading can notice.
    QTest::newRow("idle") << false << QStringList("Failed to read key. Disconnecting...");
    // The blinking line is written at every pass.
    QTest::newRow("typing") << true
                            << QStringList({"Failed to write text. Disconnecting...",
                                            "Failed to read key. Disconnecting..."});
}

void TestBrailleDisplay::brlttyKilled()
{
    QFETCH(bool, typing);
    QFETCH(QStringList, failures);
    startDisplay(true, false);
    for (const char* phrase : {"one", "two", "three"})
        display->showText(phrase);
    for (int check = 0; check < 3; ++check)
        nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("three"); }));
    if (typing) {
        // The clock turned past the blink interval: the marker is on at once.
        type(QStringLiteral("PASSCHAR 97"));
        QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("a-"); }));
    }

    player->killBrltty();
    // While typing, either the write or the key reading may notice the loss first, so any one of
    // the row's messages will do.
    const auto failed = [&] {
        for (const QString& failure : failures) {
            if (log->contains(failure))
                return true;
        }
        return false;
    };
    QVERIFY(player->waitFor(failed));
    // Added while there is no connection, so that they are the newest two when the driver connects
    // again.
    display->showText(QStringLiteral("four"));
    display->showText(QStringLiteral("five"));

    const QString failure = player->restartBrltty();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(player->waitFor([&] { return log->count(WIDTH_LINE) == 2; }));
    shownBeforeConnection = player->shown().size();
    if (typing) {
        // A fresh line editor: the typed "a" is gone.
        type(QStringLiteral("PASSCHAR 98"));
        QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("b-"); }));
        press(QStringLiteral("KEY_BACKSPACE"));
        // Deleting the only character leaves keyboard mode, and the current phrase "five" comes
        // back without a phrase check.
        QVERIFY(player->waitFor([&] { return log->contains("Switched to Braille display mode"); }));
        QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("five"); }));
    }
    // Only the newest two phrases were kept.
    press(QStringLiteral("LNUP"));
    // One step up from "five", the current phrase after the new connection, even in the idle row,
    // where "five" itself was never written.
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("four"); }));
    press(QStringLiteral("LNUP"));
    passBarrier();
    QCOMPARE(player->lastText(), QString("four"));
}

void TestBrailleDisplay::noBrailleDriver()
{
    VBrailleDisplay::Timing timing;
    // Keeps the wait for the second attempt short. The clock stays at the default of Timing,
    // because this test turns no time.
    timing.reconnectPause = 50ms;
    display = std::make_unique<VBrailleDisplay>(1h, true, false, timing, nullptr);
    display->setBrlttyRunning(true);
    // It keeps trying, and never takes the driver for a display.
    QVERIFY(player->waitFor([&] { return log->count("Wrong driver name. Not connected.") >= 2; }));
    QVERIFY(!log->messages().join('\n').contains("Braille display driver: "));
}

void TestBrailleDisplay::oneDisplayThread()
{
    startDisplay(false, false);
    // A second start while running must be ignored. Another thread would log the width again and
    // write "once" a second time, which the two counts below would show.
    display->setBrlttyRunning(true);
    display->showText(QStringLiteral("once"));
    nextCheck();
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("once"); }));
    QCOMPARE(log->count(WIDTH_LINE), 1);
    QCOMPARE(sentCount(), 1);

    // Stopped and started again: a new connection, the same phrases.
    display->setBrlttyRunning(false);
    display->setBrlttyRunning(true);
    QVERIFY(player->waitFor([&] { return log->count(WIDTH_LINE) == 2; }));
    display->showText(QStringLiteral("again"));
    nextCheck();
    QVERIFY(player->waitFor([&] { return player->lastText() == QLatin1String("again"); }));
}

void TestBrailleDisplay::stopsWithinOnePass()
{
    // Idle, the thread waits for as long as nothing is due: stopping must not
    // wait for that.
    connectDisplay(false, false, 1h);
    display.reset();

    // No brltty on the host number: the thread waits to reconnect.
    player->killBrltty();
    VBrailleDisplay::Timing timing;
    timing.reconnectPause = 24h;
    auto unreachable = std::make_unique<VBrailleDisplay>(1h, false, false, timing, nullptr);
    unreachable->setBrlttyRunning(true);
    unreachable->setBrlttyRunning(false);
    unreachable->setBrlttyRunning(true);
    unreachable.reset();
}

// Creates a QCoreApplication, which is enough for queued signals and needs no screen. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBrailleDisplay)
#include "tst_braille_display.moc"

#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <functional>

// The braille display for C++ tests: runs tools/virtual_braille_display.py,
// which starts brltty with its Virtual driver on a socket and BrlAPI host
// number of its own and plays the display on it; or plays the display alone
// on the socket of a brltty that the code under test starts (attach). What
// the display is sent arrives while the test's event loop runs (QTRY_*,
// waitFor).
class BrailleDisplayPlayer
{
public:
    struct Shown {
        QString text;
        double time; // seconds of CLOCK_MONOTONIC, when the display got it
    };

    // driver "vr" plays a display of that many cells; "no" runs brltty
    // without one.
    explicit BrailleDisplayPlayer(const QString& driver = QStringLiteral("vr"), int cells = 40);
    ~BrailleDisplayPlayer();
    BrailleDisplayPlayer(const BrailleDisplayPlayer&) = delete;
    BrailleDisplayPlayer& operator=(const BrailleDisplayPlayer&) = delete;

    // Starts brltty and, with a display, waits until brltty showed it its
    // first cells, so that a BrlAPI client started now finds the display's
    // size. Sets BRLAPI_HOST of this process to brltty's host. Empty when all
    // went well, otherwise why not.
    QString start();
    // Plays the display alone on the Virtual socket `socketPath`, connecting
    // to each brltty that listens there, one after the other; the driver and
    // BRLAPI_HOST are that brltty's business. Empty when the player started,
    // otherwise why not.
    QString attach(const QString& socketPath);
    // The display goes out of range: the player ends, and with it a brltty
    // of its own.
    void stop();

    // The Virtual command, e.g. "LNUP", "ROUTE 3", "PASSDOTS 1".
    void send(const QString& command);
    // Kills brltty as a crash would / starts a new one on the same socket and
    // host, and waits until the display has shown it its cells.
    void killBrltty();
    QString restartBrltty();

    // Every text the display was shown, blanks after it removed.
    const QVector<Shown>& shown() const { return texts; }
    QStringList shownTexts() const;
    QString lastText() const { return texts.isEmpty() ? QString() : texts.last().text; }
    int connections() const { return connectCount; }
    int disconnections() const { return disconnectCount; }
    QStringList errors() const { return problems; }
    QString brlttyLog() const;

    // Runs the event loop until the condition holds or PROCESS_WAIT_MS passed.
    bool waitFor(const std::function<bool()>& condition);

private:
    void readEvents();

    QTemporaryDir directory;
    QString driver;
    int cells;
    QProcess process;
    QByteArray pending;
    QVector<Shown> texts;
    int brlttyStarts = 0;
    int connectCount = 0;
    int disconnectCount = 0;
    int brailleLines = 0;
    QStringList problems;
};

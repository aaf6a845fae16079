/*
 * Runs the display player script as a child process and talks to it in lines: commands go to its
 * standard input, and JSON events come back on its standard output. readEvents() turns the events
 * into counters and lists, which the accessors return and the waiting methods watch. Nothing
 * arrives unless the event loop runs, so a test has to wait through waitFor() or the like before
 * it looks at them.
 */
#include "braille_display_player.h"

#include "process_wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

BrailleDisplayPlayer::BrailleDisplayPlayer(const QString& driver, int cells)
    : driver(driver), cells(cells)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readEvents(); });
}

// The process has to end here, while the members readEvents() writes to are alive: pending and
// texts are declared after process and so are destroyed before it.
BrailleDisplayPlayer::~BrailleDisplayPlayer()
{
    stop();
}

void BrailleDisplayPlayer::stop()
{
    quitProcess(process);
}

QString BrailleDisplayPlayer::start()
{
    if (!directory.isValid())
        return QStringLiteral("no temporary directory: ") + directory.errorString();
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(BRAILLE_DISPLAY_PLAYER_SCRIPT), QStringLiteral("--directory"),
                   directory.path(), QStringLiteral("--cells"), QString::number(cells),
                   QStringLiteral("--driver"), driver});
    if (!process.waitForStarted(PROCESS_WAIT_MS))
        return QStringLiteral("the display player did not start: ") + process.errorString();
    // readEvents() sets BRLAPI_HOST before it counts the start, so the variable is in place once
    // this wait succeeds.
    if (!waitFor([this] { return brlttyStarts > 0; }))
        return QStringLiteral("brltty did not start");
    // With the driver "no" there is no display to show cells on, so waiting for them would only
    // time out.
    if (driver == QLatin1String("vr") && !waitFor([this] { return brailleLines > 0; }))
        return QStringLiteral("brltty showed the display nothing: ") + brlttyLog();
    return {};
}

// Returns as soon as the script runs, without waiting for a connection; connections() tells when
// one was made.
QString BrailleDisplayPlayer::attach(const QString& socketPath)
{
    if (!directory.isValid())
        return QStringLiteral("no temporary directory: ") + directory.errorString();
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(BRAILLE_DISPLAY_PLAYER_SCRIPT), QStringLiteral("--directory"),
                   directory.path(), QStringLiteral("--cells"), QString::number(cells),
                   QStringLiteral("--no-brltty"), QStringLiteral("--socket"), socketPath});
    if (!process.waitForStarted(PROCESS_WAIT_MS))
        return QStringLiteral("the display player did not start: ") + process.errorString();
    return {};
}

void BrailleDisplayPlayer::send(const QString& command)
{
    process.write("send " + command.toUtf8() + '\n');
}

// The count is compared with its value before the command, so earlier disconnections do not end
// the wait. It also returns when the time runs out.
void BrailleDisplayPlayer::killBrltty()
{
    const int before = disconnectCount;
    process.write("kill-brltty\n");
    waitFor([this, before] { return disconnectCount > before; });
}

// Both counters have to grow: with 1 start and 7 lines before, it waits for at least 2 and 8.
QString BrailleDisplayPlayer::restartBrltty()
{
    const int starts = brlttyStarts;
    const int lines = brailleLines;
    process.write("start-brltty\n");
    if (!waitFor([this, starts, lines] { return brlttyStarts > starts && brailleLines > lines; }))
        return QStringLiteral("the new brltty showed the display nothing: ") + brlttyLog();
    return {};
}

QStringList BrailleDisplayPlayer::shownTexts() const
{
    QStringList result;
    for (const Shown& shown : texts)
        result << shown.text;
    return result;
}

QString BrailleDisplayPlayer::brlttyLog() const
{
    QFile log(directory.filePath(QStringLiteral("brltty.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll());
}

bool BrailleDisplayPlayer::waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, PROCESS_WAIT_MS);
}

void BrailleDisplayPlayer::readEvents()
{
    pending += process.readAllStandardOutput();
    int end;
    // Output arrives in arbitrary pieces, so an event without its newline stays in pending until
    // the rest comes. A line that is not a JSON object gives an empty kind and is dropped.
    while ((end = pending.indexOf('\n')) >= 0) {
        const QJsonObject event = QJsonDocument::fromJson(pending.left(end)).object();
        pending.remove(0, end + 1);
        const QString kind = event.value(QStringLiteral("event")).toString();
        if (kind == QLatin1String("brltty")) {
            // Host number 5 becomes ":5", the form BRLAPI_HOST takes for a local brltty.
            const QByteArray host =
                ':' + QByteArray::number(event.value(QStringLiteral("host")).toInt());
            // Only when it changes: a display thread may be reading it.
            if (qgetenv("BRLAPI_HOST") != host)
                qputenv("BRLAPI_HOST", host);
            ++brlttyStarts;
        } else if (kind == QLatin1String("connected")) {
            ++connectCount;
        } else if (kind == QLatin1String("disconnected")) {
            ++disconnectCount;
        } else if (kind == QLatin1String("visual")) {
            texts.append({event.value(QStringLiteral("text")).toString(),
                          event.value(QStringLiteral("time")).toDouble()});
        } else if (kind == QLatin1String("braille")) {
            ++brailleLines;
        } else if (kind == QLatin1String("error")) {
            problems << event.value(QStringLiteral("message")).toString();
        }
    }
}

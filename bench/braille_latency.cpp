// bench/braille: from showText to the cells at a display on brltty's Virtual
// driver, for a phrase after a quiet second and for a burst; from a key at the
// display (LNDN to the newer phrase) to the cells; the CPU time of the idle,
// connected display thread; and what showText costs once the phrase buffer is
// full, against a buffer with room, in the same run.

#include "braille/v_braille_display.h"
#include "braille_display_player.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace
{

// Set by the message handler on whichever thread logs the line, while main's wait polls it, hence
// atomic.
std::atomic<bool> connected{false};
std::mutex writesMutex;
// Guarded by writesMutex: the message handler appends on the logging thread, main clears and
// reads. The times are monotonicSeconds() values.
std::vector<double> writeTimes;

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// The CPU seconds of each thread but the main one, as the scheduler counts
// them (finer than clock ticks).
std::map<QString, double> workerCpuSeconds()
{
    std::map<QString, double> seconds;
    // The main thread's id under /proc/self/task equals the process id, so this name singles it
    // out.
    const QString main = QString::number(getpid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task == main)
            continue;
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        // The first field of schedstat is the time spent on the CPU in nanoseconds, hence the
        // division by 1e9. A thread that ended after the listing has no file to open and is left
        // out.
        if (schedstat.open(QIODevice::ReadOnly))
            seconds[task] = schedstat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return seconds;
}

void idle(int seconds)
{
    // An event loop rather than a sleep, so that timers and queued calls of the main thread are
    // still served during the measurement.
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

// When the driver connected and when it wrote a phrase, as its log lines tell.
void recordWrites(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // Both prefixes must match the driver's log text exactly: without the first the wait for the
    // connection fails, without the second no delivery time is recorded. Messages that match
    // neither are dropped.
    if (message.startsWith(QLatin1String("Braille display width: ")))
        connected = true;
    if (message.startsWith(QLatin1String("Send text part to display."))) {
        std::lock_guard<std::mutex> lock(writesMutex);
        writeTimes.push_back(monotonicSeconds());
    }
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * (values.size() - 1) + 0.5))];
}

void report(const char* name, const std::vector<double>& seconds)
{
    std::printf("%-52s median %7.1f ms   p90 %7.1f ms   max %7.1f ms\n", name,
                percentile(seconds, 0.5) * 1000, percentile(seconds, 0.9) * 1000,
                percentile(seconds, 1.0) * 1000);
}

void pauseRandomly(int upToMs)
{
    QThread::msleep(QRandomGenerator::global()->bounded(upToMs));
}

// Shows the phrase and returns when the display got it, or a negative time.
double shownAt(VBrailleDisplay& display, BrailleDisplayPlayer& player, const QString& phrase)
{
    display.showText(phrase);
    if (!player.waitFor([&] { return player.lastText() == phrase; }))
        return -1;
    return player.shown().last().time;
}

// Seconds per showText call into a buffer that already holds `held` phrases,
// with no display thread.
double showTextSeconds(std::size_t held, int calls)
{
    VBrailleDisplay display(std::chrono::hours(1), false, false, nullptr);
    const QString phrase = QStringLiteral("a phrase of an ordinary length, Привет");
    for (std::size_t i = 0; i < held; ++i)
        display.showText(phrase);
    const double start = monotonicSeconds();
    for (int i = 0; i < calls; ++i)
        display.showText(phrase);
    return (monotonicSeconds() - start) / calls;
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    const int rounds = qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("BENCH_ROUNDS")
                           : 20;
    const int idleSeconds = qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS")
                                : 60;

    BrailleDisplayPlayer player;
    const QString failure = player.start();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }
    qInstallMessageHandler(recordWrites);
    VBrailleDisplay display(std::chrono::hours(1), false, false, nullptr);
    display.setBrlttyRunning(true);
    if (!player.waitFor([] { return connected.load(); })) {
        std::fprintf(stderr, "the driver never connected\n");
        return 1;
    }

    // After a quiet second: the display thread has nothing to wait for.
    std::vector<double> quiet;
    std::vector<double> delivery;
    for (int round = 0; round < rounds; ++round) {
        QThread::msleep(1100);
        pauseRandomly(200);
        {
            std::lock_guard<std::mutex> lock(writesMutex);
            writeTimes.clear();
        }
        const double shown = monotonicSeconds();
        const double arrived =
            shownAt(display, player, QStringLiteral("quiet %1 Привет").arg(round));
        if (arrived < 0) {
            std::fprintf(stderr, "phrase %d never reached the display\n", round);
            return 1;
        }
        std::lock_guard<std::mutex> lock(writesMutex);
        quiet.push_back(arrived - shown);
        if (!writeTimes.empty())
            delivery.push_back(arrived - writeTimes.back());
    }

    // Bursts of three: the first at once, then one a second.
    std::vector<double> burstFirst;
    std::vector<double> burstGaps;
    for (int round = 0; round < std::max(3, rounds / 5); ++round) {
        QThread::msleep(1100);
        const double shown = monotonicSeconds();
        QStringList burst;
        for (int phrase = 0; phrase < 3; ++phrase) {
            burst << QStringLiteral("burst %1.%2").arg(round).arg(phrase);
            display.showText(burst.last());
        }
        if (!player.waitFor([&] { return player.lastText() == burst.last(); })) {
            std::fprintf(stderr, "burst %d never reached the display\n", round);
            return 1;
        }
        const auto& texts = player.shown();
        double previous = 0;
        for (int i = texts.size() - 3; i < texts.size(); ++i) {
            if (i == texts.size() - 3)
                burstFirst.push_back(texts[i].time - shown);
            else
                burstGaps.push_back(texts[i].time - previous);
            previous = texts[i].time;
        }
    }

    // LNDN from the phrase before to the newest, at the display.
    std::vector<double> keys;
    const QString older = QStringLiteral("older phrase");
    const QString newer = QStringLiteral("newer phrase");
    QThread::msleep(1100);
    shownAt(display, player, older);
    QThread::msleep(1100);
    shownAt(display, player, newer);
    for (int round = 0; round < rounds; ++round) {
        player.send(QStringLiteral("LNUP"));
        if (!player.waitFor([&] { return player.lastText() == older; })) {
            std::fprintf(stderr, "LNUP never reached the display\n");
            return 1;
        }
        // Keys less than 50 ms apart are lost by the Virtual driver.
        QThread::msleep(100);
        pauseRandomly(200);
        const double pressed = monotonicSeconds();
        player.send(QStringLiteral("LNDN"));
        if (!player.waitFor([&] { return player.lastText() == newer; })) {
            std::fprintf(stderr, "LNDN never reached the display\n");
            return 1;
        }
        keys.push_back(player.shown().last().time - pressed);
    }

    std::printf("%d rounds on a 40-cell display\n", rounds);
    report("phrase after a quiet second, showText to cells", quiet);
    report("  of it: BrlAPI write to cells", delivery);
    report("first phrase of a burst of three", burstFirst);
    report("burst: between advances (goal: one a second)", burstGaps);
    report("key LNDN at the display to the newer phrase", keys);

    // Idle: connected, nothing to show, no key pressed.
    const std::map<QString, double> before = workerCpuSeconds();
    const double wallBefore = monotonicSeconds();
    idle(idleSeconds);
    const std::map<QString, double> after = workerCpuSeconds();
    const double wall = monotonicSeconds() - wallBefore;
    for (const auto& thread : after) {
        const auto start = before.find(thread.first);
        const double cpu = thread.second - (start == before.end() ? 0 : start->second);
        std::printf("idle connected display, %.0f s, thread %s: CPU %.4f s = %.4f s per minute "
                    "= %.4f %% of a core (goal: at most 0.1 %%)\n",
                    wall, qPrintable(thread.first), cpu, cpu * 60 / wall, cpu / wall * 100);
    }

    // The full buffer drops its oldest phrase at every new one.
    const int calls = 20000;
    const double withRoom = showTextSeconds(100, calls);
    const double full = showTextSeconds(VBrailleDisplay::MAX_PHRASES, calls);
    std::printf("showText: %.2f us with room, %.2f us into a full buffer; ratio full / with room "
                "%.2f\n",
                withRoom * 1e6, full * 1e6, full / withRoom);
    return 0;
}

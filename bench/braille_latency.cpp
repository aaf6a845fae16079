// bench/braille: from showText to the cells at a display on brltty's Virtual
// driver, with the driver's own pacing; then the CPU time of the idle,
// connected display thread.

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
    std::printf("%-40s median %7.1f ms   p90 %7.1f ms   max %7.1f ms\n", name,
                percentile(seconds, 0.5) * 1000, percentile(seconds, 0.9) * 1000,
                percentile(seconds, 1.0) * 1000);
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    // An unset, non-numeric, zero or negative variable falls back to the default.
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
    // Installed before the display exists, so that its connection line cannot be missed.
    qInstallMessageHandler(recordWrites);
    VBrailleDisplay display(std::chrono::hours(1), false, false, nullptr);
    display.setBrlttyRunning(true);
    if (!player.waitFor([] { return connected.load(); })) {
        std::fprintf(stderr, "the driver never connected\n");
        return 1;
    }

    std::vector<double> total;
    std::vector<double> delivery;
    for (int round = 0; round < rounds; ++round) {
        // The round number makes each phrase differ from the one before, so the wait below cannot
        // be met by text still shown from the previous round.
        const QString phrase = QStringLiteral("phrase %1 Привет").arg(round);
        // At any moment of the driver's once-a-second check, as phrases come.
        QThread::msleep(QRandomGenerator::global()->bounded(1000));
        {
            std::lock_guard<std::mutex> lock(writesMutex);
            writeTimes.clear();
        }
        const double shown = monotonicSeconds();
        display.showText(phrase);
        if (!player.waitFor([&] { return player.lastText() == phrase; })) {
            std::fprintf(stderr, "phrase %d never reached the display\n", round);
            return 1;
        }
        // The player's time stamp has to come from the same monotonic clock as monotonicSeconds(),
        // or the differences mean nothing.
        const double arrived = player.shown().last().time;
        std::lock_guard<std::mutex> lock(writesMutex);
        total.push_back(arrived - shown);
        // The last write logged is taken as the one that delivered the phrase. A round without a
        // logged write counts in the total only.
        if (!writeTimes.empty())
            delivery.push_back(arrived - writeTimes.back());
    }
    std::printf("%d phrases, one at a time, on a %s-cell display\n", rounds, "40");
    report("showText to cells", total);
    report("  of it: BrlAPI write to cells", delivery);

    // Idle: connected, nothing to show, no key pressed.
    const std::map<QString, double> before = workerCpuSeconds();
    // The wall time is measured, not assumed to be idleSeconds, because the timer may fire late.
    const double wallBefore = monotonicSeconds();
    idle(idleSeconds);
    const std::map<QString, double> after = workerCpuSeconds();
    const double wall = monotonicSeconds() - wallBefore;
    for (const auto& thread : after) {
        // A thread that started during the idle time is missing from the first reading and counts
        // from zero.
        const auto start = before.find(thread.first);
        const double cpu = thread.second - (start == before.end() ? 0 : start->second);
        // For example, 0.03 s of CPU over 60 s is 0.03 s per minute, or 0.05 % of a core.
        std::printf("idle connected display, %.0f s, thread %s: CPU %.4f s = %.4f s per minute "
                    "= %.4f %% of a core (goal: at most 0.1 %%)\n",
                    wall, qPrintable(thread.first), cpu, cpu * 60 / wall, cpu / wall * 100);
    }
    return 0;
}

// The node's side of bench/audio: its three streams at once, as a smart cane
// with a Bluetooth speaker and its second output has them.
//
//   bench_audio_feed FILE          plays one raw sound file (16-bit
//                                  little-endian, one channel, 16000 Hz) and
//                                  ends once it has played
//   bench_audio_feed --cues FILE   plays the cues of FILE (blocks of
//                                  CUE_SAMPLES) one at a time, then a long
//                                  sound that it stops; prints when it queued
//                                  each and when it stopped
//
// The sound server is PULSE_SERVER's. The times printed are CLOCK_MONOTONIC
// seconds, the clock of the bench's recorder.
#include "audio/v_audio_device.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>
#include <vector>

namespace
{
constexpr unsigned int SAMPLE_RATE = 16000;
constexpr unsigned int CUE_SAMPLES = 1600;
// More than the streams' buffering, for the last samples to be taken.
constexpr auto DRAIN = std::chrono::seconds(2);
constexpr auto BETWEEN_CUES = std::chrono::milliseconds(700);

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool startAll(VAudioDevice& device)
{
    return device.startPlaybackStream() &&
           device.startBluetoothStream(QStringLiteral("JBL Flip")) &&
           device.startSecondPlaybackStream(QStringLiteral("USB audio CODEC"));
}

void playCues(VAudioDevice& device, const QByteArray& cues)
{
    const auto* samples = reinterpret_cast<const short*>(cues.constData());
    const unsigned int count = unsigned(cues.size() / 2) / CUE_SAMPLES;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (unsigned int cue = 0; cue < count; ++cue) {
        // At any moment of the server's request cycle.
        std::this_thread::sleep_for(
            BETWEEN_CUES + std::chrono::milliseconds(QRandomGenerator::global()->bounded(300)));
        std::printf("cue %u %.6f\n", cue, monotonicSeconds());
        std::fflush(stdout);
        device.playSound(samples + cue * CUE_SAMPLES, CUE_SAMPLES);
    }
    // A long tone, stopped while it plays.
    std::this_thread::sleep_for(BETWEEN_CUES);
    const std::vector<short> tone(3 * SAMPLE_RATE, 3000);
    device.playSound(tone.data(), unsigned(tone.size()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("stop %.6f\n", monotonicSeconds());
    std::fflush(stdout);
    device.stopSound();
    std::this_thread::sleep_for(DRAIN);
}
} // namespace

int main(int argc, char** argv)
{
    const bool cues = argc == 3 && QByteArray(argv[1]) == "--cues";
    if (argc != 2 && !cues) {
        std::cerr << "usage: bench_audio_feed [--cues] FILE" << std::endl;
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[argc - 1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::cerr << "cannot read " << argv[argc - 1] << std::endl;
        return 2;
    }
    const QByteArray sound = file.readAll();

    VAudioDevice device(QStringLiteral("bench-audio"), 512, QStringLiteral("bcm2835 Headphones"),
                        SAMPLE_RATE);
    if (!startAll(device)) {
        std::cerr << "the streams did not start" << std::endl;
        return 1;
    }
    if (cues) {
        playCues(device, sound);
        return 0;
    }
    const auto count = unsigned(sound.size() / 2);
    device.playSound(reinterpret_cast<const short*>(sound.constData()), count);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000ull * count / SAMPLE_RATE) + DRAIN);
    return 0;
}

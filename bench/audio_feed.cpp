// Plays one raw sound file (16-bit little-endian, one channel, 16000 Hz) on
// the node's three streams at once, as a smart cane with a Bluetooth speaker
// and its second output does, and ends once it has played.
//
//   bench_audio_feed FILE     the sound server is PULSE_SERVER's
#include "audio/v_audio_device.h"

#include <QByteArray>
#include <QFile>
#include <chrono>
#include <iostream>
#include <thread>

namespace
{
constexpr unsigned int SAMPLE_RATE = 16000;
// The server's default buffering holds two seconds; more is left for the
// last samples to be taken.
constexpr auto DRAIN = std::chrono::seconds(3);
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: bench_audio_feed FILE" << std::endl;
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::cerr << "cannot read " << argv[1] << std::endl;
        return 2;
    }
    const QByteArray sound = file.readAll();
    const auto count = unsigned(sound.size() / 2);

    VAudioDevice device(QStringLiteral("bench-audio"), 512, QStringLiteral("bcm2835 Headphones"),
                        SAMPLE_RATE);
    if (!device.startPlaybackStream() || !device.startBluetoothStream(QStringLiteral("JBL Flip")) ||
        !device.startSecondPlaybackStream(QStringLiteral("USB audio CODEC"))) {
        std::cerr << "the streams did not start" << std::endl;
        return 1;
    }
    device.playSound(reinterpret_cast<const short*>(sound.constData()), count);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000ull * count / SAMPLE_RATE) + DRAIN);
    return 0;
}

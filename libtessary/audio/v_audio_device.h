#pragma once

#include "audio/v_sample_queue.h"

#include <QString>
#include <memory>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <vector>

class VAudioManager;

// Sound output on up to three PulseAudio playback streams at once: the main
// stream on the node's own speaker, one on a Bluetooth speaker and one on a
// second wired output. Each stream is fed from its own queue on the sound
// server's thread and plays silence when its queue runs dry; every block
// queued goes to each stream that runs.
//
// The sound server may be absent or go away: starts then fail, and a later
// start connects again. A queue takes blocks only while its stream runs, so
// that nothing waits to play late, when the cue is stale.
//
// Each stream stays on the sink it was started on: the server's policy
// (a new default sink, a speaker that connects) does not move it. When that
// sink goes, the stream ends with it.
class VAudioDevice
{
public:
    // The frame count is not kept: the server's default buffering decides how
    // much each request of a stream asks for. It is also the fewest wake-ups
    // within the latency a cue allows: the server asks for a stream's data
    // once per block its sink plays (about 210 ms of a 460 ms latency);
    // larger requests within the same latency only shorten those blocks, and
    // the node is woken more often.
    VAudioDevice(const QString& applicationName, unsigned int frameCount,
                 const QString& outputDeviceName, unsigned int sampleRate);
    ~VAudioDevice();
    VAudioDevice(const VAudioDevice&) = delete;
    VAudioDevice& operator=(const VAudioDevice&) = delete;

    bool startPlaybackStream();
    void stopPlaybackStream();
    bool startBluetoothStream(const QString& sinkDescription);
    void stopBluetoothStream();
    bool startSecondPlaybackStream(const QString& deviceName);
    void stopSecondPlaybackStream();
    void playSound(const short* samples, unsigned int count);
    void stopSound();

    // Whether the stream exists: from its start until the server confirms its
    // stop, or until the server loses it. Main thread only.
    bool hasPlaybackStream() const;
    bool hasBluetoothStream() const;
    // Description of the sink the Bluetooth stream plays on; empty when none.
    QString bluetoothSinkName() const;

private:
    // One stream with its queue, as the server's callbacks see it.
    struct Output {
        VAudioDevice* device;
        pa_stream** stream;
        VSampleQueue* queue;
        // The name of the device the stream plays on; null for the main
        // stream, whose device is fixed.
        QString* deviceName;
        // Whether the queue takes blocks: from the stream's start until its
        // stop begins or the server loses it. Under buffersMutex.
        bool taking = false;
    };

    bool startPlaybackStream(Output& output, const QString& deviceName, const char* streamName);
    void stopStream(Output& output);
    bool hasStream(const Output& output) const;
    // Both with the loop locked.
    bool connectContext();
    void releaseStream(Output& output);

    static void contextStateCallback(pa_context* context, void* userdata);
    static void streamStateCallback(pa_stream* stream, void* userdata);
    static void streamWriteCallback(pa_stream* stream, size_t bytes, void* userdata);
    static void streamCorkCallback(pa_stream* stream, int success, void* userdata);

    QString applicationName;
    QString outputDeviceName;
    QString m_bluetoothSinkName;
    QString secondDeviceName;
    pa_threaded_mainloop* mainloop;
    pa_context* context = nullptr;
    pa_sample_spec sampleSpec;
    pa_mainloop_api* api = nullptr;
    pa_stream* m_playbackStream = nullptr;
    pa_stream* m_playbackBluetoothStream = nullptr;
    pa_stream* m_secondPlaybackStream = nullptr;
    mutable std::mutex buffersMutex;
    VSampleQueue m_playBuffer;
    VSampleQueue m_playBluetoothBuffer;
    VSampleQueue m_secondPlayBuffer;
    std::vector<short> padBuffer;
    // Whether the blocks dropped since the last stream started have been
    // reported. Under buffersMutex.
    bool dropReported = false;
    std::shared_ptr<VAudioManager> audioManager;
    Output mainOutput{this, &m_playbackStream, &m_playBuffer, nullptr};
    Output bluetoothOutput{this, &m_playbackBluetoothStream, &m_playBluetoothBuffer,
                           &m_bluetoothSinkName};
    Output secondOutput{this, &m_secondPlaybackStream, &m_secondPlayBuffer, &secondDeviceName};
};

/*
 * Feeds blocks of mono 16-bit samples to PulseAudio streams, with a threaded main loop running the
 * server's callbacks. playSound copies each block into the queue of every output that is taking,
 * and streamWriteCallback drains those queues when the server asks for data. The loop lock guards
 * the context and the stream pointers, buffersMutex the queues, the taking flags and the device
 * names; where both are held, the loop lock is taken first. A start waits for its stream to become
 * ready, whereas a stop asks for a cork and normally leaves the release to the callback. A lost
 * connection releases all three streams, and the next start connects anew.
 */
#include "audio/v_audio_device.h"

#include "audio/v_audio_manager.h"

#include <iostream>
#include <map>

namespace
{
// Holds the main loop's lock for a scope, so that early returns unlock it too. It must not be used
// in the callbacks: they run on the loop's own thread, which PulseAudio forbids to take this lock.
class LoopLock
{
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop;
};
} // namespace

// Blocks until the first connection attempt has succeeded or failed. Its result is ignored because
// startPlaybackStream calls connectContext again.
VAudioDevice::VAudioDevice(const QString& applicationName, unsigned int,
                           const QString& outputDeviceName, unsigned int sampleRate)
    : applicationName(applicationName)
    , outputDeviceName(outputDeviceName)
    , mainloop(pa_threaded_mainloop_new())
    , sampleSpec{PA_SAMPLE_S16LE, sampleRate, 1}
    , audioManager(std::make_shared<VAudioManager>(applicationName))
{
    if (!mainloop)
        return;
    // The loop's thread must run before connectContext waits, as nothing else would deliver the
    // state change that ends the wait. After a failure here mainloop and api are both null, which
    // the other methods test before they touch the loop.
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        pa_threaded_mainloop_free(mainloop);
        mainloop = nullptr;
        return;
    }
    api = pa_threaded_mainloop_get_api(mainloop);
    LoopLock lock(mainloop);
    connectContext();
}

VAudioDevice::~VAudioDevice()
{
    if (!mainloop)
        return;
    {
        // The streams go before the context they belong to, and under the lock, since callbacks
        // may still be running.
        LoopLock lock(mainloop);
        releaseStream(mainOutput);
        releaseStream(bluetoothOutput);
        releaseStream(secondOutput);
        if (context) {
            // Disconnecting changes the context's state; with the callback removed,
            // contextStateCallback does not run on a device being destroyed.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
    }
    // Called with the loop unlocked: stopping waits for the loop's thread to end, and that thread
    // needs the lock to get there.
    pa_threaded_mainloop_stop(mainloop);
    // The context uses the loop's api, so its last reference is dropped before the loop is freed.
    if (context)
        pa_context_unref(context);
    pa_threaded_mainloop_free(mainloop);
}

bool VAudioDevice::startPlaybackStream()
{
    std::cout << "Starting playback stream..." << std::endl;
    return startPlaybackStream(mainOutput, outputDeviceName, "Quorrel speaker");
}

void VAudioDevice::stopPlaybackStream()
{
    std::cout << "Stopping playback stream..." << std::endl;
    stopStream(mainOutput);
}

bool VAudioDevice::startBluetoothStream(const QString& sinkDescription)
{
    std::cout << "Starting bluetooth stream..." << std::endl;
    return startPlaybackStream(bluetoothOutput, sinkDescription, "Bluetooth speaker");
}

void VAudioDevice::stopBluetoothStream()
{
    std::cout << "Stopping bluetooth stream..." << std::endl;
    {
        // The name disappears as soon as the stop is requested, while hasBluetoothStream stays
        // true until the stream is released.
        std::lock_guard<std::mutex> lock(buffersMutex);
        m_bluetoothSinkName.clear();
    }
    stopStream(bluetoothOutput);
}

bool VAudioDevice::startSecondPlaybackStream(const QString& deviceName)
{
    // A stream whose cork is still unconfirmed counts as started, so a restart directly after a
    // stop can be refused.
    if (hasStream(secondOutput)) {
        std::cerr << "Second stream is already started." << std::endl;
        return false;
    }
    std::cout << "Starting second stream..." << std::endl;
    return startPlaybackStream(secondOutput, deviceName, "Second speaker");
}

void VAudioDevice::stopSecondPlaybackStream()
{
    if (!hasStream(secondOutput)) {
        std::cerr << "Second stream is already stopped." << std::endl;
        return;
    }
    std::cout << "Stopping second stream..." << std::endl;
    {
        std::lock_guard<std::mutex> lock(buffersMutex);
        secondDeviceName.clear();
    }
    stopStream(secondOutput);
}

// Takes buffersMutex but not the loop lock, so a caller is not held up by a start waiting on the
// server. `count` is in samples: with the main and Bluetooth outputs taking, a block of 480 adds
// 480 to each of the two queues.
void VAudioDevice::playSound(const short* samples, unsigned int count)
{
    if (!api)
        return;
    std::lock_guard<std::mutex> lock(buffersMutex);
    bool taken = false;
    for (Output* output : {&mainOutput, &bluetoothOutput, &secondOutput}) {
        if (output->taking) {
            output->queue->append(samples, count);
            taken = true;
        }
    }
    // Reported once rather than for each block; the next successful start resets the flag.
    if (!taken && !dropReported) {
        std::cerr << "No playback stream runs: sound dropped." << std::endl;
        dropReported = true;
    }
}

void VAudioDevice::stopSound()
{
    if (!api)
        return;
    // With the loop locked, no write callback can move queued samples to the server between the
    // clearing and the flush.
    LoopLock lock(mainloop);
    {
        std::lock_guard<std::mutex> buffersLock(buffersMutex);
        m_playBuffer.clear();
        m_playBluetoothBuffer.clear();
        m_secondPlayBuffer.clear();
    }
    // What the server holds of the sound would play on for the length of its
    // buffer.
    for (pa_stream* stream :
         {m_playbackStream, m_playbackBluetoothStream, m_secondPlaybackStream}) {
        // A stream still being set up or already failed cannot be flushed.
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
            continue;
        pa_operation* operation = pa_stream_flush(stream, nullptr, nullptr);
        // This drops our reference to the operation; the flush itself still goes ahead.
        if (operation)
            pa_operation_unref(operation);
    }
}

bool VAudioDevice::hasPlaybackStream() const
{
    return hasStream(mainOutput);
}

bool VAudioDevice::hasBluetoothStream() const
{
    return hasStream(bluetoothOutput);
}

QString VAudioDevice::bluetoothSinkName() const
{
    std::lock_guard<std::mutex> lock(buffersMutex);
    return m_bluetoothSinkName;
}

bool VAudioDevice::hasStream(const Output& output) const
{
    if (!mainloop)
        return false;
    LoopLock lock(mainloop);
    return *output.stream != nullptr;
}

// Creates the stream, connects it and waits until it is ready or lost. Must not run on the loop's
// thread, because it takes the loop lock and waits for callbacks.
bool VAudioDevice::startPlaybackStream(Output& output, const QString& deviceName,
                                       const char* streamName)
{
    if (!mainloop)
        return false;
    // The list comes over a connection of its own; asked before the loop is
    // locked, so that the running streams are fed meanwhile.
    std::map<QString, QString> sinks;
    audioManager->listSinks(sinks, false);

    LoopLock lock(mainloop);
    // An output holds one stream at a time, so a second start fails instead of replacing the
    // first. connectContext comes last because it may block.
    if (*output.stream || !pa_sample_spec_valid(&sampleSpec) || !connectContext())
        return false;
    pa_stream* stream = pa_stream_new(context, streamName, &sampleSpec, nullptr);
    if (!stream)
        return false;
    *output.stream = stream;
    // The callbacks keep a pointer to the Output member, which therefore has to stay at the same
    // address for as long as the stream has them.
    pa_stream_set_write_callback(stream, &streamWriteCallback, &output);
    pa_stream_set_state_callback(stream, &streamStateCallback, &output);

    // An unknown device name leaves this empty, and the null passed to the connect call then lets
    // the server choose the sink.
    QByteArray sinkName;
    const auto sink = sinks.find(deviceName);
    if (sink != sinks.end())
        sinkName = sink->second.toUtf8();
    else
        std::cerr << "Required speakers audio card was not found!" << std::endl;
    pa_cvolume volume;
    pa_cvolume_set(&volume, sampleSpec.channels, PA_VOLUME_NORM);
    // Without DONT_MOVE the server's policy moves the stream, even to a sink
    // named at the start, to a sink that appears (module-switch-on-connect, or
    // a new sink of higher priority when no default was set): the node's own
    // speaker would fall silent while a Bluetooth speaker plays everything
    // twice.
    if (pa_stream_connect_playback(stream, sinkName.isEmpty() ? nullptr : sinkName.constData(),
                                   nullptr, PA_STREAM_DONT_MOVE, &volume, nullptr) < 0) {
        releaseStream(output);
        return false;
    }

    // A callback may release the stream while this thread waits; the own
    // reference keeps it readable until then.
    pa_stream_ref(stream);
    pa_stream_state_t state = pa_stream_get_state(stream);
    while (*output.stream == stream && state != PA_STREAM_READY && PA_STREAM_IS_GOOD(state)) {
        // Waiting gives up the loop lock so that callbacks can run. One signal serves the context
        // and all the streams, so a wake-up may concern another of them and the state is read
        // again.
        pa_threaded_mainloop_wait(mainloop);
        state = pa_stream_get_state(stream);
    }
    const bool ready = *output.stream == stream && state == PA_STREAM_READY;
    // Does nothing when a callback has already released the stream and cleared the pointer.
    if (!ready)
        releaseStream(output);
    pa_stream_unref(stream);
    if (ready) {
        // Blocks are accepted from here on. Until now the write callback found an empty queue and
        // played silence.
        std::lock_guard<std::mutex> buffersLock(buffersMutex);
        output.queue->clear();
        output.taking = true;
        dropReported = false;
        if (output.deviceName)
            *output.deviceName = deviceName;
    }
    return ready;
}

// Returns without waiting for the server. New blocks are refused at once; the stream pointer stays
// set until streamCorkCallback releases the stream, or is cleared here if the cork could not be
// requested.
void VAudioDevice::stopStream(Output& output)
{
    if (!mainloop)
        return;
    LoopLock lock(mainloop);
    pa_stream* stream = *output.stream;
    if (!stream)
        return;
    {
        std::lock_guard<std::mutex> buffersLock(buffersMutex);
        output.taking = false;
    }
    pa_operation* operation = pa_stream_cork(stream, 1, &streamCorkCallback, &output);
    if (operation)
        pa_operation_unref(operation);
    else
        releaseStream(output);
}

// Reuses a ready connection, otherwise replaces the context and waits for the outcome. A failed
// context stays in the member and is disposed of by the next call.
bool VAudioDevice::connectContext()
{
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
        return true;
    if (context) {
        // Without this, disconnecting the old context could run contextStateCallback and its
        // release of the streams.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    context = pa_context_new(api, applicationName.toUtf8().constData());
    if (!context)
        return false;
    pa_context_set_state_callback(context, &contextStateCallback, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        // A connection refused at once has been reported by the state callback.
        if (pa_context_get_state(context) != PA_CONTEXT_FAILED)
            std::cerr << "Connection failure: " << pa_strerror(pa_context_errno(context))
                      << std::endl;
        return false;
    }
    pa_context_state_t state = pa_context_get_state(context);
    // The wait ends through contextStateCallback, which signals on ready, failed and terminated;
    // the states in between cause no wake-up of their own.
    while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_wait(mainloop);
        state = pa_context_get_state(context);
    }
    return state == PA_CONTEXT_READY;
}

// Safe to repeat, since a null pointer ends it early. The caller must not hold buffersMutex, which
// is locked below and is not recursive.
void VAudioDevice::releaseStream(Output& output)
{
    pa_stream* stream = *output.stream;
    if (!stream)
        return;
    *output.stream = nullptr;
    // Both callbacks are removed before the disconnect, so that the state change it causes does
    // not lead back into this function.
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    std::lock_guard<std::mutex> lock(buffersMutex);
    output.queue->clear();
    output.taking = false;
    if (output.deviceName)
        output.deviceName->clear();
}

// Runs on the loop's thread with the loop already locked, as releaseStream requires.
void VAudioDevice::contextStateCallback(pa_context* context, void* userdata)
{
    auto* device = static_cast<VAudioDevice*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        pa_threaded_mainloop_signal(device->mainloop, 0);
        break;
    case PA_CONTEXT_FAILED:
        std::cerr << "Connection failure: " << pa_strerror(pa_context_errno(context)) << std::endl;
        [[fallthrough]];
    case PA_CONTEXT_TERMINATED:
        // The streams die with their connection; released here, they can be
        // started again on a new one.
        device->releaseStream(device->mainOutput);
        device->releaseStream(device->bluetoothOutput);
        device->releaseStream(device->secondOutput);
        // Signalled after the releases, so a start that wakes up finds its stream pointer already
        // cleared.
        pa_threaded_mainloop_signal(device->mainloop, 0);
        break;
    default:
        break;
    }
}

// Signals on every state change, leaving the waiting start to judge the state for itself. The
// pointer comparison keeps a late event of an old stream from releasing its successor.
void VAudioDevice::streamStateCallback(pa_stream* stream, void* userdata)
{
    auto& output = *static_cast<Output*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && *output.stream == stream)
        output.device->releaseStream(output);
    pa_threaded_mainloop_signal(output.device->mainloop, 0);
}

void VAudioDevice::streamWriteCallback(pa_stream* stream, size_t bytes, void* userdata)
{
    auto& output = *static_cast<Output*>(userdata);
    VAudioDevice& device = *output.device;
    // The server asks in bytes: a request for 4096 is 2048 samples. With 1500 queued, front adds
    // 548 samples of silence, and removeFront then empties the queue.
    const size_t count = bytes / sizeof(short);
    if (count == 0)
        return;
    // Held until the write is done, because `block` points into the queue or the shared pad
    // buffer. pa_stream_write copies the data, as no free callback is given.
    std::lock_guard<std::mutex> lock(device.buffersMutex);
    const short* block = output.queue->front(count, device.padBuffer);
    if (pa_stream_write(stream, block, count * sizeof(short), nullptr, 0, PA_SEEK_RELATIVE) < 0)
        std::cerr << "pa_stream_write() failed: "
                  << pa_strerror(pa_context_errno(pa_stream_get_context(stream))) << std::endl;
    // Runs after a failed write as well, so those samples are dropped rather than played late.
    output.queue->removeFront(count);
}

// Completes stopStream. The success flag is ignored, so the stream is released even if the server
// refused the cork.
void VAudioDevice::streamCorkCallback(pa_stream* stream, int, void* userdata)
{
    auto& output = *static_cast<Output*>(userdata);
    if (*output.stream == stream)
        output.device->releaseStream(output);
}

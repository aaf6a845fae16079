/*
 * Reads PulseAudio's sinks in one blocking call. listSinks makes a private main loop and turns it
 * by hand, first until the connection is ready or failed, then until the list has arrived. The
 * callbacks run inside those turns, on the calling thread, and so write to listSinks' local
 * variables and the caller's map without a lock.
 */
#include "audio/v_audio_manager.h"

#include <pulse/pulseaudio.h>

namespace
{
enum class ContextState { Connecting, Ready, Failed };

struct SinkList {
    std::map<QString, QString>* sinks;
    bool failed = false;
};

QString property(const pa_proplist* properties, const char* key)
{
    const char* value = pa_proplist_gets(properties, key);
    return value ? QString::fromUtf8(value) : QString();
}

void pa_state_cb(pa_context* context, void* userdata)
{
    auto* state = static_cast<ContextState*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        *state = ContextState::Ready;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        *state = ContextState::Failed;
        break;
    default:
        break;
    }
}

// Returns the list to fill, or null for the end-of-list call and for an
// error, which is recorded.
SinkList* listToFill(int eol, void* userdata)
{
    auto* list = static_cast<SinkList*>(userdata);
    if (eol < 0)
        list->failed = true;
    return eol == 0 ? list : nullptr;
}

template <typename Info>
void pa_list_cb(pa_context*, const Info* info, int eol, void* userdata)
{
    SinkList* list = listToFill(eol, userdata);
    if (!list)
        return;
    const char* cardName = pa_proplist_gets(info->proplist, "alsa.card_name");
    const QString key =
        cardName ? QString::fromUtf8(cardName) : property(info->proplist, "device.description");
    // Two sinks of one card share a key, so only the first of them is kept. A sink with neither
    // property goes under an empty key.
    list->sinks->emplace(key, QString::fromUtf8(info->name));
}

// Other sinks, such as wired ones, lack these properties and are passed over, which is not a
// failure.
void pa_bluetooth_list_cb(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    SinkList* list = listToFill(eol, userdata);
    if (!list || !pa_proplist_contains(info->proplist, "bluez.path") ||
        !pa_proplist_contains(info->proplist, "device.string"))
        return;
    list->sinks->emplace(property(info->proplist, "device.string"),
                         property(info->proplist, "device.description"));
}
} // namespace

VAudioManager::VAudioManager(const QString& applicationName) : applicationName(applicationName) {}

bool VAudioManager::listSinks(std::map<QString, QString>& sinks, bool bluetoothOnly) const
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context =
        pa_context_new(pa_mainloop_get_api(loop), applicationName.toUtf8().constData());
    if (!context) {
        pa_mainloop_free(loop);
        return false;
    }
    ContextState state = ContextState::Connecting;
    pa_context_set_state_callback(context, &pa_state_cb, &state);

    bool listed = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
        // Each turn blocks until something happens. A negative result means the loop itself
        // failed; the state then stays Connecting and the call returns false.
        while (state == ContextState::Connecting && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
        }
    }
    if (state == ContextState::Ready) {
        SinkList list{&sinks};
        pa_operation* operation =
            bluetoothOnly
                ? pa_context_get_sink_info_list(context, &pa_bluetooth_list_cb, &list)
                : pa_context_get_sink_info_list(context, &pa_list_cb<pa_sink_info>, &list);
        if (operation) {
            while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
                   pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
            }
            // A finished operation is not enough: an error from the server also finishes it and
            // shows only in list.failed.
            listed = pa_operation_get_state(operation) == PA_OPERATION_DONE && !list.failed;
            pa_operation_unref(operation);
        }
    }
    // Removed so that the disconnect does not report a failure into state; the context goes before
    // the loop it was made on.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return listed;
}

/*
 * Watches a running stream on the worker thread and decides when it should end. new_realtime_plan
 * puts one slot into both the clock probe and the worker's watch, and supervise_output_stream
 * polls that slot until the callback thread's report is in. After that the worker only waits for
 * the control channel, with a promotion around the wait if ALSA's configuration shows direct
 * hardware.
 */
#include "stream_core/stream_supervision.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include "output_core/alsa_host.hpp"

namespace stream_core {

using sync_core::CallbackThreadState;
using sync_core::StreamErrorKind;

namespace {

void print_audio_core_warning(std::string_view text) { fmt::print(stderr, "audio-core: {}\n", text); }

// Whether the node at `key` is a string of exactly `expected`.
bool alsa_string_node_is(snd_config_t* definition, const char* key, std::string_view expected) {
    snd_config_t* node = nullptr;
    if (snd_config_search(definition, key, &node) < 0) {
        return false;
    }
    const char* text = nullptr;
    if (snd_config_get_string(node, &text) < 0 || text == nullptr) {
        return false;
    }
    // The text belongs to the node, so it is compared here, while the definition still exists.
    return std::string_view(text, std::strlen(text)) == expected;
}

}  // namespace

RealtimeStart new_realtime_plan(bool realtime, const OutputDescription& description,
                                const RealtimeService& service) {
    if (!realtime) {
        return {};
    }
    auto slot = std::make_shared<CallbackThreadSlot>();
    ClockProbe probe;
    probe.slot = slot;
    probe.capture = service.capture();
    RealtimeWatch watch{slot, description.buffer_frames, description.sample_rate,
                        is_direct_hardware_pcm(description.device_label)};
    return {std::move(probe), RealtimePlan{std::move(watch)}};
}

bool is_direct_hardware_pcm(std::string_view label) {
    // c_str() would end at an embedded null, and ALSA would look up a shorter name than the label.
    if (label.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string name(label);
    output_core::AlsaErrorSilence silence;
    snd_config_t* top = nullptr;
    // Holds a reference to the global configuration so that it is not freed during the search.
    if (snd_config_update_ref(&top) < 0 || top == nullptr) {
        return false;
    }
    bool direct = false;
    snd_config_t* definition = nullptr;
    // The result is a copy with the arguments of a name such as hw:1,0 filled in. It belongs to
    // the caller, hence the delete, while the nodes searched inside it do not.
    if (snd_config_search_definition(top, "pcm", name.c_str(), &definition) >= 0 && definition != nullptr) {
        direct = alsa_string_node_is(definition, "type", "hw") ||
                 (alsa_string_node_is(definition, "type", "plug") &&
                  alsa_string_node_is(definition, "slave.pcm.type", "hw"));
        snd_config_delete(definition);
    }
    snd_config_unref(top);
    return direct;
}

void supervise_output_stream(ControlReceiver& control, RealtimePlan& plan, StreamErrorSlot& errors,
                             RealtimeService& service) {
    if (!plan.watch) {
        control.wait();
        return;
    }
    const RealtimeWatch& watch = *plan.watch;
    CallbackThreadSlot::Report report;
    for (;;) {
        // The wait doubles as the pause between two looks at the slot, so a stop ends the loop at
        // once and not after a full 10 ms.
        if (control.wait_for(std::chrono::milliseconds(10))) {
            return;
        }
        report = read_callback_thread_slot(*watch.slot);
        if (report.state != CallbackThreadState::Pending) {
            break;
        }
    }
    if (report.state == CallbackThreadState::NoClock) {
        // Stored before the return, which makes the worker close the stream, so the reason is in
        // place by then.
        errors.kind.store(static_cast<std::uint8_t>(StreamErrorKind::NoPlaybackClock), std::memory_order_release);
        return;
    }
    std::uint8_t pending = static_cast<std::uint8_t>(StreamErrorKind::ClockPending);
    // Replaces the pending mark alone. An error that another thread has stored in the meantime
    // stays, where a plain store would wipe it out.
    errors.kind.compare_exchange_strong(pending, static_cast<std::uint8_t>(StreamErrorKind::None),
                                        std::memory_order_acq_rel);
    if (report.state != CallbackThreadState::Captured || !watch.direct_hardware) {
        control.wait();
        return;
    }
    // The service gets a rate of at least 8000, so 0 is passed on as 8000.
    auto handle = service.promote(report.identity, watch.buffer_frames, std::max<std::uint32_t>(watch.sample_rate, 8000));
    // A refused promotion is no stream error: playback goes on with ordinary scheduling.
    if (!handle) {
        print_audio_core_warning(fmt::format("realtime audio scheduling unavailable: {}", handle.error()));
        control.wait();
        return;
    }
    control.wait();
    // Must happen before the return, because the caller then closes the stream and the callback
    // thread may end with it.
    if (auto demoted = service.demote(*handle); !demoted) {
        print_audio_core_warning(fmt::format("could not release realtime audio scheduling: {}", demoted.error()));
    }
}

}  // namespace stream_core

// Supervision of a running output stream on the output worker: the plan
// made from the real-time flag, the wait for the callback thread's report,
// the end of a stream without a playback clock, and real-time promotion on
// direct hardware. Warnings go to standard error as "audio-core: {}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "stream_core/realtime_service.hpp"
#include "sync_core/clock_probe.hpp"
#include "sync_core/control_channel.hpp"
#include "sync_core/playback_records.hpp"

namespace stream_core {

using sync_core::CallbackThreadSlot;
using sync_core::ClockProbe;
using sync_core::ControlReceiver;
using sync_core::OutputDescription;
using sync_core::StreamErrorSlot;

struct RealtimeWatch {
    std::shared_ptr<CallbackThreadSlot> slot;
    std::uint32_t buffer_frames = 0;
    std::uint32_t sample_rate = 0;
    bool direct_hardware = false;
};

// Off, or what the worker watches.
struct RealtimePlan {
    std::optional<RealtimeWatch> watch;
};

struct RealtimeStart {
    std::optional<ClockProbe> probe;
    RealtimePlan plan;
};

// Flag off: no probe, plan off. Otherwise a fresh probe capturing through
// `service`, a pending slot shared by both, the description's frames and
// rate, and whether its label is direct hardware.
[[nodiscard]] RealtimeStart new_realtime_plan(bool realtime, const OutputDescription& description,
                                              const RealtimeService& service);

// Whether ALSA defines the PCM `label` as type hw, or plug over a slave of
// type hw. Prints nothing (ALSA's error lines are silenced on this thread).
[[nodiscard]] bool is_direct_hardware_pcm(std::string_view label);

// Returns when the worker should close the stream: on the stop message or
// the end of the control channel, or after a no-clock verdict (kind 3).
void supervise_output_stream(ControlReceiver& control, RealtimePlan& plan, StreamErrorSlot& errors,
                             RealtimeService& service);

}  // namespace stream_core

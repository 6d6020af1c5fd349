// The output worker: the one thread that owns everything touching the sound
// device for one player. It chooses the device and its configuration,
// prepares the tracks and builds the renderer at the device's rate (handing
// the control side to start_playback through the StartupSlot), builds and
// starts the stream, reports Building, Built and then Ready or Failed over
// the start-up channel, supervises the running stream and closes it when
// told to stop.
//
// Threads: the worker's inputs are moved into its thread. Shared with the
// caller: the StartupSlot (a mutex the worker holds only while it writes),
// the start-up channel, the control channel and the StreamErrorSlot; with
// the device callback: the callback context (owned by the stream once
// built), the callback-thread slot and the StreamErrorSlot.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "output_core/device_callback.hpp"
#include "output_core/device_layer.hpp"
#include "playback_core/player_track.hpp"
#include "playback_core/studio_renderer.hpp"
#include "stream_core/realtime_service.hpp"
#include "sync_core/clock_probe.hpp"
#include "sync_core/control_channel.hpp"
#include "sync_core/playback_records.hpp"
#include "sync_core/startup_channel.hpp"

namespace stream_core {

using sync_core::ControlReceiver;
using sync_core::ControlSender;
using sync_core::OutputConfig;
using sync_core::OutputDescription;
using sync_core::PitchCell;
using sync_core::PlaybackError;
using sync_core::PlaybackShared;
using sync_core::RendezvousReceiver;
using sync_core::RendezvousSender;
using sync_core::StartupMessage;
using sync_core::StreamErrorSlot;
using sync_core::StreamStartError;
using sync_core::TransportSettings;

// One entry of a player's track list: a shared source, prepared at the
// device rate by the worker, or a track prepared already, which passes
// through unchanged.
// The output rates a player is built for: the renderer's strips and
// filters are defined from 8 kHz to 384 kHz, and a rate outside that would
// only come from a broken device (a track resampled to 4 GHz would need
// more memory than any machine has). Other rates are refused before any
// track is prepared.
inline constexpr std::uint32_t lowest_output_rate = 8000;
inline constexpr std::uint32_t highest_output_rate = 384000;

using PlaybackTrackItem = std::variant<playback_core::PlaybackSource, playback_core::PlayerTrack>;
using PlaybackTrackList = std::vector<PlaybackTrackItem>;

// What hand_over_renderer leaves for start_playback.
struct StartupContent {
    playback_core::RendererControl control;
    std::optional<PlaybackError> status;  // the construction status: none, or the first error
    std::shared_ptr<PlaybackShared> shared;
    std::uint64_t material_frames = 0;  // the longest prepared track; 0 when none holds a sample
    std::shared_ptr<PitchCell> pitch;
};

struct StartupSlot {
    std::mutex mutex;
    std::optional<StartupContent> content;
};

using StartupSender = RendezvousSender<StartupMessage>;
using StartupReceiver = RendezvousReceiver<StartupMessage>;

// The platform services a worker uses: the device layer's host (opened on
// the worker) and the real-time service. ALSA and RealtimeKit by default;
// tests pass the fake layer.
struct PlaybackPlatform {
    std::function<std::unique_ptr<output_core::OutputHost>()> open_host;
    std::function<std::unique_ptr<RealtimeService>()> realtime;
};
[[nodiscard]] PlaybackPlatform default_playback_platform();

// Given the output's sample rate, may change the first transport record,
// the start frame (which counts in output frames) and the pitch shift the
// first periods are rendered with (which goes with the record's rate).
using OutputRateHook = std::function<void(std::uint32_t rate, TransportSettings& initial, std::uint64_t& start_frame,
                                          PitchCell& pitch)>;

struct OutputWorkerInputs {
    OutputConfig config;
    PlaybackTrackList tracks;
    TransportSettings initial;
    std::shared_ptr<StartupSlot> slot;
    std::uint64_t start_frame = 0;
    StartupSender startup;
    ControlReceiver control;
    std::shared_ptr<StreamErrorSlot> errors;
    PlaybackPlatform platform;
    // Once the output's rate is known and before the renderer is built:
    // settles the first record, the start frame and the pitch shift at that
    // rate.
    OutputRateHook at_output_rate;
};

// The thread entry: names the thread "audio-core output worker" and runs
// run_output_worker. Nothing leaves it: an exception ends the worker without
// a final message (start_playback then sees the channel close).
void output_worker_main(OutputWorkerInputs inputs) noexcept;
void run_output_worker(OutputWorkerInputs& inputs);

// Sends a report; false when nobody receives it any more.
bool report_startup(StartupSender& sender, StartupMessage message);

// Sends Building, prepares the tracks and builds the renderer (a
// construction error is kept as the status and forces the transport to
// stopped), fills the slot, sends Built. "output startup is no longer being
// awaited" when a report finds nobody.
[[nodiscard]] std::expected<output_core::CallbackContext, StreamStartError> hand_over_renderer(
    StartupSender& sender, OutputWorkerInputs& inputs, const OutputDescription& description);

// Each item in order at the device rate (a rate outside lowest_output_rate
// .. highest_output_rate is refused first); the first error ends it.
[[nodiscard]] std::expected<std::vector<playback_core::PlayerTrack>, PlaybackError> prepare_player_tracks(
    PlaybackTrackList tracks, std::uint32_t sample_rate);

// The renderer with a pitch shifter per side at `sample_rate`, reading its
// shift from `pitch`; the worker adds the probe and the scratch buffers.
[[nodiscard]] output_core::CallbackContext build_callback_context(playback_core::StudioRenderer renderer,
                                                                  std::uint32_t sample_rate,
                                                                  std::shared_ptr<PitchCell> pitch);

// The handle's side of a worker: its control sender and thread.
class OutputWorker {
public:
    OutputWorker(ControlSender control, std::thread thread) : control_(std::move(control)), thread_(std::move(thread)) {}
    OutputWorker(OutputWorker&& other) noexcept
        : control_(std::exchange(other.control_, std::nullopt)), thread_(std::move(other.thread_)) {}
    OutputWorker& operator=(OutputWorker&& other) noexcept {
        if (this != &other) {
            shutdown();
            control_ = std::exchange(other.control_, std::nullopt);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~OutputWorker() { shutdown(); }

    // Sends the stop message (ignored by a worker that has ended) and joins
    // the thread. Idempotent.
    void shutdown();
    // Leaves the thread to end on its own.
    void detach();

private:
    std::optional<ControlSender> control_;
    std::thread thread_;
};

}  // namespace stream_core

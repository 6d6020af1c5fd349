/*
 * Runs the output thread of a playback from opening the host to closing the stream.
 * run_output_worker chooses an output, has hand_over_renderer build the renderer at that output's
 * rate, starts the stream and then blocks in supervision. Progress goes out through the start-up
 * sender, and the built parts go into a shared slot that is filled before StartupBuilt is sent. A
 * report that cannot be delivered means the start was given up, and the worker then unwinds on its
 * own. OutputWorker is the owner's side: it ends the thread by a stop and a join, or lets it go.
 */
#include "stream_core/output_worker.hpp"

#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "output_core/alsa_host.hpp"
#include "output_core/device_choice.hpp"
#include "pcm_core/thread_name.hpp"
#include "stream_core/stream_supervision.hpp"

namespace stream_core {

using pcm_core::set_current_thread_name;
using sync_core::device_error;
using sync_core::StartupBuilding;
using sync_core::StartupBuilt;
using sync_core::StartupFailed;
using sync_core::StartupReady;
using sync_core::stream_error;
using sync_core::u128;

namespace {

constexpr std::string_view abandoned_startup_text = "output startup is no longer being awaited";

// The bytes a list of `count` items of the worker's largest kind would take.
constexpr std::uint64_t track_item_bytes = 80;

}  // namespace

PlaybackPlatform default_playback_platform() {
    return {[] { return output_core::make_alsa_host(); }, [] { return make_realtimekit_service(); }};
}

bool report_startup(StartupSender& sender, StartupMessage message) { return sender.send(std::move(message)); }

// Keeps the order of the list. A ready PlayerTrack is moved over as it is, while a source goes
// through prepare_shared_track at the output's rate. The first source that fails ends the call,
// and the tracks prepared before it are dropped.
std::expected<std::vector<playback_core::PlayerTrack>, PlaybackError> prepare_player_tracks(
    PlaybackTrackList tracks, std::uint32_t sample_rate) {
    // Both bounds are themselves allowed. The test comes before any allocation, so a rate such as
    // 7999 Hz is refused before a source is resampled to it.
    if (sample_rate < lowest_output_rate || sample_rate > highest_output_rate) {
        return std::unexpected(PlaybackError{PlaybackError::InvalidInput{
            fmt::format("the output runs at {} Hz; playback needs {} to {} Hz", sample_rate, lowest_output_rate,
                        highest_output_rate)}});
    }
    std::vector<playback_core::PlayerTrack> prepared;
    const std::uint64_t count = tracks.size();
    // Dividing the limit keeps the test itself from wrapping, which count * track_item_bytes could
    // do in 64 bits. The error text gets its product in 128 bits for the same reason.
    if (count > std::numeric_limits<std::uint64_t>::max() / track_item_bytes) {
        return std::unexpected(PlaybackError{PlaybackError::AllocationFailed{
            "playback track list", static_cast<u128>(count) * track_item_bytes}});
    }
    try {
        // With the whole list reserved here, the push_back calls below do not reallocate, so a
        // lack of memory for the list shows up at this one place as an error value.
        prepared.reserve(tracks.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(PlaybackError{PlaybackError::AllocationFailed{
            "playback track list", static_cast<u128>(count) * sizeof(playback_core::PlayerTrack)}});
    }
    for (PlaybackTrackItem& item : tracks) {
        if (auto* ready = std::get_if<playback_core::PlayerTrack>(&item)) {
            prepared.push_back(std::move(*ready));
            continue;
        }
        auto track = playback_core::prepare_shared_track(std::get<playback_core::PlaybackSource>(item), sample_rate);
        if (!track) {
            return std::unexpected(std::move(track.error()));
        }
        prepared.push_back(std::move(*track));
    }
    return prepared;
}

output_core::CallbackContext build_callback_context(playback_core::StudioRenderer renderer, std::uint32_t sample_rate,
                                                    std::shared_ptr<PitchCell> pitch) {
    return output_core::make_callback_context(std::move(renderer), sample_rate, 1, 0, std::move(pitch), std::nullopt);
}

// The work lies between StartupBuilding and StartupBuilt because the waiting side sets no time
// limit between the two. A track error does not fail this function: it travels in the slot as
// status, and only an undelivered report returns an error.
std::expected<output_core::CallbackContext, StreamStartError> hand_over_renderer(
    StartupSender& sender, OutputWorkerInputs& inputs, const OutputDescription& description) {
    if (!report_startup(sender, StartupBuilding{})) {
        return std::unexpected(stream_error(std::string(abandoned_startup_text)));
    }
    std::optional<PlaybackError> status;
    std::vector<playback_core::PlayerTrack> tracks;
    if (auto prepared = prepare_player_tracks(std::move(inputs.tracks), description.sample_rate)) {
        tracks = std::move(*prepared);
    } else {
        status = std::move(prepared.error());
    }
    auto pitch = std::make_shared<PitchCell>();
    // The hook may change the record, the start frame and the pitch in place. It therefore runs
    // once the output rate is known and before build_renderer reads them.
    if (inputs.at_output_rate) {
        inputs.at_output_rate(description.sample_rate, inputs.initial, inputs.start_frame, *pitch);
    }
    // After a failed preparation `tracks` is still empty, so a renderer without tracks is built.
    playback_core::BuiltRenderer built =
        playback_core::build_renderer(description.sample_rate, std::move(tracks), inputs.initial, inputs.start_frame);
    if (status) {
        // The stream may still start: it renders silence until start_playback
        // stops the worker.
        TransportSettings stopped = inputs.initial;
        stopped.playing = 0;
        playback_core::apply_transport_record(built.renderer, stopped);
    }
    output_core::CallbackContext context =
        build_callback_context(std::move(built.renderer), description.sample_rate, std::move(pitch));
    {
        const std::lock_guard lock(inputs.slot->mutex);
        // Stored before StartupBuilt goes out, so whoever has received that report or a later one
        // finds the content. The renderer's values are read from the context because
        // built.renderer has been moved from by now.
        inputs.slot->content = StartupContent{std::move(built.control), std::move(status), context.renderer.shared,
                                              context.renderer.longest_frames, context.pitch};
    }
    if (!report_startup(sender, StartupBuilt{})) {
        return std::unexpected(stream_error(std::string(abandoned_startup_text)));
    }
    return context;
}

void run_output_worker(OutputWorkerInputs& inputs) {
    StartupSender& sender = inputs.startup;
    // The result of the send is dropped: if the receiver has gone, there is nobody left to tell.
    auto fail = [&](StreamStartError error) { (void)report_startup(sender, StartupFailed{std::move(error)}); };

    std::unique_ptr<output_core::OutputHost> host = inputs.platform.open_host();
    if (!host) {
        return fail(device_error("no audio host available"));
    }
    auto choice = output_core::choose_output(*host, inputs.config);
    if (!choice) {
        return fail(std::move(choice.error()));
    }
    const OutputDescription description = choice->description;
    auto context = hand_over_renderer(sender, inputs, description);
    if (!context) {
        return fail(std::move(context.error()));
    }

    std::unique_ptr<RealtimeService> service = inputs.platform.realtime();
    RealtimeStart realtime = new_realtime_plan(inputs.config.realtime, description, *service);
    context->probe = std::move(realtime.probe);
    // The buffers and sizes are set before the context moves into the cell, since the callback may
    // run as soon as the stream plays.
    context->left.assign(description.buffer_frames, 0.0f);
    context->right.assign(description.buffer_frames, 0.0f);
    context->channels = std::max<std::uint64_t>(description.channels, 1);
    context->capacity = description.buffer_frames;
    auto cell = std::make_shared<output_core::CallbackContextCell>(std::move(*context));

    const output_core::StreamConfig fixed{description.channels, description.sample_rate, description.buffer_frames};
    auto stream = output_core::build_output_stream(*choice->device, fixed, choice->config.format, cell, inputs.errors);
    if (!stream) {
        // The second attempt names no buffer size and leaves it to the output. It gets the same
        // cell, which is why the worker holds on to its own reference until one attempt has
        // succeeded.
        auto retry = output_core::build_output_stream(*choice->device, {fixed.channels, fixed.sample_rate, std::nullopt},
                                                      choice->config.format, cell, inputs.errors);
        if (!retry) {
            return fail(stream_error(fmt::format("output stream failed with fixed buffer ({}); default buffer also failed: {}",
                                                 to_string(stream.error()), to_string(retry.error()))));
        }
        stream = std::move(retry);
    }
    cell.reset();  // the stream owns the context from here on
    if (auto played = (*stream)->play(); !played) {
        (*stream)->close();
        return fail(stream_error("could not start the output stream: " + played.error().text));
    }
    // An undelivered StartupReady means that no handle will exist to stop this stream, so the
    // worker closes it here and skips supervision.
    if (!report_startup(sender, StartupReady{description})) {
        realtime.plan = {};
        (*stream)->close();
        return;
    }
    supervise_output_stream(inputs.control, realtime.plan, *inputs.errors, *service);
    (*stream)->close();
}

// Takes the inputs by value so that the channel ends die with this call however it ends. An
// exception leaving a thread's function would terminate the process, hence the catch-all.
void output_worker_main(OutputWorkerInputs inputs) noexcept {
    try {
        set_current_thread_name("audio-core output worker");
        run_output_worker(inputs);
    } catch (...) {
        // Ends without a final message; the start-up channel closes with the
        // inputs below, which start_playback reads as a worker that exited.
    }
}

// The stop has to come before the join, because the worker blocks in supervision until it arrives.
// A second call finds no control and no joinable thread and does nothing.
void OutputWorker::shutdown() {
    if (control_) {
        control_->send_stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    control_.reset();
}

// Lets the worker end by itself, without waiting for it. Dropping the control sender ends the
// control channel, which makes supervision return just as a stop message does.
void OutputWorker::detach() {
    if (thread_.joinable()) {
        thread_.detach();
    }
    control_.reset();
}

}  // namespace stream_core

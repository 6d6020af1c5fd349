/*
 * Starts a playback and gives the caller the handle that steers it. start_playback makes the
 * channels, spawns the output worker with one end of each and waits in recv_startup for the
 * outcome. On success it takes the built content out of the shared slot and moves it, with the
 * worker, into a PlaybackHandle. A failure reported after the spawn stops and joins the worker,
 * while a wait that ran out detaches it.
 */
#include "stream_core/playback_control.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

namespace stream_core {

using sync_core::make_control_channel;
using sync_core::make_rendezvous_channel;
using sync_core::ReceiveTimedOut;
using sync_core::SenderGone;
using sync_core::StartupBuilding;
using sync_core::StartupBuilt;
using sync_core::stream_error_text;

namespace {

// Both now() and the deadline count from the epoch of steady_clock, so a deadline computed from
// now() turns back into a time point without an offset.
class SteadyStartupClock final : public StartupClock {
public:
    std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    Received<StartupMessage> receive_until(StartupReceiver& receiver, std::chrono::nanoseconds deadline) override {
        return receiver.receive_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
    }
};

PlaybackError invalid_input(std::string message) { return {PlaybackError::InvalidInput{std::move(message)}}; }
PlaybackError playback_stream_error(std::string message) { return {PlaybackError::Stream{std::move(message)}}; }

}  // namespace

std::shared_ptr<StartupClock> steady_startup_clock() { return std::make_shared<SteadyStartupClock>(); }

// Spends the budget on the timed waits alone. StartupBuilding switches to a wait without limit,
// and StartupBuilt back to a timed one with what is left. Of 5 s, a wait of 3 s for Building
// leaves 2 s after Built, however long the build took.
StartupOutcome recv_startup(StartupReceiver& receiver, StartupClock& clock, std::chrono::nanoseconds budget) {
    std::chrono::nanoseconds remaining = std::max(budget, std::chrono::nanoseconds{0});
    bool timed = true;
    for (;;) {
        Received<StartupMessage> received;
        if (timed) {
            const std::chrono::nanoseconds started = clock.now();
            received = clock.receive_until(receiver, started + remaining);
            const std::chrono::nanoseconds took = clock.now() - started;
            // A wait may return a little after its deadline, and the lower bound keeps that from
            // leaving a negative rest.
            remaining = std::max(remaining - took, std::chrono::nanoseconds{0});
        } else {
            received = receiver.receive();
        }
        if (std::holds_alternative<ReceiveTimedOut>(received)) {
            return StartupExpired{};
        }
        if (std::holds_alternative<SenderGone>(received)) {
            return StartupClosed{};
        }
        StartupMessage& message = std::get<StartupMessage>(received);
        if (std::holds_alternative<StartupBuilding>(message)) {
            timed = false;
        } else if (std::holds_alternative<StartupBuilt>(message)) {
            timed = true;
        } else if (auto* ready = std::get_if<StartupReady>(&message)) {
            return std::move(*ready);
        } else {
            return std::move(std::get<StartupFailed>(message));
        }
    }
}

// The status and material_frames of the content are not kept, as start_playback has judged them
// before it hands out a handle.
PlaybackHandle::PlaybackHandle(OutputWorker worker, std::uint32_t sample_rate, std::shared_ptr<StreamErrorSlot> errors,
                               StartupContent content)
    : worker_(std::move(worker)),
      sample_rate_(sample_rate),
      errors_(std::move(errors)),
      control_(std::move(content.control)),
      shared_(std::move(content.shared)),
      pitch_(std::move(content.pitch)) {}

// Blocks until the stream of the replaced playback is closed, because release() joins its worker.
// Without the self test, assigning a handle to itself would end its own playback.
PlaybackHandle& PlaybackHandle::operator=(PlaybackHandle&& other) noexcept {
    if (this != &other) {
        release();
        worker_ = std::move(other.worker_);
        sample_rate_ = other.sample_rate_;
        errors_ = std::move(other.errors_);
        control_ = std::move(other.control_);
        shared_ = std::move(other.shared_);
        pitch_ = std::move(other.pitch_);
    }
    return *this;
}

// The worker goes first: after the join the stream is closed, and the control and shared state are
// dropped only then. It can be called again, but post_transport needs control_ and must not follow
// it.
void PlaybackHandle::release() {
    worker_.shutdown();
    control_.reset();
    shared_.reset();
}

void PlaybackHandle::post_transport(TransportSettings record) {
    control_->transport.post_latest_state(std::move(record));
}

// A clock probe that is still pending has no text, so it reads as no error.
std::optional<std::string> PlaybackHandle::stream_error() const {
    if (const auto text = stream_error_text(errors_->load())) {
        return std::string(*text);
    }
    return std::nullopt;
}

std::expected<PlaybackHandle, PlaybackError> start_playback(OutputConfig config, PlaybackTrackList tracks,
                                                            TransportSettings initial, std::uint64_t start_frame,
                                                            PlaybackPlatform platform,
                                                            std::shared_ptr<StartupClock> clock,
                                                            OutputRateHook at_output_rate) {
    if (tracks.empty()) {
        return std::unexpected(invalid_input("playback needs at least one track"));
    }
    auto slot = std::make_shared<StartupSlot>();
    auto [startup_sender, startup_receiver] = make_rendezvous_channel<StartupMessage>();
    auto [control_sender, control_receiver] = make_control_channel();
    // config.realtime has to be read here, before config is moved into the inputs.
    auto errors = std::make_shared<StreamErrorSlot>(config.realtime);
    auto inputs = std::make_unique<OutputWorkerInputs>(OutputWorkerInputs{
        std::move(config), std::move(tracks), std::move(initial), slot, start_frame, std::move(startup_sender),
        std::move(control_receiver), errors, std::move(platform), std::move(at_output_rate)});

    std::thread thread;
    try {
        // If the thread cannot be made, the closure is destroyed with the inputs in it, and there
        // is no worker to stop.
        thread = std::thread([inputs = std::move(inputs)]() mutable { output_worker_main(std::move(*inputs)); });
    } catch (const std::system_error& error) {
        return std::unexpected(playback_stream_error("could not spawn output worker: " + error.code().message()));
    }
    OutputWorker worker(std::move(control_sender), std::move(thread));

    StartupOutcome outcome = recv_startup(startup_receiver, *clock, startup_budget);
    // A join could last as long as the worker is stuck, for example in opening the host, and would
    // defeat the time limit.
    if (std::holds_alternative<StartupExpired>(outcome)) {
        // The worker notices at its next report and ends on its own.
        worker.detach();
        return std::unexpected(PlaybackError{PlaybackError::StartTimedOut{
            static_cast<std::uint64_t>(startup_budget.count())}});
    }
    if (std::holds_alternative<StartupClosed>(outcome)) {
        worker.shutdown();
        return std::unexpected(playback_stream_error("output worker exited before the stream became ready"));
    }
    if (auto* failed = std::get_if<StartupFailed>(&outcome)) {
        worker.shutdown();
        return std::unexpected(to_playback_error(std::move(failed->error)));
    }
    const std::uint32_t sample_rate = std::get<StartupReady>(outcome).description.sample_rate;
    std::optional<StartupContent> content;
    {
        const std::lock_guard lock(slot->mutex);
        // The exchange empties the slot, so the content has one owner from here on.
        content = std::exchange(slot->content, std::nullopt);
    }
    if (!content) {
        worker.shutdown();
        return std::unexpected(playback_stream_error("playback renderer factory never reported back"));
    }
    // The stream did start, but it has rendered silence since the track error. It is stopped and
    // joined before the error goes back.
    if (content->status) {
        worker.shutdown();
        return std::unexpected(std::move(*content->status));
    }
    // This is the length of the longest track as built, so zero means that no track holds a frame.
    if (content->material_frames == 0) {
        worker.shutdown();
        return std::unexpected(invalid_input("the playback tracks contained no playable samples"));
    }
    if (!content->pitch) {
        PlaybackHandle assembled(std::move(worker), sample_rate, std::move(errors), std::move(*content));
        return std::unexpected(playback_stream_error("pitch-shift control never reported back"));
    }
    return PlaybackHandle(std::move(worker), sample_rate, std::move(errors), std::move(*content));
}

void set_pitch_shift(PitchCell& cell, float request_semitones, double rate) {
    float correction = 0.0f;
    if (std::isfinite(rate)) {
        // Clamping before the logarithm keeps it finite for zero and negative rates. A rate of 4.0
        // is corrected as 2.0, and one of 0.1 as 0.25.
        const double clamped = std::clamp(rate, 0.25, 2.0);
        correction = 12.0f * std::log2(static_cast<float>(clamped));
    }
    const float request = std::isfinite(request_semitones) ? request_semitones : 0.0f;
    cell.store(std::clamp(request - correction, -24.0f, 24.0f));
}

}  // namespace stream_core

/*
 * Turns rendered tracks and mixer settings into what the output plays, and takes a player down
 * without making the caller wait for its teardown. Mixer settings become one transport record,
 * posted to the output, and a change between playing and stopped also wakes whoever waits on the
 * wake channel. That channel is a flag pair under a mutex, shared by its sender and receiver.
 * Retiring a player stops it first, then destroys it on a detached thread while a ReleasingHolder
 * tells waiting renders that memory is on its way back.
 */
#include "lorvane_engine/infra/sound/session_player.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "sync_core/transport_settings.hpp"

namespace lorvane_engine {

namespace {

constexpr double slowest_rate = 0.5;
constexpr double fastest_rate = 1.5;

}  // namespace

// Wakes are not counted: three calls before the receiver looks leave one pending flag and so end
// one wait.
void WakeSender::try_wake() {
    const std::lock_guard lock(state_->mutex);
    state_->pending = true;
    state_->changed.notify_all();
}

void WakeSender::close() {
    if (state_) {
        const std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->changed.notify_all();
    }
}

// A pending wake is tested before the sender's end, so one sent just before close() is still
// returned as Woken, and the next wait returns Closed. Taking the wake clears it under the same
// lock.
WakeResult WakeReceiver::wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->pending || !state_->sender_alive; })) {
        return WakeResult::TimedOut;
    }
    if (state_->pending) {
        state_->pending = false;
        return WakeResult::Woken;
    }
    return WakeResult::Closed;
}

WakeResult WakeReceiver::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->pending || !state_->sender_alive; });
    if (state_->pending) {
        state_->pending = false;
        return WakeResult::Woken;
    }
    return WakeResult::Closed;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
    auto state = std::make_shared<WakeState>();
    return {WakeSender(state), WakeReceiver(state)};
}

std::string_view playback_track_label(TrackKind kind) {
    switch (kind) {
        case TrackKind::Original: return "Original";
        case TrackKind::Keyboard: return "Isolated";
        case TrackKind::Backing: return "Backing";
        case TrackKind::Score: return "Keys";
        case TrackKind::Click: return "Click";
    }
    return "Original";
}

stream_core::PlaybackTrackList playback_sources(std::span<const TrackBuffer> tracks) {
    stream_core::PlaybackTrackList sources;
    sources.reserve(tracks.size());
    for (const TrackBuffer& track : tracks) {
        sources.push_back(playback_core::PlaybackSource{std::string(playback_track_label(track.kind)),
                                                        track.track.playback_source(), track.progress,
                                                        track.track.zeroed_samples(), track.shaping});
    }
    return sources;
}

sync_core::TransportSettings transport_for_mix(const MixerSettings& settings, std::span<const TrackKind> kinds,
                                               std::uint32_t output_rate) {
    sync_core::TransportSettings record;
    if (settings.loop) {
        record.loop = sync_core::transport_loop(sync_core::seconds_to_frame(settings.loop->first, output_rate),
                                                sync_core::seconds_to_frame(settings.loop->second, output_rate));
    }
    record.end_behaviour = sync_core::EndBehaviour::rewind();
    // Gains carry no track kind, only their position, so `kinds` must be in the order of the
    // tracks handed to the output.
    record.channel_gains.reserve(kinds.size());
    for (const TrackKind kind : kinds) {
        record.channel_gains.push_back(settings.effective_gain(kind));
    }
    // std::clamp keeps a NaN rate, which the renderer makes safe.
    record.rate = std::clamp(settings.rate, slowest_rate, fastest_rate);
    record.master_gain = settings.master_gain;
    record.ramp_seconds = sync_core::application_ramp_seconds;
    record.playing = settings.playing ? 1 : 0;
    return record;
}

void SessionPlayer::apply_settings(const MixerSettings& settings) {
    sync_core::TransportSettings record = transport_for_mix(settings, track_kinds, output->sample_rate());
    // Takes the clamped rate, so that a setting of 2.0 gives 1.5 here as in the transport; it must
    // come before the record is moved away below.
    stream_core::set_pitch_shift(*pitch, 0.0f, record.rate);
    output->post_transport(std::move(record));
    // The exchange returns the former state, so settings that leave `playing` as it was send no
    // wake.
    if (playing->exchange(settings.playing, std::memory_order_seq_cst) != settings.playing) {
        wake.try_wake();
    }
}

void SessionPlayer::seek(double seconds) {
    output->request_seek(sync_core::seconds_to_frame(seconds, output->sample_rate()));
}

PlayerPosition SessionPlayer::position() const {
    const sync_core::PlaybackSnapshot snapshot = output->snapshot();
    // A rate of 0 would divide by zero and reads as the start; otherwise 96000 frames at 48000
    // give 2.0 seconds.
    const double seconds = snapshot.sample_rate == 0 ? 0.0
                                                     : static_cast<double>(snapshot.position_frames) /
                                                           static_cast<double>(snapshot.sample_rate);
    return {seconds, snapshot.playing, snapshot.ended, snapshot.holding};
}

void retire_player(SessionPlayer player) {
    MixerSettings stopped = MixerSettings::defaults();
    stopped.playing = false;
    player.apply_settings(stopped);
    auto owned = std::make_unique<SessionPlayer>(std::move(player));
    // Until its output has stopped the player still holds its tracks: a
    // render about to allocate may wait for it (render_memory).
    auto going = std::make_shared<ReleasingHolder>();
    // Counted before the thread starts, so that a render asking for room meanwhile already finds a
    // holder to wait for.
    going->let_go();
    try {
        if (const std::optional<std::errc> injected =
                std::exchange(detail::injected_thread_start_failure, std::nullopt)) {
            throw std::system_error(std::make_error_code(*injected));
        }
        std::thread([retired = std::move(owned), going]() mutable {
            set_current_thread_name("lorvi-player-retire");
            // The player goes before the holder: the other way round, waiting renders could be let
            // through while its tracks still take up memory.
            retired.reset();
            going.reset();
        }).detach();
    } catch (const std::system_error&) {
        owned.reset();  // the spawn error is discarded; the player goes here
    }
}

}  // namespace lorvane_engine

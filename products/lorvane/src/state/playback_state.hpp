// PlaybackState: the transport and mix of the open session and the outputs
// that play it. The score is rendered offline by the engine's render job, a
// player is built over the rendered tracks on a worker thread, a one-note
// audition plays beside it, and every running output has an observer thread
// that asks the window for a frame only while something moves. Replaced
// players are retired off the UI thread.
//
// Threads: everything here runs on the UI thread except
// build_session_player (worker threads) and transport_observer_loop (one
// observer thread per player). The observer shares only the player's
// playing flag and a weak reference to its output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvane_engine/infra/sound/mixer_settings.hpp"
#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/infra/sound/session_player.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "lorvane_engine/service/jobs/render_job.hpp"
#include "state/playback_port.hpp"
#include "stream_core/output_worker.hpp"

namespace lorvane {

// Asks the window for a new frame; any thread may call it.
using RepaintRequest = std::function<void()>;
// A monotonic clock reading; tests drive their own.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;

// What players are built with: the device layer (ALSA in the program, a
// fake in tests), the repaint request and the clock of the seek window.
struct PlayerEnvironment {
    std::function<stream_core::PlaybackPlatform()> platform;
    RepaintRequest repaint;
    MonotonicNow now;
};

// ALSA and RealtimeKit, the steady clock, no repaint.
PlayerEnvironment default_player_environment(RepaintRequest repaint);

// Within this time after a seek the output's reported position is ignored.
inline constexpr std::chrono::nanoseconds seek_settle_window{85'000'000};

// A player over `tracks` that starts at `start_seconds` with `mix` applied,
// with its observer running; the playback engine's or the thread's error
// text. With `at_once`, when the flag still holds once the output's rate is
// known, the output starts playing `mix` from `start_seconds` with its first
// period (the device's first buffer is the score, not silence); else it
// starts as `mix` says. Blocks while the output starts (worker threads only).
[[nodiscard]] std::expected<lorvane_engine::SessionPlayer, std::string> build_session_player(
    std::span<const lorvane_engine::TrackBuffer> tracks, const lorvane_engine::MixerSettings& mix,
    const PlayerEnvironment& environment, double start_seconds,
    std::shared_ptr<const std::atomic<bool>> at_once = nullptr);

// The rate a player over `tracks` asks the device for: the render's 44,100
// Hz when a track is still rendering at it (such a track can only be read
// at its own rate) or when most of the tracks' frames are at it, so that
// the device plays them as they are; else none (the device's own rate, and
// the tracks are resampled once).
[[nodiscard]] std::optional<std::uint32_t> playback_rate_request(std::span<const lorvane_engine::TrackBuffer> tracks);

// Whether every track still rendering holds its final samples from the
// start to `seconds` plus the renderer's resume margin (or to its end).
[[nodiscard]] bool render_reached(std::span<const lorvane_engine::TrackBuffer> tracks, double seconds);
// How far the tracks still rendering have come towards those frames: the
// least share of them that holds its final samples, 1 when every track
// holds them all (or none is rendering).
[[nodiscard]] double render_share_reached(std::span<const lorvane_engine::TrackBuffer> tracks, double seconds);

struct AudioObserver {
    lorvane_engine::WakeSender wake;
    std::shared_ptr<std::atomic<bool>> playing;
};

// Starts the detached "lorvane-audio-observer" thread of one output.
[[nodiscard]] std::expected<AudioObserver, std::string> spawn_audio_observer(
    const std::shared_ptr<stream_core::PlaybackHandle>& output, RepaintRequest repaint);

// The observer's body: waits for a wake (at most 20 ms while playing),
// clears the playing flag when the output reaches its end or fails, and
// requests a repaint when the position or a status changed, and every
// 250 ms while the output holds for the render (whose progress the status
// shows). Ends when the wake channel closes or the output is gone.
void transport_observer_loop(lorvane_engine::WakeReceiver receiver, std::shared_ptr<std::atomic<bool>> playing,
                             std::weak_ptr<stream_core::PlaybackHandle> output, RepaintRequest repaint);

using PlayerOutcome = std::expected<lorvane_engine::SessionPlayer, std::string>;

// The application's own jobs (stage Preparing): a player over the tracks
// with `mix` at `start_seconds`, not playing unless `at_once` is given and
// still true once the output's rate is known (build_session_player), and a
// one-note audition's player. The build's worker drops `holder` (when given)
// after the tracks and the player it built, so that a build given up counts
// as a holder going away (render_memory) until it lets go of them.
lorvane_engine::JobHandle<PlayerOutcome> spawn_player_build_job(
    std::vector<lorvane_engine::TrackBuffer> tracks, PlayerEnvironment environment, lorvane_engine::MixerSettings mix,
    double start_seconds, std::shared_ptr<const std::atomic<bool>> at_once = nullptr,
    std::shared_ptr<lorvane_engine::ReleasingHolder> holder = nullptr);
lorvane_engine::JobHandle<PlayerOutcome> spawn_audition_job(std::uint8_t pitch, std::uint8_t velocity,
                                                            std::uint8_t instrument, PlayerEnvironment environment);

class PlaybackState final : public PlaybackPort {
public:
    explicit PlaybackState(PlayerEnvironment environment);
    PlaybackState(const PlaybackState&) = delete;
    PlaybackState& operator=(const PlaybackState&) = delete;
    ~PlaybackState() override;

    // PlaybackPort.
    std::optional<std::string> poll() override { return poll_playback(); }
    void reset(const lorvane_engine::Session& session, std::uint8_t instrument) override;
    void rerender(const lorvane_engine::Session& session, std::uint8_t instrument) override;
    void transport(const UiAction& action, const lorvane_engine::Session& session) override {
        transport_command(action, session);
    }
    void audition(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument) override {
        start_audition(pitch, velocity, instrument);
    }
    void stop() override;
    void apply_preset_plain(std::uint8_t preset) override;
    bool playing() const override { return mix_.playing; }
    bool preparing() const override;
    std::optional<float> preparing_share() const override;
    double playhead() const override { return playhead_; }
    double loop_start() const override { return loop_start_; }
    double loop_end() const override { return loop_end_; }
    const lorvane_engine::MixerSettings& mix() const override { return mix_; }
    bool loop_on() const override { return mix_.loop.has_value(); }
    // The render in flight's list while it runs (its score's waveform is
    // flat until it is done), else the finished one.
    std::span<const lorvane_engine::TrackBuffer> rendered_tracks() const override {
        const std::vector<lorvane_engine::TrackBuffer>* tracks = current_tracks();
        return tracks ? std::span<const lorvane_engine::TrackBuffer>(*tracks)
                      : std::span<const lorvane_engine::TrackBuffer>{};
    }

    // The frame's poll: the audition, the render, the build and the main
    // player, in that order; the first error text ends it.
    std::optional<std::string> poll_playback();
    void start_score_render(const lorvane_engine::Session& session, std::uint8_t instrument);
    void start_player_build(std::vector<lorvane_engine::TrackBuffer> tracks);
    void start_audition(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument);
    void transport_command(const UiAction& action, const lorvane_engine::Session& session);
    void seek_playhead(double seconds, double end);

    bool has_main_player() const { return main_player_.has_value(); }
    bool has_audition_player() const { return audition_player_.has_value(); }
    const lorvane_engine::SessionPlayer* main_player() const { return main_player_ ? &*main_player_ : nullptr; }
    bool render_pending() const { return render_job_.has_value() || held_render_.has_value(); }
    // A render given up whose worker has not ended yet.
    bool render_retiring() const { return retiring_render_.has_value(); }
    // What the next score render starts from: the last one's samples before
    // their level and its checkpoints.
    std::shared_ptr<const lorvane_engine::ScoreResumeState> score_resume_state() const {
        return track_cache_->resume_state();
    }
    // Until `window_shown`, a score render asked for waits, so that a
    // project opened with the window does not take the processor from the
    // window's first frame; `window_shown` starts it. Without this call a
    // render starts when asked for.
    void hold_renders_until_shown() { renders_held_ = true; }
    void window_shown();
    // The list a player is built over now: the streamed one of the render
    // in flight, else the finished one.
    const std::vector<lorvane_engine::TrackBuffer>* current_tracks() const;
    bool build_pending() const { return build_job_.has_value(); }
    bool audition_pending() const { return audition_job_.has_value(); }

private:
    void post_mix();
    void retire_main();
    void retire_audition();
    void play(const lorvane_engine::Session& session);
    // Clears build_at_once_ once the build's start no longer holds (not
    // playing, or the playhead moved).
    void settle_build_start();
    // Cancels the build in flight and its start.
    void drop_build();
    void apply_range(double start, double end, double project_end, bool turn_on);

    // What a score render starts from.
    struct RenderInputs {
        lorvane_engine::ProjectSnapshot project;
        lorvane_engine::TrackSet tracks;
        lorvane_engine::PianoPatch patch;
    };
    void begin_render(RenderInputs inputs);
    // Cancels the render in flight and keeps it as the retiring render
    // until its worker ends; none is retiring while a render is in flight.
    void give_up_render();
    // Starts the held render once renders may start and none is retiring.
    void start_held_render();

    PlayerEnvironment environment_;
    bool renders_held_ = false;
    std::optional<RenderInputs> held_render_;
    lorvane_engine::MixerSettings mix_ = lorvane_engine::MixerSettings::defaults();
    std::optional<lorvane_engine::StreamedRenderJob> render_job_;
    // A render given up for a newer one, until its worker has ended: the
    // newer one waits (held) until then, so that a burst of edits never has
    // more than one render worker and its buffers alive beside the tracks a
    // player plays.
    std::optional<lorvane_engine::StreamedRenderJob> retiring_render_;
    std::shared_ptr<lorvane_engine::PlaybackTrackCache> track_cache_ =
        std::make_shared<lorvane_engine::PlaybackTrackCache>();
    // The list the render in flight handed out before its score was done.
    std::optional<std::vector<lorvane_engine::TrackBuffer>> streamed_;
    // The main player (or its absence) is over tracks older than the
    // current render's.
    bool player_stale_ = false;
    // The main player (or its build) plays the streamed list of a render
    // that has finished since: the streamed samples at their estimated
    // level, which it keeps while it plays; once it stops it goes, and the
    // streamed samples with it.
    bool streamed_player_ = false;
    std::optional<lorvane_engine::JobHandle<PlayerOutcome>> build_job_;
    // Shared with the build in flight's worker: let go when the build is
    // dropped, so that the next render waits for it where it must.
    std::shared_ptr<lorvane_engine::ReleasingHolder> build_holder_;
    // A build in flight for Play with no player sounding: its player plays
    // from `build_plays_from_` with its first period, unless the flag was
    // cleared before the output worker settled its start (Pause, Stop, a
    // seek, another render, a failed render). A player whose flag still
    // holds when it comes is not sought again (a seek resets the strips);
    // one whose flag was cleared is sought to the playhead.
    std::shared_ptr<std::atomic<bool>> build_at_once_;
    std::optional<double> build_plays_from_;
    std::optional<lorvane_engine::SessionPlayer> main_player_;
    // The tracks the build in flight and the main player are over (shared
    // with them, no copy of a sample).
    std::vector<lorvane_engine::TrackBuffer> build_tracks_;
    std::vector<lorvane_engine::TrackBuffer> main_tracks_;
    std::optional<lorvane_engine::SessionPlayer> audition_player_;
    std::optional<lorvane_engine::JobHandle<PlayerOutcome>> audition_job_;
    std::optional<std::vector<lorvane_engine::TrackBuffer>> rendered_;
    std::optional<std::chrono::nanoseconds> seek_time_;
    double playhead_ = 0.0;
    double loop_start_ = 0.0;
    double loop_end_ = 1.0;
};

}  // namespace lorvane

/*
 * Renders the score and builds audio players on background jobs, and keeps the mix, playhead and
 * loop region for the UI thread. Commands change that state and post it to the live player;
 * `poll_playback` collects what the jobs have finished. A render yields a track list, the list
 * yields a player build, and the built player takes over from the old one. Replaced players are
 * retired and replaced jobs cancelled or abandoned, so that a command need not wait for a worker.
 * One render may run, one may be retiring and one may be held back at a time.
 */
#include "state/playback_state.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "lorvane_engine/service/jobs/render_job.hpp"
#include "pcm_core/thread_name.hpp"
#include "playback_core/studio_renderer.hpp"
#include "state/engine_services.hpp"
#include "stream_core/playback_control.hpp"

namespace lorvane {

namespace le = lorvane_engine;

namespace {

// Drops a player job. A player it has already built is retired, as every
// player is: destroyed here it would wait for its output worker on the UI
// thread.
void drop_player_job(std::optional<le::JobHandle<PlayerOutcome>>& job) {
    if (!job) {
        return;
    }
    // The outer optional says whether a result was already there, the inner one whether it is a
    // player or an error text; a text needs no retiring.
    if (std::optional<PlayerOutcome> arrived = job->abandon(); arrived && *arrived) {
        le::retire_player(std::move(**arrived));
    }
    job.reset();
}

// While playing the observer looks at the output at least this often; while paused it sleeps until
// it is woken.
constexpr std::chrono::milliseconds observer_playing_wait{20};
constexpr std::chrono::milliseconds observer_holding_repaint{250};
// The length that moving one loop edge past the other leaves between them.
constexpr double loop_edge_seconds = 0.075;
// `apply_range` refuses a shorter range, and ToggleLoop ignores a project that is no longer than
// this.
constexpr double shortest_loop_seconds = 0.01;

// Into 0..end; NaN becomes the end.
double clamp_to_project(double seconds, double end) {
    // Tested first because clamp has no ordering for NaN and would hand it back.
    if (std::isnan(seconds)) {
        return end;
    }
    // A negative end counts as 0, since clamp needs an upper bound that is not below the lower
    // one.
    return std::clamp(seconds, 0.0, std::max(end, 0.0));
}

// Decides the preset that `reset` starts with: one such track is enough for the original mix, none
// means score only.
bool has_audio_tracks(const le::Session& session) {
    const le::AudioTracks& tracks = session.tracks();
    return tracks.get(le::TrackKind::Original) || tracks.get(le::TrackKind::Keyboard) ||
           tracks.get(le::TrackKind::Backing);
}

// Whether one of `tracks` is over the buffer of `track`.
bool holds_buffer(std::span<const le::TrackBuffer> tracks, const le::TrackBuffer& track) {
    return std::any_of(tracks.begin(), tracks.end(), [&](const le::TrackBuffer& held) {
        return held.track.playback_source() == track.track.playback_source();
    });
}

bool has_both_stems(const le::Session& session) {
    const le::AudioTracks& tracks = session.tracks();
    return tracks.get(le::TrackKind::Keyboard) && tracks.get(le::TrackKind::Backing);
}

template <typename Outcome>
void attach_repaint_request(le::JobHandle<Outcome>& handle, const RepaintRequest& repaint) {
    if (repaint) {
        handle.progress().set_repaint(repaint);
    }
}

}  // namespace

// Picks the rate that spares the larger share of frames from resampling. With 3,000,000 frames at
// the render rate and 2,000,000 at others the render rate is asked for; the other way round
// nothing is, and the device keeps its own rate. A tie goes to the render rate, and one track
// still rendering at it settles the matter whatever the counts are.
std::optional<std::uint32_t> playback_rate_request(std::span<const le::TrackBuffer> tracks) {
    const auto render_rate = static_cast<std::uint32_t>(le::render_sample_rate);
    std::uint64_t at_render_rate = 0;
    std::uint64_t elsewhere = 0;
    for (const le::TrackBuffer& track : tracks) {
        if (track.track.sample_rate() != render_rate) {
            elsewhere += track.track.frames();
        } else if (track.progress) {
            // A track still rendering can only be read at its own rate.
            return render_rate;
        } else {
            at_render_rate += track.track.frames();
        }
    }
    // The zero test covers an empty list, where comparing 0 with 0 would ask for the render rate.
    if (at_render_rate == 0 || at_render_rate < elsewhere) {
        return std::nullopt;
    }
    return render_rate;
}

namespace {

// Each track still rendering: its frames holding their final samples and
// the frames it needs for `seconds` plus the resume margin.
template <typename Visit>
void visit_rendering(std::span<const le::TrackBuffer> tracks, double seconds, Visit&& visit) {
    for (const le::TrackBuffer& track : tracks) {
        // A finished track holds nothing back. When no track is visited the callers keep their
        // starting values, reached and a share of 1.
        if (!track.progress) {
            continue;
        }
        const std::uint64_t frames = track.track.frames();
        const double rate = static_cast<double>(track.track.sample_rate());
        const double wanted = (std::max(seconds, 0.0) + playback_core::resume_ahead_seconds) * rate;
        // Compared as doubles before the cast, so that a place near or past the end asks for the
        // whole track and no more: 50,000.0 wanted of 48,000 frames needs 48,000.
        const std::uint64_t needed =
            wanted >= static_cast<double>(frames) ? frames : static_cast<std::uint64_t>(wanted);
        visit(track.progress->ready(frames), needed);
    }
}

}  // namespace

// True when each track still rendering is ready up to its needed frame, and so for an empty or
// finished list too.
bool render_reached(std::span<const le::TrackBuffer> tracks, double seconds) {
    bool reached = true;
    visit_rendering(tracks, seconds,
                    [&](std::uint64_t ready, std::uint64_t needed) { reached = reached && ready >= needed; });
    return reached;
}

double render_share_reached(std::span<const le::TrackBuffer> tracks, double seconds) {
    double share = 1.0;
    visit_rendering(tracks, seconds, [&](std::uint64_t ready, std::uint64_t needed) {
        if (ready < needed) {
            // The slowest track decides: 20,000 of 40,000 frames beside 30,000 of 40,000 gives
            // 0.5. The divisor cannot be 0 here, since `ready` is below it.
            share = std::min(share, static_cast<double>(ready) / static_cast<double>(needed));
        }
    });
    return share;
}

// `now` is the time that the settle window after a seek is measured with; a steady clock does not
// jump when the wall clock is set.
PlayerEnvironment default_player_environment(RepaintRequest repaint) {
    return PlayerEnvironment{
        .platform = [] { return stream_core::default_playback_platform(); },
        .repaint = std::move(repaint),
        .now = [] { return std::chrono::steady_clock::now().time_since_epoch(); },
    };
}

// Opens the output, then starts the observer that watches it, then wraps both in a player. Either
// of the first two can fail with a text, and an output without an observer is let go again.
// Without `at_once`, or once it has been cleared, the player comes up paused and is moved to
// `start_seconds` afterwards.
std::expected<le::SessionPlayer, std::string> build_session_player(std::span<const le::TrackBuffer> tracks,
                                                                   const le::MixerSettings& mix,
                                                                   const PlayerEnvironment& environment,
                                                                   double start_seconds,
                                                                   std::shared_ptr<const std::atomic<bool>> at_once) {
    std::vector<le::TrackKind> kinds;
    kinds.reserve(tracks.size());
    for (const le::TrackBuffer& track : tracks) {
        kinds.push_back(track.kind);
    }
    // The default device at the tracks' rate where it runs at it (else at
    // its own, and the tracks are resampled), the application's period and
    // the clock probe.
    const sync_core::OutputConfig config{std::nullopt, playback_rate_request(tracks), 2048, true};
    // The output starts at the mix's gains: ramping from the record's
    // defaults (every channel at 1) would let a muted track sound for the
    // first milliseconds.
    sync_core::TransportSettings initial = sync_core::TransportSettings::initial();
    // One gain for each track, in list order, so that a gain and its track share an index.
    for (const le::TrackKind kind : kinds) {
        initial.channel_gains.push_back(mix.effective_gain(kind));
    }
    initial.master_gain = mix.master_gain;
    // Playing from the first period: the whole mix at the output's rate and
    // the start frame at it (decided on the output worker, before it renders).
    auto sounding = std::make_shared<std::atomic<bool>>(false);
    stream_core::OutputRateHook at_output_rate;
    if (at_once) {
        // The hook runs on the output worker and so carries copies; the local `kinds` is moved
        // into the player further down.
        at_output_rate = [at_once, sounding, mix, kinds, start_seconds](
                             std::uint32_t rate, sync_core::TransportSettings& first, std::uint64_t& start_frame,
                             sync_core::PitchCell& pitch) {
            // Read at the last moment, because a pause or seek on the UI thread may have withdrawn
            // the start while the device was opening. The output then begins with the paused
            // record prepared above.
            if (!at_once->load()) {
                return;
            }
            // The mix handed to a build job has playing switched off, so it is switched on in a
            // copy.
            le::MixerSettings playing_mix = mix;
            playing_mix.playing = true;
            first = le::transport_for_mix(playing_mix, kinds, rate);
            // As SessionPlayer::apply_settings pairs every record with its
            // pitch: at another speed than 1 the first periods keep the pitch.
            stream_core::set_pitch_shift(pitch, 0.0f, first.rate);
            // Has to wait for the output's real rate: 2.5 seconds is frame 120,000 at 48,000 a
            // second but frame 110,250 at 44,100.
            start_frame = sync_core::seconds_to_frame(start_seconds, rate);
            sounding->store(true);
        };
    }
    auto started = stream_core::start_playback(config, le::playback_sources(tracks), std::move(initial), 0,
                                             environment.platform ? environment.platform()
                                                                  : stream_core::default_playback_platform(),
                                             stream_core::steady_startup_clock(), std::move(at_output_rate));
    if (!started) {
        return std::unexpected(sync_core::to_string(started.error()));
    }
    auto output = std::make_shared<stream_core::PlaybackHandle>(std::move(*started));
    auto observer = spawn_audio_observer(output, environment.repaint);
    if (!observer) {
        return std::unexpected(std::move(observer.error()));
    }
    std::shared_ptr<sync_core::PitchCell> pitch = output->pitch();
    le::SessionPlayer player{std::move(observer->wake), std::move(observer->playing), std::move(kinds),
                             std::move(output), std::move(pitch)};
    le::MixerSettings applied = mix;
    // A player that already sounds is not sought, since that would throw it back to its start. It
    // also needs `playing` set in the mix applied below, or that call would pause it.
    if (sounding->load()) {
        applied.playing = true;  // already there, from the start frame
    } else {
        player.seek(start_seconds);
    }
    player.apply_settings(applied);
    return player;
}

// Starts a detached thread, which nobody joins: it ends by itself when the wake channel closes or
// the output is gone. A thread that cannot be started comes back as an error text instead of an
// exception.
std::expected<AudioObserver, std::string> spawn_audio_observer(const std::shared_ptr<stream_core::PlaybackHandle>& output,
                                                               RepaintRequest repaint) {
    auto playing = std::make_shared<std::atomic<bool>>(false);
    auto [wake, receiver] = le::make_wake_channel();
    try {
        // The exchange spends the injected failure on one start, and throwing it sends it down the
        // same path as a real failure of `std::thread`.
        if (const std::optional<std::errc> injected =
                std::exchange(le::detail::injected_thread_start_failure, std::nullopt)) {
            throw std::system_error(std::make_error_code(*injected));
        }
        // The thread gets a weak pointer so that it does not keep the output open after its player
        // is gone. The `playing` flag is shared with the player.
        std::thread([receiver = std::move(receiver), playing, weak = std::weak_ptr(output),
                     repaint = std::move(repaint)]() mutable {
            pcm_core::set_current_thread_name("lorvane-audio-observer");
            transport_observer_loop(std::move(receiver), std::move(playing), std::move(weak), std::move(repaint));
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return AudioObserver{std::move(wake), std::move(playing)};
}

// Turns changes of the output into repaints. It sleeps without limit while nothing plays and
// otherwise looks every 20 ms or when woken. A snapshot equal to the last one asks for no frame.
void transport_observer_loop(le::WakeReceiver receiver, std::shared_ptr<std::atomic<bool>> playing,
                             std::weak_ptr<stream_core::PlaybackHandle> output, RepaintRequest repaint) {
    // Whether a snapshot was seen since playback last started.
    bool seen = false;
    bool last_playing = false;
    std::uint64_t last_position = 0;
    bool last_ended = false;
    bool last_holding = false;
    // While the output holds for the render, a repaint every so often, so
    // that the status shows how far the render has come.
    std::chrono::steady_clock::time_point last_holding_repaint{};
    while (true) {
        const le::WakeResult woke = playing->load() ? receiver.wait_for(observer_playing_wait) : receiver.wait();
        if (woke == le::WakeResult::Closed) {
            return;
        }
        // Woken while paused. Forgetting the last snapshot makes the first one after the next
        // start count as new.
        if (!playing->load()) {
            seen = false;
            continue;
        }
        // The strong reference lasts for one round, so the output can go while the loop waits.
        const std::shared_ptr<stream_core::PlaybackHandle> live = output.lock();
        if (!live) {
            return;
        }
        const sync_core::PlaybackSnapshot snapshot = live->snapshot();
        // Only a change from not ended to ended within one run stops playback. After a restart
        // from the end the first snapshot may still say ended; `seen` is false then, and the flag
        // stays on.
        if (seen && !last_ended && snapshot.ended) {
            playing->store(false);
        } else if (live->stream_error()) {
            playing->store(false);
        }
        // Read after both stores, so that the round in which playback stops is painted even if the
        // snapshot itself did not change, as with a stream error.
        const bool cleared = !playing->load();
        const auto now = std::chrono::steady_clock::now();
        // With a look every 20 ms, a hold in which nothing else changes repaints on about every
        // 13th look.
        const bool holding_due = snapshot.holding && now - last_holding_repaint >= observer_holding_repaint;
        if (holding_due) {
            last_holding_repaint = now;
        }
        if (!seen || snapshot.position_frames != last_position || snapshot.playing != last_playing ||
            snapshot.ended != last_ended || snapshot.holding != last_holding || cleared || holding_due) {
            seen = true;
            last_playing = snapshot.playing;
            last_position = snapshot.position_frames;
            last_ended = snapshot.ended;
            last_holding = snapshot.holding;
            if (repaint) {
                repaint();
            }
        }
    }
}

// Runs the build on a worker, as opening the device may take a while. The cancel token is not
// looked at, so an abandoned build still runs to its end; clearing `at_once` in time is what keeps
// it silent.
le::JobHandle<PlayerOutcome> spawn_player_build_job(std::vector<le::TrackBuffer> tracks,
                                                    PlayerEnvironment environment, le::MixerSettings mix,
                                                    double start_seconds,
                                                    std::shared_ptr<const std::atomic<bool>> at_once,
                                                    std::shared_ptr<le::ReleasingHolder> holder) {
    // The job builds a paused player. Whether it sounds from its first period is left to
    // `at_once`, which the UI thread can withdraw while the job runs.
    mix.playing = false;
    // Members go in reverse order: the tracks before the holder.
    struct Held {
        std::shared_ptr<le::ReleasingHolder> holder;
        std::vector<le::TrackBuffer> tracks;
    };
    return le::spawn_job<PlayerOutcome>(
        le::ProgressStage::Preparing,
        [held = Held{std::move(holder), std::move(tracks)}, environment = std::move(environment), mix, start_seconds,
         at_once = std::move(at_once)](const le::CancelToken&, le::JobProgress&) -> PlayerOutcome {
            return build_session_player(held.tracks, mix, environment, start_seconds, at_once);
        });
}

// Renders the one note and builds a player over it in the same job. `poll_playback` then gives
// that player the current master gain and sets it playing.
le::JobHandle<PlayerOutcome> spawn_audition_job(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument,
                                                PlayerEnvironment environment) {
    return le::spawn_job<PlayerOutcome>(
        le::ProgressStage::Preparing,
        [pitch, velocity, instrument, environment = std::move(environment)](const le::CancelToken& cancel,
                                                                           le::JobProgress&) -> PlayerOutcome {
            le::RenderOutcome rendered = le::render_audition(pitch, velocity, instrument_patch(instrument), cancel);
            if (!rendered) {
                return std::unexpected(std::move(rendered.error()));
            }
            return build_session_player(*rendered, le::MixerSettings::defaults(), environment, 0.0);
        });
}

PlaybackState::PlaybackState(PlayerEnvironment environment) : environment_(std::move(environment)) {
    // An environment without a clock gets the steady one, so that later calls of `now` need no
    // test.
    if (!environment_.now) {
        environment_.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    }
}

// The players go with the record; dropping an output joins its worker.
PlaybackState::~PlaybackState() = default;

// Callers change `mix_` first and then call this, which hands the whole mix to the live player.
void PlaybackState::post_mix() {
    if (main_player_) {
        main_player_->apply_settings(mix_);
    }
    // Needed without a player too: a pause during the first build must withdraw its leave to start
    // sounding.
    settle_build_start();
}

void PlaybackState::retire_main() {
    if (main_player_) {
        le::retire_player(std::move(*main_player_));
        main_player_.reset();
    }
    // The list stands for what the main player holds. Left filled, it would make `poll_playback`
    // spare buffers that nothing plays any more.
    main_tracks_.clear();
}

void PlaybackState::retire_audition() {
    if (audition_player_) {
        le::retire_player(std::move(*audition_player_));
        audition_player_.reset();
    }
}

// Collects what the workers have finished, without waiting for them. Renders come before the
// player build, and that before the live player, so that a list arriving in this call can start
// its build in the same call. An error returns at once and leaves the later steps to the next
// poll.
std::optional<std::string> PlaybackState::poll_playback() {
    if (audition_job_) {
        if (std::optional<PlayerOutcome> outcome = audition_job_->try_result()) {
            audition_job_.reset();
            // The previous note sounds until this moment, when its successor has arrived or
            // failed.
            retire_audition();
            if (!*outcome) {
                return std::move(outcome->error());
            }
            le::MixerSettings audition_mix = le::MixerSettings::defaults();
            // The audition follows the master volume but takes no mute, solo, speed or listen
            // preset from the mix.
            audition_mix.master_gain = mix_.master_gain;
            audition_mix.playing = true;
            (*outcome)->apply_settings(audition_mix);
            audition_player_.emplace(std::move(**outcome));
        }
    }
    if (audition_player_ && (audition_player_->position().ended || audition_player_->stream_error())) {
        retire_audition();
    }
    if (retiring_render_) {
        if (std::optional<le::RenderOutcome> ended = retiring_render_->job.try_result()) {
            // Given up after its last look at the token, it finished all the
            // same and fed the cache: what it rendered goes now, before the
            // held render allocates its own. What it shares with the finished
            // list, the main player or the build in flight stays kept: those
            // hold it anyway, and the next render of the same inputs shares
            // it rather than making it again beside them.
            if (*ended) {
                std::vector<le::TrackBuffer> made;
                for (const le::TrackBuffer& track : **ended) {
                    if ((!rendered_ || !holds_buffer(*rendered_, track)) && !holds_buffer(main_tracks_, track) &&
                        !holds_buffer(build_tracks_, track)) {
                        made.push_back(track);
                    }
                }
                track_cache_->forget(made);
            }
            // The outcome and the job may hold the last references to the buffers. Both go before
            // the next render begins, or two sets of tracks could be in memory together.
            ended.reset();
            retiring_render_.reset();
            start_held_render();
        }
    }
    if (render_job_) {
        // The list can be handed out while its samples are still being filled, which lets playback
        // begin before the render ends.
        if (std::optional<std::vector<le::TrackBuffer>> early = render_job_->hand_off->take()) {
            streamed_ = std::move(*early);
            player_stale_ = true;
        }
        if (std::optional<le::RenderOutcome> outcome = render_job_->job.try_result()) {
            // A player (or build) over the streamed list plays samples of
            // their own only when the list's score was still filling; a
            // stale one is over older tracks and is replaced anyway.
            const bool over_stream =
                !player_stale_ && streamed_ &&
                std::any_of(streamed_->begin(), streamed_->end(),
                            [](const le::TrackBuffer& track) { return track.progress != nullptr; }) &&
                (main_player_.has_value() || build_job_.has_value());
            // Comes after `over_stream` has been worked out, which still reads `streamed_`.
            render_job_.reset();
            streamed_.reset();
            if (!*outcome) {
                mix_.playing = false;
                player_stale_ = false;
                settle_build_start();  // a first Play's build in flight starts paused
                return std::move(outcome->error());
            }
            // With `streamed_` gone, `current_tracks` now answers with this list, and a build
            // still owed to a stale player is made over it.
            rendered_ = std::move(**outcome);
            // A player over the streamed samples plays on at their level;
            // the next Play after it stops builds over the finished list.
            streamed_player_ = over_stream;
        }
    }
    // A build in flight may be the one over the streamed samples, so the flag waits until that
    // player has come in and can be retired as well.
    if (streamed_player_ && !mix_.playing && !build_job_) {
        retire_main();
        streamed_player_ = false;
    }
    // Without a main player there is no sound to keep up, and the build starts at once. With one
    // it waits for the render, since switching earlier would turn sound into a hold. While neither
    // is possible the flag stays set and the next poll tries again.
    if (player_stale_) {
        const std::vector<le::TrackBuffer>* tracks = current_tracks();
        if (!mix_.playing) {
            // The next Play builds over the new tracks.
            retire_main();
            player_stale_ = false;
        } else if (tracks != nullptr && !build_job_ && (!main_player_ || render_reached(*tracks, playhead_))) {
            // A playing player goes on over its old tracks until the new
            // render has reached the playhead.
            start_player_build(*tracks);
            player_stale_ = false;
        }
    }
    if (build_job_) {
        if (std::optional<PlayerOutcome> outcome = build_job_->try_result()) {
            build_job_.reset();
            // The worker has ended by itself, so the holder is dropped without the `let_go` that
            // `drop_build` needs for one still running.
            build_holder_.reset();
            // The records of the build are taken out before the outcome is looked at, so that a
            // failed build leaves none behind.
            std::vector<le::TrackBuffer> built_over = std::exchange(build_tracks_, {});
            const std::shared_ptr<std::atomic<bool>> at_once = std::exchange(build_at_once_, nullptr);
            const std::optional<double> plays_from = std::exchange(build_plays_from_, std::nullopt);
            if (!*outcome) {
                mix_.playing = false;
                return std::move(outcome->error());
            }
            // An old player went on sounding during the build, so its position counts and not the
            // one the build began with: started at 10.0 and finished 0.4 seconds later, the new
            // player goes on from about 10.4 at normal speed.
            const double position = main_player_ ? main_player_->position().seconds : playhead_;
            playhead_ = position;
            le::SessionPlayer& fresh = **outcome;
            // The flag only ever goes from true to false: still true, the
            // player has played from its start since its first period.
            const bool sounding = at_once && at_once->load() && plays_from && *plays_from == position;
            // A player already sounding from this very place is left alone; a seek would repeat
            // what it has played since.
            if (!sounding) {
                fresh.seek(position);
                seek_time_ = environment_.now();
            }
            // Brings in what changed in the mix while the job ran, and starts a player that was
            // built paused if playback is on.
            fresh.apply_settings(mix_);
            // The old player goes only after the fresh one has its settings, which keeps the
            // change-over short. The new list is stored after this call because the call clears
            // `main_tracks_`.
            retire_main();
            main_player_.emplace(std::move(fresh));
            main_tracks_ = std::move(built_over);
        }
    }
    if (main_player_) {
        // The text is given once, as the player that reports it is retired here. The next Play
        // finds no player and builds another.
        if (std::optional<std::string> error = main_player_->stream_error()) {
            retire_main();
            mix_.playing = false;
            return error;
        }
        const le::PlayerPosition position = main_player_->position();
        // For a while after a seek the player may still report the old place. Until the window has
        // passed the playhead keeps the target and `ended` is ignored; otherwise a seek away from
        // the end could switch playback off again.
        if (!seek_time_ || environment_.now() - *seek_time_ > seek_settle_window) {
            playhead_ = position.seconds;
            if (position.ended) {
                mix_.playing = false;
            }
            seek_time_.reset();
        }
    }
    return std::nullopt;
}

void PlaybackState::seek_playhead(double seconds, double end) {
    // NaN goes to the start here, while `clamp_to_project` sends it to the end. With an end of
    // 60.0, 75.0 becomes 60.0 and -1.0 becomes 0.0.
    playhead_ = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, std::max(end, 0.0));
    if (main_player_) {
        main_player_->seek(playhead_);
        seek_time_ = environment_.now();
    }
    // A build in flight may have been told to sound from the old playhead. Once that is withdrawn,
    // `poll_playback` moves the finished player to the new place.
    settle_build_start();
}

void PlaybackState::give_up_render() {
    // The streamed list belongs to the render given up, so `current_tracks` falls back to the last
    // finished one.
    streamed_.reset();
    if (!render_job_) {
        return;
    }
    // A render begins only when none is retiring (start_score_render and
    // start_held_render hold it back until then), so there is never a
    // second one to keep, and never a third worker.
    assert(!retiring_render_);
    // Cancelling only asks the worker to stop. The job is kept in `retiring_render_` so that
    // `poll_playback` sees when it has really ended and can let the next one begin.
    render_job_->job.cancel().cancel();
    retiring_render_ = std::move(render_job_);
    // An optional that was moved from still counts as filled, so it is emptied by hand.
    render_job_.reset();
}

// Replaces any render by one for the session as it is now. Waiting inputs do not queue up: there
// is one held place, and newer inputs take it over. Five edits while a render retires therefore
// lead to one further render, of the fifth.
void PlaybackState::start_score_render(const le::Session& session, std::uint8_t instrument) {
    give_up_render();
    held_render_.reset();
    if (session.has_content()) {
        RenderInputs inputs{session.project_arc(), session.tracks(), instrument_patch(instrument)};
        if (renders_held_ || retiring_render_) {
            held_render_ = std::move(inputs);
        } else {
            begin_render(std::move(inputs));
        }
    }
    const double end = session.project().end_seconds();
    // After an edit that shortens the project from 60 to 40 seconds, a playhead at 50.0 moves to
    // 40.0; values inside the project stay as they are.
    for (double* value : {&playhead_, &loop_start_, &loop_end_}) {
        if (std::isnan(*value) || *value > end) {
            *value = end;
        }
    }
}

void PlaybackState::begin_render(RenderInputs inputs) {
    // Each render gets the same cache and can share buffers with earlier ones, which is why
    // `poll_playback` looks for other holders before it makes the cache forget any.
    render_job_.emplace(
        le::start_streamed_render_job(std::move(inputs.project), std::move(inputs.tracks), inputs.patch, track_cache_));
    attach_repaint_request(render_job_->job, environment_.repaint);
}

// Lets the latest render asked for before the window was up begin. If another is still retiring,
// it waits on for `poll_playback`.
void PlaybackState::window_shown() {
    renders_held_ = false;
    start_held_render();
}

// Both conditions must be clear, and whichever clears last makes the call that begins the render.
// The exchange empties the held place, so a further call does nothing.
void PlaybackState::start_held_render() {
    if (renders_held_ || retiring_render_) {
        return;
    }
    if (std::optional<RenderInputs> held = std::exchange(held_render_, std::nullopt)) {
        begin_render(std::move(*held));
    }
}

void PlaybackState::drop_build() {
    if (build_at_once_) {
        // Dropping the pointer below gives up this side's reference while the worker keeps its
        // own. Without the store an abandoned build could still begin to sound.
        build_at_once_->store(false);
    }
    build_at_once_.reset();
    build_plays_from_.reset();
    // Its worker may still open the device over the tracks (or drop the
    // player it built): a holder going away until it ends.
    if (build_holder_) {
        build_holder_->let_go();
        build_holder_.reset();
    }
    drop_player_job(build_job_);
    build_tracks_.clear();
}

void PlaybackState::settle_build_start() {
    // The exact comparison works because `build_plays_from_` was copied from the playhead. The
    // flag is not set again: after pause and Play during one build, the player comes up silent and
    // `poll_playback` seeks and starts it.
    if (build_at_once_ && (!mix_.playing || !build_plays_from_ || playhead_ != *build_plays_from_)) {
        build_at_once_->store(false);
    }
}

void PlaybackState::start_player_build(std::vector<le::TrackBuffer> tracks) {
    // At most one build is in flight; an older one is silenced and abandoned before its records
    // are overwritten.
    drop_build();
    // With no player sounding the new one can play at once; one that
    // replaces a sounding player starts silent and takes over its position.
    const bool alone = !main_player_ && mix_.playing;
    build_at_once_ = alone ? std::make_shared<std::atomic<bool>>(true) : nullptr;
    build_plays_from_ = alone ? std::optional(playhead_) : std::nullopt;
    // Copied before the list moves into the job: the copy becomes `main_tracks_` when the player
    // arrives, and until then it marks these buffers as in use.
    build_tracks_ = tracks;
    build_holder_ = std::make_shared<le::ReleasingHolder>();
    build_job_.emplace(
        spawn_player_build_job(std::move(tracks), environment_, mix_, playhead_, build_at_once_, build_holder_));
    attach_repaint_request(*build_job_, environment_.repaint);
}

void PlaybackState::start_audition(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument) {
    // Of several notes struck quickly the last one counts: an unfinished job is dropped, while a
    // note already sounding goes on until its successor is ready.
    drop_player_job(audition_job_);
    audition_job_.emplace(spawn_audition_job(pitch, velocity, instrument, environment_));
    attach_repaint_request(*audition_job_, environment_.repaint);
}

// Brings everything back to the start for a new document. Playback is stopped and posted first, so
// that the old player falls silent before it is retired. The render is started last, when nothing
// of the old document is left to play.
void PlaybackState::reset(const le::Session& session, std::uint8_t instrument) {
    mix_.playing = false;
    post_mix();
    playhead_ = 0.0;
    loop_start_ = 0.0;
    // The region spans the whole project, but the loop itself is switched off on the next line.
    loop_end_ = session.project().end_seconds();
    mix_.loop.reset();
    retire_audition();
    drop_player_job(audition_job_);
    // Not posted, since the main player is retired next; the next build takes the mix as it then
    // stands.
    mix_.apply_preset(has_audio_tracks(session) ? le::ListenPreset::OriginalMix : le::ListenPreset::ScoreOnly,
                      has_both_stems(session));
    retire_main();
    drop_build();
    // Kept, the old document's tracks would be what a Play before the new render's list arrives is
    // built over.
    rendered_.reset();
    player_stale_ = false;
    streamed_player_ = false;
    seek_time_.reset();
    start_score_render(session, instrument);
}

// With content the main player is kept and sounds over its old tracks until the new render can
// take over; a build in flight is dropped, as its tracks are out of date.
void PlaybackState::rerender(const le::Session& session, std::uint8_t instrument) {
    if (session.has_content()) {
        drop_build();
        start_score_render(session, instrument);
        return;
    }
    // Without content there is nothing to render, so player, build and tracks all go. The listen
    // preset and the loop are left as they are.
    mix_.playing = false;
    post_mix();
    retire_main();
    drop_build();
    rendered_.reset();
    player_stale_ = false;
    streamed_player_ = false;
    // Done here because `start_score_render`, which otherwise gives up the old render, is not
    // reached on this path.
    give_up_render();
    held_render_.reset();
}

// Unlike the transport's Stop this leaves the playhead where it is.
void PlaybackState::stop() {
    mix_.playing = false;
    post_mix();
}

void PlaybackState::apply_preset_plain(std::uint8_t preset) {
    // A byte above the ScoreOnly value is ignored instead of being cast to a preset that does not
    // exist.
    if (preset <= static_cast<std::uint8_t>(le::ListenPreset::ScoreOnly)) {
        mix_.apply_preset_plain(static_cast<le::ListenPreset>(preset));
        post_mix();
    }
}

void PlaybackState::play(const le::Session& session) {
    const double end = session.project().end_seconds();
    // Play at the end starts over, from the loop's start if one is on and otherwise from 0.
    if (playhead_ >= end) {
        seek_playhead(mix_.loop ? mix_.loop->first : 0.0, end);
    }
    // The loop's end does not belong to it: with a loop from 4.0 to 8.0 a playhead at 2.0 or 8.0
    // goes to 4.0, and one at 7.9 stays.
    if (mix_.loop && (playhead_ < mix_.loop->first || playhead_ >= mix_.loop->second)) {
        seek_playhead(mix_.loop->first, end);
    }
    // Set before a build is started, which reads it to decide whether the new player may sound at
    // once.
    mix_.playing = true;
    // An existing player or build needs no new one; the caller's `post_mix` sets the player going.
    // Without tracks nothing is built yet, and `poll_playback` starts the build when a list
    // arrives.
    if (const std::vector<le::TrackBuffer>* tracks = current_tracks(); !main_player_ && !build_job_ && tracks) {
        start_player_build(*tracks);
        player_stale_ = false;
    }
}

// The streamed list comes first because it belongs to the newest render; null means that no render
// has delivered yet. The pointer leads into a member and holds until that list is next replaced or
// reset.
const std::vector<le::TrackBuffer>* PlaybackState::current_tracks() const {
    if (streamed_) {
        return &*streamed_;
    }
    return rendered_ ? &*rendered_ : nullptr;
}

// There is a share only between the hand-out of a list and the end of its render. While a player
// is being built over finished tracks there is none.
std::optional<float> PlaybackState::preparing_share() const {
    if (!preparing()) {
        return std::nullopt;
    }
    // The render in flight's list, once it has handed it out; a render
    // still planning, or one waiting for another to end, has no share yet.
    if (!render_job_ || !streamed_) {
        return std::nullopt;
    }
    return static_cast<float>(render_share_reached(*streamed_, playhead_));
}

bool PlaybackState::preparing() const {
    if (!mix_.playing) {
        return false;
    }
    // With a player the output itself says whether it is waiting, even if a new render runs
    // meanwhile, as the old tracks still sound. Without one, each stage on the way to a player
    // counts as preparing.
    if (main_player_) {
        return main_player_->position().holding;
    }
    return render_job_.has_value() || held_render_.has_value() || build_job_.has_value();
}

void PlaybackState::apply_range(double start, double end, double project_end, bool turn_on) {
    start = clamp_to_project(start, project_end);
    end = clamp_to_project(end, project_end);
    // Written as a negated comparison so that NaN is refused as well as a short or reversed range.
    // In a project of 60 seconds the range 70.0 to 80.0 becomes 60.0 to 60.0 and is dropped,
    // leaving the old region in place.
    if (!(end - start >= shortest_loop_seconds)) {
        return;
    }
    loop_start_ = start;
    loop_end_ = end;
    // The edges are stored either way; without `turn_on` they move a loop that is on but do not
    // switch one on.
    if (mix_.loop || turn_on) {
        mix_.loop = std::pair(start, end);
    }
}

// Carries out one transport action. The branches mostly just change fields, and the single post at
// the end brings the result to the player and to a build in flight.
void PlaybackState::transport_command(const UiAction& action, const le::Session& session) {
    const double end = session.project().end_seconds();
    // Guards the indexing of gains and mutes; an action for a channel out of range changes
    // nothing.
    const auto channel_ok = [](std::uint8_t channel) { return channel < le::mixer_channel_count; };
    std::visit(
        [&](const auto& request) {
            using Kind = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<Kind, UiAction::Play>) {
                if (session.has_content()) {
                    play(session);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::PlayFrom>) {
                if (session.has_content()) {
                    // `play` can still move this target: one outside a loop that is on goes to the
                    // loop's start.
                    seek_playhead(request.seconds, end);
                    play(session);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::Pause>) {
                mix_.playing = false;
            } else if constexpr (std::is_same_v<Kind, UiAction::Stop>) {
                mix_.playing = false;
                // Posted ahead of the seek so that the output is paused before it jumps; otherwise
                // the new place could sound for a moment.
                post_mix();
                seek_playhead(mix_.loop ? mix_.loop->first : 0.0, end);
            } else if constexpr (std::is_same_v<Kind, UiAction::Seek>) {
                seek_playhead(request.seconds, end);
            } else if constexpr (std::is_same_v<Kind, UiAction::SetSpeed>) {
                mix_.rate = request.rate;
            } else if constexpr (std::is_same_v<Kind, UiAction::ToggleLoop>) {
                if (end > shortest_loop_seconds) {
                    if (mix_.loop) {
                        mix_.loop.reset();
                    } else {
                        // The edges outlive the switch, so turning the loop on again brings the
                        // last region back.
                        mix_.loop = std::pair(loop_start_, loop_end_);
                    }
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::SetLoopStart>) {
                const double start = request.seconds;
                // The end stays unless the new start comes too close: with the end at 4.0, a start
                // of 5.0 moves it to 5.075. NaN is tested apart because `std::max` would return it
                // as its first argument.
                const double stop_at =
                    std::isnan(loop_end_) ? start + loop_edge_seconds : std::max(loop_end_, start + loop_edge_seconds);
                apply_range(start, stop_at, end, false);
            } else if constexpr (std::is_same_v<Kind, UiAction::SetLoopEnd>) {
                const double stop_at = request.seconds;
                // The mirror case: with the start at 6.0, an end of 3.0 pulls it to 2.925, and an
                // end of 0.05 pulls it to 0.0 and not below.
                const double start = std::min(loop_start_, std::max(stop_at - loop_edge_seconds, 0.0));
                apply_range(start, stop_at, end, false);
            } else if constexpr (std::is_same_v<Kind, UiAction::SetLoop>) {
                apply_range(request.start, request.end, end, true);
            } else if constexpr (std::is_same_v<Kind, UiAction::ClearLoop>) {
                mix_.loop.reset();
                loop_start_ = 0.0;
                loop_end_ = end;
            } else if constexpr (std::is_same_v<Kind, UiAction::ToggleClick>) {
                mix_.click_enabled = !mix_.click_enabled;
            } else if constexpr (std::is_same_v<Kind, UiAction::ApplyListenPreset>) {
                if (request.preset <= static_cast<std::uint8_t>(le::ListenPreset::ScoreOnly)) {
                    mix_.apply_preset(static_cast<le::ListenPreset>(request.preset), has_both_stems(session));
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::SetChannelGain>) {
                if (channel_ok(request.channel)) {
                    mix_.gains[request.channel] = request.gain;
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::SetMasterGain>) {
                mix_.master_gain = request.gain;
            } else if constexpr (std::is_same_v<Kind, UiAction::ToggleMute>) {
                if (channel_ok(request.channel)) {
                    const bool muted = !mix_.muted[request.channel];
                    mix_.muted[request.channel] = muted;
                    // Keeps mute and solo from contradicting each other. With channel 2 soloed,
                    // muting 2 ends the solo, muting 1 leaves it, and unmuting 1 ends it, since 1
                    // would otherwise stay silent.
                    if (muted ? mix_.solo == request.channel
                              : mix_.solo != le::no_solo_channel && mix_.solo != request.channel) {
                        mix_.solo = le::no_solo_channel;
                    }
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::ToggleSolo>) {
                if (channel_ok(request.channel)) {
                    if (mix_.solo == request.channel) {
                        mix_.solo = le::no_solo_channel;
                    } else {
                        mix_.solo = request.channel;
                        // A soloed channel has to be heard, so its mute is lifted; ending the solo
                        // does not bring the mute back.
                        mix_.muted[request.channel] = false;
                    }
                }
            }
        },
        action.value);
    post_mix();
}

}  // namespace lorvane

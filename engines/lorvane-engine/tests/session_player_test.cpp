/*
 * Checks the mixer rules, their translation into a transport record, and the life of a playback
 * session from settings to release. The mixer tests work on plain values, while the player tests
 * run a real playback handle over a simulated device that produces frames when a test steps it, so
 * positions can be compared exactly. Settings and seeks go in through the player, a step lets the
 * output take them up, and the position is read back afterwards. The retirement tests hold the
 * device's close open to observe what happens in between, and they share the process-wide render
 * memory counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <thread>

#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/infra/sound/session_player.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "stepped_output.hpp"

namespace lorvane_engine {
namespace {

using stepped_output::SteppedState;
using namespace std::chrono_literals;

// Listed in enumerator order, since each kind's value serves both as an index into the mixer
// arrays and as a bit position in the preset masks.
constexpr TrackKind all_kinds[] = {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing, TrackKind::Score,
                                   TrackKind::Click};

TEST(ListenPresets, PlayTheirKindsWithAndWithoutBothStems) {
    // Rows: preset; the kinds played without and with both stems (bits by kind).
    struct Row {
        ListenPreset preset;
        unsigned plain;
        unsigned both;
    };
    // The lowest bit is Original and the highest is Click. OriginalMix is the one row whose masks
    // differ: 0b00001 plays the original recording, and 0b00110 plays Keyboard and Backing in its
    // place once both stems exist.
    const Row rows[] = {
        {ListenPreset::OriginalMix, 0b00001, 0b00110},
        {ListenPreset::IsolatedPiano, 0b00010, 0b00010},
        {ListenPreset::NoKeys, 0b00100, 0b00100},
        {ListenPreset::BackingWithScore, 0b01100, 0b01100},
        {ListenPreset::ScoreOnly, 0b01000, 0b01000},
    };
    for (const Row& row : rows) {
        for (const bool both : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "preset " << int(row.preset) << (both ? " both stems" : ""));
            const unsigned expected = both ? row.both : row.plain;
            MixerSettings settings = MixerSettings::defaults();
            // Start from a solo and a muted click, so the checks show that applying a preset
            // clears the solo yet keeps the click's mute.
            settings.solo = 2;
            settings.muted[4] = true;
            settings.apply_preset(row.preset, both);
            EXPECT_EQ(settings.solo, no_solo_channel);
            EXPECT_TRUE(settings.muted[4]) << "presets leave the click alone";
            EXPECT_TRUE(settings.matches_preset(row.preset, both));
            for (const TrackKind kind : all_kinds) {
                // For OriginalMix with both stems, 0b00110 shifted right by 2 leaves a low bit of
                // 1, so Backing plays and its mute must be off.
                const bool plays = (expected >> static_cast<unsigned>(kind)) & 1U;
                EXPECT_EQ(preset_plays(row.preset, kind, both), plays) << int(kind);
                // No mask has the click bit set, so preset_plays must answer false for it, but its
                // mute flag is not the preset's to change and is left out of the comparison.
                if (kind != TrackKind::Click) {
                    EXPECT_EQ(settings.muted[static_cast<std::size_t>(kind)], !plays) << int(kind);
                }
            }
            settings.solo = 1;
            EXPECT_FALSE(settings.matches_preset(row.preset, both)) << "a solo matches no preset";
        }
    }
    // The default mutes equal those of ScoreOnly. The click is unmuted too, yet stays silent
    // because its separate switch starts off.
    const MixerSettings standard = MixerSettings::defaults();
    EXPECT_EQ(standard.muted, (std::array<bool, 5>{true, true, true, false, false}));
    EXPECT_EQ(standard.gains, (std::array<float, 5>{1.0f, 1.0f, 1.0f, 1.0f, 0.7f}));
    EXPECT_FALSE(standard.playing || standard.click_enabled || standard.loop.has_value());
    EXPECT_EQ(listen_preset_hint,
              "Original mix \u00b7 No Keys backing \u00b7 Backing + Score synth \u00b7 Isolated Piano stem \u00b7 Score "
              "synth only");
}

TEST(MixerSettings, EffectiveGainsFollowMuteSoloAndTheClickSwitch) {
    MixerSettings settings = MixerSettings::defaults();
    // Clear the default mutes and give each channel a distinct gain, so a wrong index would show
    // up as a wrong number.
    settings.muted = {};
    settings.gains = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    settings.click_enabled = true;
    settings.solo = static_cast<std::uint8_t>(TrackKind::Backing);
    std::array<float, 5> gains{};
    for (const TrackKind kind : all_kinds) {
        gains[static_cast<std::size_t>(kind)] = settings.effective_gain(kind);
    }
    EXPECT_EQ(gains, (std::array<float, 5>{0.0f, 0.0f, 0.3f, 0.0f, 0.5f})) << "solo Backing keeps the click";
    // The click ignores a solo on another channel, but needs both its switch on and its mute off.
    // Each condition is broken alone here.
    settings.click_enabled = false;
    EXPECT_EQ(settings.effective_gain(TrackKind::Click), 0.0f);
    settings.click_enabled = true;
    settings.muted[4] = true;
    EXPECT_EQ(settings.effective_gain(TrackKind::Click), 0.0f);

    MixerSettings stems = MixerSettings::defaults();
    stems.apply_preset(ListenPreset::OriginalMix, true);
    EXPECT_EQ(stems.effective_gain(TrackKind::Original), 0.0f);
    EXPECT_EQ(stems.effective_gain(TrackKind::Keyboard), 1.0f);
    EXPECT_EQ(stems.effective_gain(TrackKind::Backing), 1.0f);
    EXPECT_EQ(stems.effective_gain(TrackKind::Score), 0.0f);
}

TEST(TransportForMix, ClampsTheRateConvertsTheLoopAndGivesOneGainPerTrack) {
    MixerSettings settings = MixerSettings::defaults();
    settings.apply_preset(ListenPreset::BackingWithScore, false);
    settings.click_enabled = true;
    settings.master_gain = 0.8f;
    settings.playing = true;
    // The gains follow the order of this list, not the enumerator order. With BackingWithScore
    // applied, Original is muted to 0, Score keeps 1.0 and Click keeps its default 0.7. The master
    // gain travels in its own field and is not multiplied in.
    const std::vector<TrackKind> kinds{TrackKind::Original, TrackKind::Score, TrackKind::Click};
    struct Row {
        const char* name;
        double rate;
        std::optional<std::pair<double, double>> loop;
        double sent_rate;
        std::optional<sync_core::FrameRange> sent_loop;
    };
    // Rates are held within 0.5 to 1.5. Loop seconds become frames at the given sample rate, so
    // 0.5 s gives 24000. The start is raised to 0 before the range is judged, which keeps the loop
    // from -1.0 to 0.5 usable.
    const Row rows[] = {
        {"rate 2.0 is sent as 1.5", 2.0, std::nullopt, 1.5, std::nullopt},
        {"rate 0.25 is sent as 0.5", 0.25, std::nullopt, 0.5, std::nullopt},
        {"a loop ending before its start is none", 1.0, std::pair(2.0, 1.0), 1.0, std::nullopt},
        {"an empty loop is none", 1.0, std::pair(1.0, 1.0), 1.0, std::nullopt},
        {"1.0..2.0 s at 48 kHz", 1.0, std::pair(1.0, 2.0), 1.0, sync_core::FrameRange{48000, 96000}},
        {"a negative start becomes 0", 1.0, std::pair(-1.0, 0.5), 1.0, sync_core::FrameRange{0, 24000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.rate = row.rate;
        settings.loop = row.loop;
        const sync_core::TransportSettings record = transport_for_mix(settings, kinds, 48000);
        EXPECT_EQ(record.rate, row.sent_rate);
        EXPECT_EQ(record.loop, row.sent_loop);
        EXPECT_EQ(record.channel_gains, (std::vector<float>{0.0f, 1.0f, 0.7f}));
        EXPECT_EQ(record.master_gain, 0.8f);
        EXPECT_EQ(record.ramp_seconds, 0.004f);
        EXPECT_EQ(record.end_behaviour, sync_core::EndBehaviour::rewind());
        EXPECT_EQ(record.skip, std::nullopt);
        EXPECT_EQ(record.playing, 1);
    }
}

// A player over the stepped device layer, with its observer's receiver.
struct SteppedSessionPlayer {
    std::shared_ptr<SteppedState> state = std::make_shared<SteppedState>();
    // Stays empty when playback could not start, so each test asserts it before use.
    std::optional<SessionPlayer> player;
    std::optional<WakeReceiver> observer;

    explicit SteppedSessionPlayer(std::vector<TrackKind> kinds = {TrackKind::Score}) {
        std::vector<TrackBuffer> tracks;
        for (const TrackKind kind : kinds) {
            // Two seconds of mono at 48 kHz, long enough for the seek to 1.5 s to land inside the
            // track.
            std::vector<float> samples(96000, 0.25f);
            tracks.push_back({kind, build_track_buffer({pcm_core::PcmLayout::mono(), std::move(samples), 48000, false})});
        }
        auto started = stream_core::start_playback({std::nullopt, std::nullopt, 64, false}, playback_sources(tracks),
                                                 sync_core::TransportSettings::initial(), 0,
                                                 stepped_output::stepped_platform(state));
        // A constructor cannot use the ASSERT macros, because they return from the function, so
        // the failure is recorded and the player left empty.
        if (!started) {
            ADD_FAILURE() << sync_core::to_string(started.error());
            return;
        }
        auto output = std::make_shared<stream_core::PlaybackHandle>(std::move(*started));
        auto [wake, receiver] = make_wake_channel();
        observer.emplace(std::move(receiver));
        // Fetched before the handle is moved into the player below, after which this pointer would
        // be null.
        auto pitch = output->pitch();
        player.emplace(SessionPlayer{std::move(wake), std::make_shared<std::atomic<bool>>(false), std::move(kinds),
                                     std::move(output), std::move(pitch)});
    }

    // Wakes until the channel ends.
    int wakes_until_closed() {
        int wakes = 0;
        // A timeout also ends the loop, so a channel that is not closed cannot hang the test.
        while (observer->wait_for(10s) == WakeResult::Woken) {
            ++wakes;
        }
        return wakes;
    }
};

TEST(SessionPlayer, ApplySettingsSetsThePitchCorrectionForTheSentRate) {
    SteppedSessionPlayer stepped;
    ASSERT_TRUE(stepped.player);
    MixerSettings settings = MixerSettings::defaults();
    // The correction is -12 * log2(rate), taken from the clamped rate: 2.0 is sent as 1.5 and
    // needs -7.0196 semitones, while 0.25 is sent as 0.5 and needs a full octave up.
    const std::pair<double, float> rows[] = {{2.0, -7.0196f}, {0.25, 12.0f}, {1.0, 0.0f}, {0.75, 4.9804f}};
    for (const auto& [rate, semitones] : rows) {
        SCOPED_TRACE(rate);
        settings.rate = rate;
        stepped.player->apply_settings(settings);
        EXPECT_NEAR(stepped.player->pitch->load(), semitones, 1e-3);
    }
    // Back at rate 1.0, the 480 device frames stepped below advance the track by 480 / 48000 =
    // 0.01 s.
    settings.playing = true;
    settings.rate = 1.0;
    stepped.player->apply_settings(settings);
    ASSERT_TRUE(stepped_output::step(*stepped.state, 480));
    const PlayerPosition position = stepped.player->position();
    EXPECT_TRUE(position.playing);
    EXPECT_DOUBLE_EQ(position.seconds, 0.01);
}

TEST(SessionPlayer, SeeksBelowZeroAndNotANumberGoToTheFirstFrame) {
    SteppedSessionPlayer stepped;
    ASSERT_TRUE(stepped.player);
    // NaN compares false with every bound, so it needs its own row beside the negative target.
    for (const double target : {-3.0, std::nan("")}) {
        SCOPED_TRACE(target);
        // Move away from the start first; otherwise a seek that did nothing would also read as
        // frame 0. The transport is not playing, so the 16 stepped frames make the seek take
        // effect without advancing past it.
        stepped.player->seek(1.5);
        ASSERT_TRUE(stepped_output::step(*stepped.state, 16));
        EXPECT_DOUBLE_EQ(stepped.player->position().seconds, 1.5);
        stepped.player->seek(target);
        ASSERT_TRUE(stepped_output::step(*stepped.state, 16));
        EXPECT_EQ(stepped.player->output->snapshot().position_frames, 0U);
    }
    EXPECT_EQ(stepped.player->stream_error(), std::nullopt);
}

TEST(RetirePlayer, WakesTheObserverOnceForAPlayingPlayerAndNeverForAStoppedOne) {
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "playing" : "stopped");
        SteppedSessionPlayer stepped({TrackKind::Original, TrackKind::Score, TrackKind::Click});
        ASSERT_TRUE(stepped.player);
        MixerSettings settings = MixerSettings::defaults();
        settings.playing = playing;
        stepped.player->apply_settings(settings);
        // Starting to play wakes the observer once. That wake is consumed here, so the count below
        // covers retirement alone; a stopped player must produce no wake from either call.
        if (playing) {
            ASSERT_EQ(stepped.observer->wait_for(0s), WakeResult::Woken);
        }
        auto output = std::weak_ptr(stepped.player->output);
        retire_player(std::move(*stepped.player));
        // Drops whatever the moved-from player may still hold, so the test itself keeps neither
        // the wake channel nor the output open.
        stepped.player.reset();
        EXPECT_EQ(stepped.wakes_until_closed(), playing ? 1 : 0);
        // Retirement finishes on another thread, so the close has to be waited for.
        EXPECT_TRUE(stepped_output::wait_stepped(*stepped.state, [&] { return stepped.state->closed; }));
    }
}

// The kernel name of each of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        // Each numeric entry is one thread. A thread that ends between the listing and the read
        // fails getline and is skipped.
        while (const dirent* entry = readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (entry->d_name[0] != '.' && std::getline(comm, name)) {
                names.push_back(name);
            }
        }
        closedir(tasks);
    }
    return names;
}

TEST(RetirePlayer, ReturnsBeforeTheWorkerHasEndedAndLeavesNoThread) {
    // Counted before the player exists, as the baseline the process must return to.
    const std::size_t tasks = stepped_output::settled_task_count();
    SteppedSessionPlayer stepped;
    ASSERT_TRUE(stepped.player);
    {
        const std::lock_guard lock(stepped.state->mutex);
        stepped.state->hold_close = true;
    }
    retire_player(std::move(*stepped.player));
    stepped.player.reset();
    // From here until the hold is released the close is stuck halfway, so the retiring thread and
    // the output thread must both still be alive.
    ASSERT_TRUE(stepped_output::wait_stepped(*stepped.state, [&] { return stepped.state->closing; }));
    EXPECT_FALSE(stepped.state->closed) << "the stream is still closing";
    const auto names = thread_names();
    // Linux keeps at most 15 characters of a thread name, so both expected names are cut to that
    // length.
    EXPECT_EQ(std::count(names.begin(), names.end(), "lorvi-player-re"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "audio-core outp"), 1);
    stepped_output::release(*stepped.state, &SteppedState::hold_close);
    EXPECT_TRUE(stepped_output::tasks_return_to(tasks));
    EXPECT_TRUE(stepped_output::wait_stepped(*stepped.state, [&] { return stepped.state->closed; }));
}

// A retired player still holds its tracks until its output has stopped: it
// is a holder going away until then, which a render whose buffers would not
// fit beside it waits for, and goes on as soon as the output has closed.
TEST(RetirePlayer, IsAHolderGoingAwayUntilItsOutputHasStopped) {
    // The counters belong to the whole process, so a player retired by an earlier test may still
    // be going away. The same 20 s deadline also limits the second wait below.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (render_memory().releasing_holders != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(render_memory().releasing_holders, 0u);
    SteppedSessionPlayer stepped;
    ASSERT_TRUE(stepped.player);
    {
        const std::lock_guard lock(stepped.state->mutex);
        stepped.state->hold_close = true;
    }
    retire_player(std::move(*stepped.player));
    stepped.player.reset();
    // Read without waiting: the holder has to be counted by the time retire_player returns, or a
    // render starting right after would miss it.
    EXPECT_EQ(render_memory().releasing_holders, 1u);
    ASSERT_TRUE(stepped_output::wait_stepped(*stepped.state, [&] { return stepped.state->closing; }));
    // Bytes no count can hold beside what is alive: only the holder's end
    // lets the render go on.
    std::atomic<bool> went_on{false};
    std::jthread render([&] {
        went_on.store(wait_for_render_room(std::numeric_limits<std::uint64_t>::max(), 0, CancelToken()));
    });
    // Wait until the render is registered as waiting; before that, went_on being false would prove
    // nothing.
    while (render_memory().waiting_renders == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(render_memory().waiting_renders, 1u);
    EXPECT_FALSE(went_on.load());
    stepped_output::release(*stepped.state, &SteppedState::hold_close);
    // Joining first makes the flag final before it is read.
    render.join();
    EXPECT_TRUE(went_on.load());
    EXPECT_EQ(render_memory().releasing_holders, 0u);
    // No wait for the close here: the render could go on only after the holder ended, and the
    // holder must outlast the output.
    std::lock_guard lock(stepped.state->mutex);
    EXPECT_TRUE(stepped.state->closed) << "the holder ends after the output";
}

TEST(RetirePlayer, DropsThePlayerInPlaceWhenItsThreadCannotStart) {
    SteppedSessionPlayer stepped;
    ASSERT_TRUE(stepped.player);
    // Armed after the player is built, so that the failure hits the thread retire_player starts
    // and not one needed for the setup.
    fail_next_thread_start(std::errc::resource_unavailable_try_again);
    retire_player(std::move(*stepped.player));
    stepped.player.reset();
    EXPECT_EQ(render_memory().releasing_holders, 0u) << "nothing is left going away";
    // The lock is enough without a wait, since the in-place release must be complete when
    // retire_player returns.
    const std::lock_guard lock(stepped.state->mutex);
    EXPECT_TRUE(stepped.state->closed) << "the output was released on the calling thread";
}

}  // namespace
}  // namespace lorvane_engine

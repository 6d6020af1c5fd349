#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lorvane_engine/api/session/session.hpp"
#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "output_core/fake_host.hpp"
#include "state/desktop_app.hpp"
#include "state/engine_services.hpp"
#include "state/playback_state.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "stepped_output.hpp"

namespace lorvane {
namespace {

namespace le = lorvane_engine;
using namespace std::chrono_literals;

// A project of `end_seconds` (120 BPM, 1920 ticks a second) with one note
// at its start, so that it has content.
le::Session playback_session(double end_seconds) {
    le::Project project = le::Project::create("transport");
    project.end_tick = static_cast<std::uint64_t>(std::llround(end_seconds * 1920.0));
    project.add_note_with(0, std::max<std::uint64_t>(project.end_tick / 2, 1), 60, le::NoteHand::Right, 100);
    return le::Session(std::move(project), {});
}

// A constant mono track at 8 kHz.
std::vector<le::TrackBuffer> constant_tracks(double seconds, float level = 0.25f) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 8000.0), level);
    std::vector<le::TrackBuffer> tracks;
    tracks.push_back({le::TrackKind::Score,
                      le::build_track_buffer({pcm_core::PcmLayout::mono(), std::move(samples), 8000, false})});
    return tracks;
}

// A playback state over stepped devices (one per built player, in build
// order), a fake clock and a repaint counter.
struct PlaybackRig {
    // The devices the builds opened and the set-up of new ones, shared with
    // the state's environment: a build given up as a case ends may open its
    // device after the rig is gone, and its device goes to its own rig's
    // list, not to whichever rig a later case made in its place.
    struct Devices {
        std::mutex mutex;
        std::vector<std::shared_ptr<stepped_output::SteppedState>> list;
        // Sets up each new device (its index in build order) before its
        // host opens, under the lock.
        std::function<void(std::size_t, stepped_output::SteppedState&)> configure;
    };
    std::shared_ptr<Devices> devices = std::make_shared<Devices>();
    std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
    std::chrono::nanoseconds now{1'000'000'000};
    std::optional<PlaybackState> state;

    PlaybackRig() {
        PlayerEnvironment environment;
        environment.platform = [devices = devices] {
            auto device = std::make_shared<stepped_output::SteppedState>();
            const std::lock_guard lock(devices->mutex);
            if (devices->configure) devices->configure(devices->list.size(), *device);
            devices->list.push_back(device);
            return stepped_output::stepped_platform(device);
        };
        environment.repaint = [repaints = repaints] { repaints->fetch_add(1); };
        // Read on the calling thread only, while the state lives.
        environment.now = [this] { return now; };
        state.emplace(std::move(environment));
    }

    void configure(std::function<void(std::size_t, stepped_output::SteppedState&)> setup) {
        const std::lock_guard lock(devices->mutex);
        devices->configure = std::move(setup);
    }

    std::shared_ptr<stepped_output::SteppedState> latest_device() {
        const std::lock_guard lock(devices->mutex);
        return devices->list.empty() ? nullptr : devices->list.back();
    }

    std::shared_ptr<stepped_output::SteppedState> device(std::size_t index) {
        const std::lock_guard lock(devices->mutex);
        return index < devices->list.size() ? devices->list[index] : nullptr;
    }

    // Polls until `done` (at most 20 s); a polled error fails the test.
    bool poll_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::optional<std::string> error = state->poll_playback()) {
                ADD_FAILURE() << "playback error: " << *error;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    bool build_main(std::vector<le::TrackBuffer> tracks) {
        const stream_core::PlaybackHandle* before = state->main_player() ? state->main_player()->output.get() : nullptr;
        state->start_player_build(std::move(tracks));
        return poll_until([&] { return state->main_player() && state->main_player()->output.get() != before; });
    }
};

float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float sample : samples) {
        peak = std::max(peak, std::abs(sample));
    }
    return peak;
}

TEST(PlaybackTransport, ActionsFollowTheTransportTable) {
    using A = UiAction;
    struct Row {
        const char* name;
        double project_seconds;
        std::vector<UiAction> before;
        UiAction action;
        bool playing;
        double playhead;
        std::optional<std::pair<double, double>> loop;
        std::pair<double, double> region;
    };
    const Row rows[] = {
        {"Play at the end starts from 0", 8.0, {A{A::Seek{8.0}}}, A{A::Play{}}, true, 0.0, std::nullopt, {0.0, 8.0}},
        {"Play at the end with the loop on starts at the loop start",
         8.0,
         {A{A::SetLoop{2.0, 5.0}}, A{A::Seek{8.0}}},
         A{A::Play{}},
         true,
         2.0,
         std::pair(2.0, 5.0),
         {2.0, 5.0}},
        {"Play past the loop end starts at the loop start",
         8.0,
         {A{A::SetLoop{2.0, 5.0}}, A{A::Seek{6.0}}},
         A{A::Play{}},
         true,
         2.0,
         std::pair(2.0, 5.0),
         {2.0, 5.0}},
        {"Stop goes to the loop start", 8.0, {A{A::SetLoop{2.0, 5.0}}, A{A::Play{}}}, A{A::Stop{}}, false, 2.0,
         std::pair(2.0, 5.0), {2.0, 5.0}},
        {"SetLoopStart beyond the region end moves the end",
         12.0,
         {A{A::SetLoop{2.0, 5.0}}, A{A::ToggleLoop{}}},
         A{A::SetLoopStart{10.0}},
         false,
         0.0,
         std::nullopt,
         {10.0, 10.075}},
        {"SetLoopEnd before the region start moves the start", 12.0, {A{A::SetLoop{2.0, 5.0}}},
         A{A::SetLoopEnd{1.0}}, false, 0.0, std::pair(0.925, 1.0), {0.925, 1.0}},
        {"SetLoop clamps into the project", 8.0, {}, A{A::SetLoop{-1.0, 9.0}}, false, 0.0, std::pair(0.0, 8.0),
         {0.0, 8.0}},
        {"a loop shorter than 0.01 s changes nothing", 8.0, {A{A::SetLoop{2.0, 5.0}}}, A{A::SetLoop{1.0, 1.005}},
         false, 0.0, std::pair(2.0, 5.0), {2.0, 5.0}},
        {"SetLoop on a 0.01 s project changes nothing", 0.0099, {}, A{A::SetLoop{1.0, 1.005}}, false, 0.0,
         std::nullopt, {0.0, 0.0099}},
        {"ToggleLoop on a 0.01 s project changes nothing", 0.0099, {}, A{A::ToggleLoop{}}, false, 0.0, std::nullopt,
         {0.0, 0.0099}},
        {"ToggleLoop turns the region on", 8.0, {A{A::SetLoop{2.0, 5.0}}, A{A::ToggleLoop{}}}, A{A::ToggleLoop{}},
         false, 0.0, std::pair(2.0, 5.0), {2.0, 5.0}},
        {"ClearLoop resets the region", 8.0, {A{A::SetLoop{2.0, 5.0}}}, A{A::ClearLoop{}}, false, 0.0, std::nullopt,
         {0.0, 8.0}},
        {"Seek clamps into the project", 8.0, {}, A{A::Seek{-3.0}}, false, 0.0, std::nullopt, {0.0, 8.0}},
        {"PlayFrom seeks and plays", 8.0, {}, A{A::PlayFrom{3.5}}, true, 3.5, std::nullopt, {0.0, 8.0}},
        {"Pause keeps the playhead", 8.0, {A{A::PlayFrom{3.5}}}, A{A::Pause{}}, false, 3.5, std::nullopt, {0.0, 8.0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaybackRig rig;
        const le::Session session = playback_session(row.project_seconds);
        rig.state->reset(session, 0);
        for (const UiAction& action : row.before) {
            rig.state->transport_command(action, session);
        }
        rig.state->transport_command(row.action, session);
        EXPECT_EQ(rig.state->playing(), row.playing);
        EXPECT_NEAR(rig.state->playhead(), row.playhead, 1e-9);
        ASSERT_EQ(rig.state->mix().loop.has_value(), row.loop.has_value());
        EXPECT_EQ(rig.state->loop_on(), row.loop.has_value());
        if (row.loop) {
            EXPECT_NEAR(rig.state->mix().loop->first, row.loop->first, 1e-9);
            EXPECT_NEAR(rig.state->mix().loop->second, row.loop->second, 1e-9);
        }
        EXPECT_NEAR(rig.state->loop_start(), row.region.first, 1e-9);
        EXPECT_NEAR(rig.state->loop_end(), row.region.second, 1e-4);
    }
}

TEST(PlaybackTransport, MixActionsSpeedSoloAndEmptySessions) {
    PlaybackRig rig;
    const le::Session session = playback_session(4.0);
    rig.state->reset(session, 0);
    EXPECT_EQ(rig.state->mix().muted, (std::array<bool, 5>{true, true, true, false, false}))
        << "a session without audio listens to the score";

    rig.state->transport_command(UiAction{UiAction::SetSpeed{2.0}}, session);
    EXPECT_EQ(rig.state->mix().rate, 2.0) << "the rate is stored as given";

    // Rows: the action, then the solo channel and channel 2's mute after it.
    struct Row {
        const char* name;
        UiAction action;
        std::uint8_t solo;
        bool muted2;
    };
    const Row rows[] = {
        {"solo 2 unmutes it", UiAction{UiAction::ToggleSolo{2}}, 2, false},
        {"muting the soloed channel clears the solo", UiAction{UiAction::ToggleMute{2}}, le::no_solo_channel, true},
        {"solo 2 again", UiAction{UiAction::ToggleSolo{2}}, 2, false},
        {"soloing the soloed channel again clears the solo", UiAction{UiAction::ToggleSolo{2}}, le::no_solo_channel,
         false},
        {"solo 3", UiAction{UiAction::ToggleSolo{3}}, 3, false},
        {"unmuting another channel while 3 is soloed clears the solo", UiAction{UiAction::ToggleMute{0}},
         le::no_solo_channel, false},
        {"a channel out of range changes nothing", UiAction{UiAction::ToggleSolo{9}}, le::no_solo_channel, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.state->transport_command(row.action, session);
        EXPECT_EQ(rig.state->mix().solo, row.solo);
        EXPECT_EQ(rig.state->mix().muted[2], row.muted2);
    }

    const le::Session empty(le::Project::create("empty"), {});
    PlaybackRig blank;
    blank.state->reset(empty, 0);
    EXPECT_FALSE(blank.state->render_pending()) << "nothing to render";
    blank.state->transport_command(UiAction{UiAction::Play{}}, empty);
    EXPECT_FALSE(blank.state->playing());
    EXPECT_FALSE(blank.state->build_pending());
}

TEST(PlaybackTransport, PlayBeforeTheRenderSoundsOnceRenderAndBuildAreIn) {
    PlaybackRig rig;
    const le::Session session = playback_session(1.0);
    rig.state->reset(session, 0);
    ASSERT_TRUE(rig.state->render_pending());
    rig.state->transport_command(UiAction{UiAction::SetSpeed{2.0}}, session);
    rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    EXPECT_TRUE(rig.state->playing());
    EXPECT_FALSE(rig.state->has_main_player());
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    EXPECT_FALSE(rig.state->rendered_tracks().empty());
    const le::SessionPlayer& player = *rig.state->main_player();
    EXPECT_TRUE(player.playing->load());
    EXPECT_NEAR(player.pitch->load(), -12.0 * std::log2(1.5), 1e-3) << "2.0 is played at 1.5";
    const auto device = rig.device(0);
    ASSERT_TRUE(device);
    // The player may start before the render is ahead of it: it holds,
    // silent, until the score is there.
    float peak = 0.0f;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int call = 0; peak == 0.0f && std::chrono::steady_clock::now() < deadline; ++call) {
        const auto samples = stepped_output::step(*device, 1024);
        ASSERT_TRUE(samples);
        peak = peak_of(*samples);
        std::this_thread::sleep_for(24ms);  // no faster than the device would: the clock probe watches
    }
    EXPECT_GT(peak, 0.0f) << "the score sounds";
}

// The window's shell holds renders until its first frame is up: a render
// asked for before then starts only when it is, and a Play waits for it.
TEST(PlaybackPoll, ARenderHeldUntilTheWindowShowsStartsThenAndAPlayWaitsForIt) {
    PlaybackRig rig;
    rig.state->hold_renders_until_shown();
    const le::Session session = playback_session(1.0);
    rig.state->reset(session, 0);
    EXPECT_TRUE(rig.state->render_pending());
    rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    EXPECT_TRUE(rig.state->playing());
    EXPECT_TRUE(rig.state->preparing());
    // A render that ran would offer its list within milliseconds.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(rig.state->poll_playback());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(rig.state->rendered_tracks().empty());
    EXPECT_FALSE(rig.state->has_main_player());
    EXPECT_TRUE(rig.state->preparing());
    rig.state->window_shown();
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player() && !rig.state->render_pending(); }));
    EXPECT_FALSE(rig.state->rendered_tracks().empty());
    // Once shown, renders start when asked for.
    rig.state->rerender(session, 1);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    // A session without content, rendered again or reset to, drops a held
    // render: the old score does not come back once the window shows.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset to an empty session" : "an empty session rendered again");
        PlaybackRig held;
        held.state->hold_renders_until_shown();
        held.state->reset(session, 0);
        const le::Session empty(le::Project::create("empty"), {});
        if (reset) {
            held.state->reset(empty, 0);
        } else {
            held.state->rerender(empty, 0);
        }
        EXPECT_FALSE(held.state->render_pending());
        held.state->window_shown();
        EXPECT_FALSE(held.state->render_pending());
        ASSERT_FALSE(held.state->poll_playback());
        EXPECT_TRUE(held.state->rendered_tracks().empty());
    }
}

// A build that finished but was not polled yet, dropped (here by a reset):
// its player is retired like any other, off the calling thread, so the UI
// thread never waits for the player's stream to close.
TEST(PlaybackPoll, DroppingAFinishedUnpolledBuildDoesNotWaitForItsStreamToClose) {
    PlaybackRig rig;
    rig.configure([](std::size_t, stepped_output::SteppedState& device) { device.hold_close = true; });
    rig.state->start_player_build(constant_tracks(2.0));
    std::shared_ptr<stepped_output::SteppedState> device;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(device = rig.latest_device()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(device);
    // However the test ends, the held close is let go (the rig's end waits for it).
    struct LetGo {
        std::shared_ptr<stepped_output::SteppedState> device;
        ~LetGo() { stepped_output::release(*device, &stepped_output::SteppedState::hold_close); }
    } const let_go{device};
    ASSERT_TRUE(stepped_output::wait_stepped(*device, [&] { return device->playing; }));
    // The job sends its player right after the stream plays (were it later,
    // the drop would find nothing and the test would show nothing).
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(rig.state->build_pending());
    auto dropped = std::async(std::launch::async, [&] {
        rig.state->reset(le::Session(le::Project::create("empty"), {}), 0);
    });
    const bool returned = dropped.wait_for(5s) == std::future_status::ready;
    stepped_output::release(*device, &stepped_output::SteppedState::hold_close);
    dropped.wait();
    EXPECT_TRUE(returned) << "the reset waited for the dropped player's stream to close";
    EXPECT_FALSE(rig.state->build_pending());
    EXPECT_TRUE(stepped_output::wait_stepped(*device, [&] { return device->closed; }));
}

TEST(PlaybackPoll, TheSeekWindowHoldsThePlayheadFor85Milliseconds) {
    PlaybackRig rig;
    const le::Session session = playback_session(40.0);
    ASSERT_TRUE(rig.build_main(constant_tracks(35.0)));
    const auto device = rig.device(0);
    rig.state->transport_command(UiAction{UiAction::Seek{30.0}}, session);
    rig.now += 85ms;
    ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
    EXPECT_EQ(rig.state->playhead(), 30.0) << "the old position is ignored within 85 ms";
    ASSERT_TRUE(stepped_output::step(*device, 480));
    rig.now += 1ms;
    ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
    EXPECT_EQ(rig.state->playhead(), rig.state->main_player()->position().seconds);
    EXPECT_NEAR(rig.state->playhead(), 30.0, 0.02) << "after 86 ms the playhead follows the output";
}

TEST(PlaybackPoll, RendersAndBuildsReplacePlayersWithoutLosingThePosition) {
    PlaybackRig rig;
    const le::Session session = playback_session(2.0);
    rig.state->reset(session, 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    EXPECT_FALSE(rig.state->has_main_player());

    // A new build continues from the old player's position.
    ASSERT_TRUE(rig.build_main(constant_tracks(2.0)));
    rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    for (int call = 0; call < 10; ++call) {
        ASSERT_TRUE(stepped_output::step(*rig.device(0), 4800));
    }
    const double reached = rig.state->main_player()->position().seconds;
    EXPECT_NEAR(reached, 1.0, 1e-9);
    ASSERT_TRUE(rig.build_main(constant_tracks(2.0)));
    EXPECT_EQ(rig.state->playhead(), reached);
    ASSERT_TRUE(stepped_output::step(*rig.device(1), 16));
    EXPECT_NEAR(rig.state->main_player()->position().seconds, reached, 0.001);
    EXPECT_TRUE(stepped_output::wait_stepped(*rig.device(0), [&] { return rig.device(0)->closed; }))
        << "the old player was retired";

    // A render that arrives while stopped retires the main player; the next
    // Play builds at the playhead.
    rig.state->transport_command(UiAction{UiAction::Pause{}}, session);
    rig.state->transport_command(UiAction{UiAction::Seek{0.5}}, session);
    rig.state->rerender(session, 1);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    EXPECT_FALSE(rig.state->has_main_player());
    rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    ASSERT_TRUE(rig.state->build_pending());
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    EXPECT_EQ(rig.state->playhead(), 0.5);
    ASSERT_TRUE(stepped_output::step(*rig.device(2), 16));
    EXPECT_NEAR(rig.state->main_player()->position().seconds, 0.5, 0.001);
}

// The threads of this process named as job workers.
int job_workers() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "lorvane-worker" ? 1 : 0;
    }
    return count;
}

// A burst of edits on a long score, each asking for a new render while the
// one before still runs (as Quantize and a run of Undo and Redo do): a
// render given up is waited for before the next starts, so at most one
// render worker runs beside one that is just ending (nothing else runs a
// job here), and the burst's last render is the one that goes on.
TEST(PlaybackPoll, ABurstOfEditsNeverStacksRenders) {
    PlaybackRig rig;
    const auto edited = [](int edit) {
        le::Project project = le::Project::create("burst");
        project.end_tick = 200 * 1920;
        for (std::uint64_t i = 0; i < 4000; ++i) {
            const auto key = static_cast<std::uint8_t>(40 + (i * 7 + static_cast<std::uint64_t>(edit)) % 40);
            project.add_note_with(i * 96, i * 96 + 400, key, le::NoteHand::Right, 90);
        }
        return le::Session(std::move(project), {});
    };
    // A render an earlier case gave up may still be ending (within a block
    // of its cancellation): the count starts once none is left. None over
    // a run of looks, as a worker making a thread of its own goes by that
    // thread's name for a moment.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int none_seen = 0; none_seen < 20 && std::chrono::steady_clock::now() < deadline;) {
        none_seen = job_workers() == 0 ? none_seen + 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(job_workers(), 0);
    rig.state->reset(edited(0), 0);
    int most = 0;
    for (int edit = 1; edit <= 25; ++edit) {
        rig.state->rerender(edited(edit), 0);
        for (int poll = 0; poll < 10; ++poll) {
            ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
            most = std::max(most, job_workers());
            std::this_thread::sleep_for(3ms);
        }
    }
    EXPECT_LE(most, 2) << most;
    EXPECT_GE(most, 1);
    EXPECT_TRUE(rig.state->render_pending());
}

// The bytes the render buffers among `tracks` reserve: their Score and
// Click (the session's own recordings are no render's).
std::uint64_t render_bytes_of(std::span<const le::TrackBuffer> tracks) {
    std::uint64_t bytes = 0;
    for (const le::TrackBuffer& track : tracks) {
        if (track.kind == le::TrackKind::Score || track.kind == le::TrackKind::Click) {
            const auto& zeroed = track.track.zeroed_samples();
            bytes += (zeroed ? zeroed->size() : track.track.buffer().samples.capacity()) * sizeof(float);
        }
    }
    return bytes;
}

// The bytes of a list's Score and of its Click, and from them one render's
// worth: both Score buffers (the stream and the whole), the click and the
// synthesizer checkpoints a whole render keeps for the next one.
struct RenderSizes {
    std::uint64_t score = 0;
    std::uint64_t click = 0;
    std::uint64_t checkpoints = 0;
    std::uint64_t worth() const { return 2 * score + click + checkpoints; }
};
RenderSizes render_sizes(std::span<const le::TrackBuffer> tracks) {
    RenderSizes sizes;
    for (const le::TrackBuffer& track : tracks) {
        if (track.kind == le::TrackKind::Score) {
            sizes.score += render_bytes_of(std::span(&track, 1));
        } else if (track.kind == le::TrackKind::Click) {
            sizes.click += render_bytes_of(std::span(&track, 1));
        }
    }
    return sizes;
}

// The bytes of what the next score render starts from: the last render's
// samples before their level and its checkpoints.
std::uint64_t resume_bytes(const PlaybackState& state) {
    const std::shared_ptr<const le::ScoreResumeState> resume = state.score_resume_state();
    if (!resume) return 0;
    std::uint64_t bytes = resume->raw ? resume->raw->size() * sizeof(float) : 0;
    for (const auto& checkpoint : resume->checkpoints) bytes += checkpoint->bytes();
    return bytes;
}

// The bytes of the checkpoints the last score render kept.
std::uint64_t checkpoint_bytes(const PlaybackState& state) {
    const std::shared_ptr<const le::ScoreResumeState> resume = state.score_resume_state();
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; resume && i < resume->checkpoints.size(); ++i) bytes += resume->checkpoints[i]->bytes();
    return bytes;
}

// Whether the list still renders its score (a render in flight's stream).
bool still_rendering(std::span<const le::TrackBuffer> tracks) {
    return std::any_of(tracks.begin(), tracks.end(),
                       [](const le::TrackBuffer& track) { return track.progress != nullptr; });
}

// Waits at most 20 s for `done`.
bool settles(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Once no job of an earlier case runs, none of its render buffers is alive
// and none of its holders is still going away (a retired player closing).
bool nothing_left_running() {
    return settles([] {
        return job_workers() == 0 && le::render_memory().live_bytes == 0 &&
               le::render_memory().releasing_holders == 0;
    });
}

// A score of `count` notes, a note every 96 ticks (20 a second), over
// `seconds`; `shift` moves the keys, as an edit of every note would.
le::Session note_session(double seconds, std::uint64_t count, std::uint64_t shift) {
    le::Project project = le::Project::create("edited");
    project.end_tick = static_cast<std::uint64_t>(std::llround(seconds * 1920.0));
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto key = static_cast<std::uint8_t>(40 + (i * 7 + shift) % 40);
        project.add_note_with(i * 96, i * 96 + 400, key, le::NoteHand::Right, 90);
    }
    return le::Session(std::move(project), {});
}

// The render buffers of a burst of edits on a long score while it plays
// (Quantize, then Undo and Redo in turn): each render given up lets go of
// its buffers before the next allocates, so that what is alive never
// passes two renders' worth (a render's worth being its two Score buffers
// and its click): the tracks the player sounds and the render in flight.
// A render's worth here (200 s) is about 175 MB; renders stacked as they
// once were hold one streamed score and click for every edit.
TEST(PlaybackPoll, ABurstOfEditsHoldsAtMostTwoRendersWorthOfBuffers) {
    ASSERT_TRUE(nothing_left_running());
    PlaybackRig rig;
    const auto edited = [](int edit) { return note_session(200.0, 4000, edit % 2 == 0 ? 0 : 3); };
    rig.state->reset(edited(0), 0);
    ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
    rig.state->transport_command(UiAction{UiAction::Play{}}, edited(0));
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    le::restart_render_memory_peak();
    for (int edit = 1; edit <= 25; ++edit) {
        rig.state->rerender(edited(edit), 0);
        for (int poll = 0; poll < 10; ++poll) {
            ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
            std::this_thread::sleep_for(3ms);
        }
    }
    // The last render's stream is out and its first blocks are in: both its
    // Score buffers are had.
    ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
    for (const le::TrackBuffer& track : rig.state->rendered_tracks()) {
        if (track.progress) {
            ASSERT_TRUE(settles([&] { return track.progress->ready_frames.load() > 0; }));
        }
    }
    const std::uint64_t peak = le::render_memory().peak_bytes;
    // The last render's stream: its Score is one of a render's two Score
    // buffers, and every render of the burst has the same length.
    // Without the checkpoints of a render (the one in flight has not taken
    // them yet): the bound holds even so.
    const RenderSizes sizes = render_sizes(rig.state->rendered_tracks());
    const std::uint64_t worth = sizes.worth();
    RecordProperty("peak_bytes", std::to_string(peak));
    RecordProperty("render_worth_bytes", std::to_string(worth));
    EXPECT_GT(worth, 150'000'000u);
    EXPECT_LE(peak, 2 * worth) << peak << " bytes against a render's worth of " << worth;
    EXPECT_GE(peak, sizes.score + sizes.click);
    EXPECT_TRUE(rig.state->playing());
}

// The most a render and the tracks a player sounds hold together: a Play
// over the stream of a render that has finished since (the stream, the
// whole score it finished with and its click) while the next edit's render
// has both its Score buffers. Two renders' worth, and no more.
TEST(PlaybackPoll, APlayOverAFinishedStreamBesideTheNextRenderHoldsTwoRendersWorth) {
    ASSERT_TRUE(nothing_left_running());
    PlaybackRig rig;
    const le::Session first = note_session(6.0, 40, 0);
    rig.state->reset(first, 0);
    ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
    rig.state->transport_command(UiAction{UiAction::Play{}}, first);
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player() && !rig.state->render_pending(); }));
    // Far on, so that the player stays over the stream until the next
    // render has nearly finished.
    rig.state->transport_command(UiAction{UiAction::Seek{5.5}}, first);
    le::restart_render_memory_peak();
    const std::uint64_t waits = le::render_memory().room_waits;

    rig.state->rerender(note_session(6.0, 40, 5), 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    RenderSizes sizes = render_sizes(rig.state->rendered_tracks());
    sizes.checkpoints = checkpoint_bytes(*rig.state);
    const std::uint64_t peak = le::render_memory().peak_bytes;
    RecordProperty("peak_bytes", std::to_string(peak));
    RecordProperty("render_worth_bytes", std::to_string(sizes.worth()));
    EXPECT_LE(peak, 2 * sizes.worth()) << peak << " bytes against a render's worth of " << sizes.worth();
    EXPECT_GE(peak, 3 * sizes.score + sizes.click)
        << "the stream, the whole score and the next render's stream were alive at once";
    EXPECT_EQ(le::render_memory().room_waits, waits) << "a render with room to allocate never waits";
    EXPECT_TRUE(rig.state->playing());
}

// The worst timing of an edit while a player sounds over the stream of a
// finished render (its stream, its whole score and its click): another
// thread still holds an older render's stream after its owner let it go,
// either a build that the edit dropped while it opens its device or a
// retired player whose output has not stopped yet. The next render, whose
// score's buffers would pass two renders' worth beside it, waits for it
// and goes on as soon as it lets go.
TEST(PlaybackPoll, TheNextRenderWaitsForAHolderGoingAwayRatherThanPassTwoRendersWorth) {
    using stepped_output::SteppedState;
    enum class Holder { DroppedBuild, RetiredPlayer };
    for (const Holder holder : {Holder::DroppedBuild, Holder::RetiredPlayer}) {
        const bool dropped_build = holder == Holder::DroppedBuild;
        SCOPED_TRACE(dropped_build ? "a build dropped while it opens its device"
                                   : "a retired player whose output has not stopped");
        ASSERT_TRUE(nothing_left_running());
        PlaybackRig rig;
        // The first player's output closes, or the second player's device
        // opens, only when the test lets it.
        const std::size_t held = dropped_build ? 1 : 0;
        bool SteppedState::*const hold = dropped_build ? &SteppedState::hold_open : &SteppedState::hold_close;
        rig.configure([held, hold](std::size_t index, SteppedState& device) {
            if (index == held) {
                device.*hold = true;
            }
        });
        // However the case ends, no device is held after it: a held one
        // would keep its thread, and the next case would wait for it.
        struct LetGo {
            std::shared_ptr<PlaybackRig::Devices> devices;
            std::size_t index;
            bool SteppedState::*hold;
            ~LetGo() {
                std::shared_ptr<SteppedState> device;
                {
                    const std::lock_guard lock(devices->mutex);
                    devices->configure = nullptr;
                    if (index < devices->list.size()) device = devices->list[index];
                }
                if (device) stepped_output::release(*device, hold);
            }
        } const let_go{rig.devices, held, hold};
        const le::Session first = note_session(8.0, 160, 0);
        rig.state->reset(first, 0);
        ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
        rig.state->transport_command(UiAction{UiAction::Play{}}, first);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player() && !rig.state->render_pending(); }));
        le::restart_render_memory_peak();
        const std::uint64_t waits = le::render_memory().room_waits;

        rig.state->rerender(note_session(8.0, 160, 3), 0);
        const auto held_device = [&] { return rig.device(held); };
        const auto device_is = [&](bool SteppedState::*flag) {
            const auto device = held_device();
            if (!device) {
                return false;
            }
            const std::lock_guard lock(device->mutex);
            return (*device).*flag;
        };
        if (dropped_build) {
            // Once the second render's stream reaches the playhead a build
            // over it opens its device.
            ASSERT_TRUE(rig.poll_until([&] {
                const auto device = held_device();
                if (!device) {
                    return false;
                }
                const std::lock_guard lock(device->mutex);
                return device->host_opens > 0;
            }));
        } else {
            // A player over the second render's stream replaces the first,
            // whose output is still closing, and the second render finishes.
            ASSERT_TRUE(rig.poll_until([&] {
                return rig.device(1) && device_is(&SteppedState::closing) &&
                       !rig.state->render_pending();
            }));
        }
        rig.state->rerender(note_session(8.0, 160, 6), 0);
        // A render that did not wait hands out its stream.
        ASSERT_TRUE(rig.poll_until([&] {
            return le::render_memory().waiting_renders == 1 || still_rendering(rig.state->rendered_tracks());
        }));
        EXPECT_EQ(le::render_memory().waiting_renders, 1u);
        EXPECT_EQ(le::render_memory().room_waits, waits + 1);
        EXPECT_EQ(le::render_memory().releasing_holders, 1u);
        const std::uint64_t waiting_live = le::render_memory().live_bytes;
        EXPECT_FALSE(still_rendering(rig.state->rendered_tracks())) << "the third render has no stream yet";

        stepped_output::release(*held_device(), hold);
        // Its stream comes out and its first blocks are in: both its Score
        // buffers are had.
        ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
        for (const le::TrackBuffer& track : rig.state->rendered_tracks()) {
            if (track.progress) {
                ASSERT_TRUE(settles([&] { return track.progress->ready_frames.load() > 0; }));
            }
        }
        EXPECT_EQ(le::render_memory().waiting_renders, 0u);
        // The render may go on as soon as the holder's tracks are let go,
        // a moment before the holder itself ends on its thread.
        EXPECT_TRUE(settles([] { return le::render_memory().releasing_holders == 0; }));
        const std::uint64_t peak = le::render_memory().peak_bytes;
        const RenderSizes sizes = render_sizes(rig.state->rendered_tracks());
        EXPECT_GT(waiting_live + 2 * sizes.score, 2 * sizes.worth())
            << "the score's buffers would not have fitted beside the holder";
        EXPECT_LE(peak, 2 * sizes.worth()) << peak << " bytes against a render's worth of " << sizes.worth();
        EXPECT_TRUE(rig.state->playing());
    }
}

// A render given up after it had finished (the edit came before the frame
// that would have taken its list) fed the cache on its way out: its tracks
// go once its worker has ended, before the render that waited for it
// begins, and only the finished list before it stays alive, beside what
// the next render starts from (the last render's samples before their
// level, of the same length here, and its checkpoints).
TEST(PlaybackPoll, ARenderGivenUpAfterItFinishedLeavesNothingBehind) {
    ASSERT_TRUE(nothing_left_running());
    PlaybackRig rig;
    rig.state->reset(note_session(6.0, 40, 0), 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    const std::uint64_t finished = render_bytes_of(rig.state->rendered_tracks());
    ASSERT_TRUE(rig.poll_until([&] { return le::render_memory().live_bytes == finished + resume_bytes(*rig.state); }))
        << le::render_memory().live_bytes << " bytes";

    // The edit's render hands out its stream, then runs to its end with no
    // frame to take it.
    rig.state->rerender(note_session(6.0, 40, 5), 0);
    ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
    std::shared_ptr<const playback_core::RenderProgress> progress;
    for (const le::TrackBuffer& track : rig.state->rendered_tracks()) {
        progress = track.progress ? track.progress : progress;
    }
    ASSERT_TRUE(progress);
    ASSERT_TRUE(settles([&] { return progress->state.load() == playback_core::RenderProgress::Complete; }));
    ASSERT_TRUE(settles([] { return job_workers() == 0; }));
    ASSERT_TRUE(rig.state->render_pending());
    rig.state->hold_renders_until_shown();
    rig.state->rerender(note_session(6.0, 40, 9), 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_retiring(); }));
    EXPECT_EQ(le::render_memory().live_bytes, finished + resume_bytes(*rig.state));

    rig.state->window_shown();
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    EXPECT_EQ(le::render_memory().live_bytes, render_bytes_of(rig.state->rendered_tracks()) + resume_bytes(*rig.state))
        << "the list before it has gone";
}

// A player over the stream of a render that an edit gives up plays on
// over that stream until the next render reaches the playhead. The
// finished list from before the stream stays, here and in the cache: it is
// what an Undo back to it plays at once, without rendering anything again.
// Beside the next render only the stream and that list are alive.
TEST(PlaybackPoll, AnUndoWhilePlayingOverAGivenUpStreamPlaysTheFinishedListAtOnce) {
    ASSERT_TRUE(nothing_left_running());
    PlaybackRig rig;
    const le::Session original = note_session(4.0, 40, 0);
    rig.state->reset(original, 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    const std::vector<le::TrackBuffer> finished(rig.state->rendered_tracks().begin(),
                                                rig.state->rendered_tracks().end());
    const std::uint64_t finished_bytes = render_bytes_of(finished);

    const le::Session longer = note_session(200.0, 4000, 3);
    rig.state->rerender(longer, 0);
    ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
    rig.state->transport_command(UiAction{UiAction::Play{}}, longer);
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    const std::uint64_t stream = render_bytes_of(rig.state->rendered_tracks());

    // A third edit, held until its given-up predecessor has ended.
    rig.state->hold_renders_until_shown();
    rig.state->rerender(note_session(100.0, 2000, 7), 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_retiring(); }));
    EXPECT_TRUE(rig.state->playing());
    EXPECT_TRUE(rig.state->has_main_player());
    EXPECT_EQ(le::render_memory().live_bytes, stream + finished_bytes);

    // Undo back to the first score: both its tracks come from the cache.
    le::restart_render_memory_peak();
    rig.state->rerender(original, 0);
    rig.state->window_shown();
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    const std::span<const le::TrackBuffer> undone = rig.state->rendered_tracks();
    ASSERT_EQ(undone.size(), finished.size());
    for (std::size_t i = 0; i < finished.size(); ++i) {
        EXPECT_EQ(undone[i].kind, finished[i].kind);
        EXPECT_EQ(undone[i].progress, nullptr);
        EXPECT_EQ(undone[i].track.playback_source().get(), finished[i].track.playback_source().get()) << "track " << i;
    }
    EXPECT_EQ(le::render_memory().peak_bytes, stream + finished_bytes) << "the Undo rendered something again";
    EXPECT_TRUE(rig.state->playing());
}

TEST(PlaybackPoll, AnAuditionPlaysAtTheMainMasterGainBesideAStoppedMainPlayer) {
    float peaks[2] = {};
    for (const int round : {0, 1}) {
        SCOPED_TRACE(round);
        PlaybackRig rig;
        const le::Session session = playback_session(2.0);
        ASSERT_TRUE(rig.build_main(constant_tracks(2.0)));
        rig.state->transport_command(UiAction{UiAction::SetMasterGain{round == 0 ? 0.0f : 0.4f}}, session);
        rig.state->start_audition(60, 100, 0);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_audition_player(); }));
        EXPECT_FALSE(rig.state->playing());
        EXPECT_FALSE(rig.state->main_player()->playing->load()) << "the main player stays stopped";
        const auto audition = rig.device(1);
        ASSERT_TRUE(audition);
        // Past the gain's glide from the build's default mix.
        ASSERT_TRUE(stepped_output::step(*audition, 4096));
        for (int call = 0; call < 2; ++call) {
            const auto samples = stepped_output::step(*audition, 2048);
            ASSERT_TRUE(samples);
            peaks[round] = std::max(peaks[round], peak_of(*samples));
        }
        EXPECT_EQ(rig.state->main_player()->position().seconds, 0.0) << "the main player is untouched";
    }
    EXPECT_GT(peaks[1], 0.0f);
    EXPECT_LT(peaks[0], 0.05f * peaks[1]) << "a silent main master silences the audition";
}

TEST(PlaybackPoll, AStreamErrorRetiresThePlayerAndReturnsItsText) {
    output_core::FakeDeviceSetup device = output_core::fake_stereo_device("fake");
    device.fault = output_core::FakeFault{output_core::StreamFailureKind::Backend, 3, "the device was unplugged"};
    PlayerEnvironment environment;
    environment.platform = [device] {
        stream_core::PlaybackPlatform platform = stream_core::default_playback_platform();
        platform.open_host = [device] {
            return std::unique_ptr<output_core::OutputHost>(
                std::make_unique<output_core::FakeHost>(output_core::FakeHostSetup{{device}, 0, std::nullopt}));
        };
        platform.realtime = [] {
            return std::unique_ptr<stream_core::RealtimeService>(std::make_unique<stream_core::FakeRealtimeService>());
        };
        return platform;
    };
    PlaybackState state(std::move(environment));
    const le::Session session = playback_session(4.0);
    state.start_player_build(constant_tracks(4.0));
    std::optional<std::string> error;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!error && std::chrono::steady_clock::now() < deadline) {
        error = state.poll_playback();
        if (state.has_main_player() && !state.playing()) {
            state.transport_command(UiAction{UiAction::Play{}}, session);
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "audio output backend reported a stream error");
    EXPECT_FALSE(state.has_main_player());
    EXPECT_FALSE(state.playing());
}

TEST(PlaybackObserver, RepaintsOnlyWhileSomethingMovesAndEndsWithItsPlayer) {
    const std::size_t before = stepped_output::settled_task_count();
    {
        PlaybackRig rig;
        const le::Session session = playback_session(4.0);
        ASSERT_TRUE(rig.build_main(constant_tracks(4.0)));
        const int settled = rig.repaints->load();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(rig.repaints->load(), settled) << "a stopped player asks for no frame";

        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        ASSERT_TRUE(stepped_output::step(*rig.device(0), 480));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (rig.repaints->load() == settled && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GT(rig.repaints->load(), settled) << "a moving position asks for a frame";

        // Retiring stops the output and ends its observer.
        rig.state->transport_command(UiAction{UiAction::Stop{}}, session);
        rig.state->rerender(le::Session(le::Project::create("empty"), {}), 0);
        EXPECT_FALSE(rig.state->has_main_player());
        EXPECT_TRUE(stepped_output::wait_stepped(*rig.device(0), [&] { return rig.device(0)->closed; }));
    }
    EXPECT_TRUE(stepped_output::tasks_return_to(before)) << "no observer or worker outlives its player";
}

TEST(PlaybackObserver, ADroppedRecordLeavesNoThreadBehind) {
    const std::size_t before = stepped_output::settled_task_count();
    {
        PlaybackRig rig;
        const le::Session session = playback_session(4.0);
        ASSERT_TRUE(rig.build_main(constant_tracks(4.0)));
        rig.state->start_audition(64, 90, 2);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_audition_player(); }));
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    }
    EXPECT_TRUE(stepped_output::tasks_return_to(before)) << "dropping the record drops every output";
}

// Through the real device layer. tests/play_alsa_check.py runs these with
// an ALSA configuration of its own and a directory; skipped without them.
const char* alsa_check_directory() { return std::getenv("LORVANE_PLAY_CHECK_DIR"); }

TEST(PlaybackAlsa, AScorePlaysIntoTheDefaultDevice) {
    const char* directory = alsa_check_directory();
    if (directory == nullptr) GTEST_SKIP() << "run by play_alsa_check.py";
    const std::size_t before = stepped_output::settled_task_count();
    std::uint32_t device_rate = 0;
    {
        PlaybackState state(default_player_environment({}));
        // A short score (its render under the sanitizers takes seconds, the
        // demo's a minute): four synth keys notes, one every half second.
        le::Project project = le::Project::create("alsa");
        for (std::uint64_t i = 0; i < 4; ++i) {
            project.add_note_with(i * 960, i * 960 + 900, static_cast<std::uint8_t>(60 + 4 * i), le::NoteHand::Right,
                                  96);
        }
        project.end_tick = 5 * 960;
        project.normalize();
        const le::Session session(std::move(project), {});
        state.reset(session, 2);
        // The whole render first: under the sanitizers it is slower than
        // real time, and a playhead that waits for it would put silence
        // into the file that is compared.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (state.render_pending()) {
            if (std::optional<std::string> error = state.poll_playback()) FAIL() << "render error: " << *error;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the render ends";
            std::this_thread::sleep_for(5ms);
        }
        state.transport_command(UiAction{UiAction::Play{}}, session);
        // About a second of sound, then Stop.
        while (!(state.main_player() != nullptr && state.main_player()->position().seconds >= 1.0)) {
            if (std::optional<std::string> error = state.poll_playback()) FAIL() << "playback error: " << *error;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "render " << state.render_pending() << " build " << state.build_pending() << " player "
                << state.has_main_player() << " playing " << state.playing();
            std::this_thread::sleep_for(5ms);
        }
        device_rate = state.main_player()->output->sample_rate();
        // Every frame before this one was played under the mix below.
        const std::uint64_t played_frames = state.main_player()->output->snapshot().position_frames;
        state.transport_command(UiAction{UiAction::Stop{}}, session);
        // The output takes the Stop and its seek to 0 at its next block, which
        // it renders silent and writes: the file goes on past the frames
        // played, as it does whenever the device has room before it closes.
        while (state.main_player()->output->snapshot().position_frames != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the output takes the Stop";
            std::this_thread::sleep_for(5ms);
        }
        // The tracks played and their gains under the mix, for render-block.
        std::ofstream mix(std::filesystem::path(directory) / "mix.txt");
        mix << device_rate << ' ' << state.mix().master_gain << ' ' << played_frames << '\n';
        for (const le::TrackBuffer& track : state.rendered_tracks()) {
            const pcm_core::AudioBuffer& buffer = track.track.buffer();
            const std::span<const float> samples = track.track.samples();
            const std::string name = "track" + std::to_string(static_cast<int>(track.kind)) + ".raw";
            std::ofstream raw(std::filesystem::path(directory) / name, std::ios::binary);
            raw.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size() * sizeof(float)));
            mix << name << ' ' << buffer.sample_rate << ' ' << buffer.layout.channel_count() << ' '
                << state.mix().effective_gain(track.kind) << '\n';
        }
    }
    // The device is closed (its file complete) once the retired worker ends.
    EXPECT_TRUE(stepped_output::tasks_return_to(before));
}

TEST(PlaybackAlsa, ADefaultDeviceThatCannotOpenShowsThePlaybackErrorAndPlayTriesAgain) {
    if (alsa_check_directory() == nullptr) GTEST_SKIP() << "run by play_alsa_check.py";
    tessix_ui_harness::Harness h;
    AppServices services;
    auto playback = std::make_shared<PlaybackState>(default_player_environment({}));
    services.playback = playback;
    services.language_variable = "en";
    DesktopApp app(h.ctx(), &h.storage(), std::nullopt, std::move(services));
    app.install_session(playback_session(1.0), 2, std::nullopt, false);
    const auto playback_error = [&]() -> std::optional<std::string> {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            h.step_ctx([&](const tessix_ui::Context& ctx) { app.frame(ctx); });
            if (app.status()) {
                const auto* error = std::get_if<StatusLine::Error>(&app.status()->value);
                if (error == nullptr || error->key != "error.playback") return "another status";
                return error->detail;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        app.run_action(h.ctx(), UiAction{UiAction::Play{}});
        const std::optional<std::string> detail = playback_error();
        ASSERT_TRUE(detail.has_value()) << "no playback error shown";
        EXPECT_TRUE(detail->starts_with("audio device error: ")) << *detail;
        EXPECT_FALSE(playback->has_main_player());
        EXPECT_FALSE(playback->playing());
        app.run_action(h.ctx(), UiAction{UiAction::ClearStatus{}});
    }
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

// Two four-note chords and a melody note at 120 BPM: a 1.5 s project.
le::Session capture_session(std::uint8_t velocity) {
    le::Project project = le::Project::create("capture");
    for (std::uint64_t i = 0; i < 8; ++i) {
        const std::uint64_t start = i / 4 * 960;
        project.add_note_with(start, start + 900, static_cast<std::uint8_t>(48 + i % 4 * 7), le::NoteHand::Right,
                              velocity);
    }
    project.add_note_with(1920, 2600, 76, le::NoteHand::Right, 90);
    project.end_tick = 2880;
    project.normalize();
    return le::Session(std::move(project), {});
}

// What the device played, call by call, beside the whole render: a call
// that moved the playhead by its length plays the render's frames from
// where it started, bit for bit; a call that left it still (the render
// had not reached it) is silent. In a loop, the frames away from the
// loop's edge fades are the render's.
struct CaptureCheck {
    PlaybackRig& rig;
    const std::vector<float>& expected;  // interleaved stereo
    std::uint64_t held_calls = 0;
    std::uint64_t played_calls = 0;

    sync_core::PlaybackSnapshot snapshot() const { return rig.state->main_player()->output->snapshot(); }

    // One call; `loop` (start and end frames) when a loop plays and the
    // playhead stands inside it.
    void step(std::uint32_t frames, std::optional<std::pair<std::uint64_t, std::uint64_t>> loop = std::nullopt) {
        ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
        // No faster than a device at 44.1 kHz: the clock probe reports a
        // device that takes samples faster than it could play them.
        std::this_thread::sleep_for(std::chrono::microseconds(frames * 1'000'000ull / 44100));
        const std::uint64_t before = snapshot().position_frames;
        const auto samples = stepped_output::step(*rig.latest_device(), frames);
        ASSERT_TRUE(samples);
        const sync_core::PlaybackSnapshot after = snapshot();
        if (after.holding) {
            ++held_calls;
            ASSERT_TRUE(std::all_of(samples->begin(), samples->end(), [](float x) { return x == 0.0f; }));
            return;
        }
        if (after.ended || !after.playing || (!loop && after.position_frames < frames)) {
            return;  // the call that reached the end, or a stopped player
        }
        ++played_calls;
        const std::uint64_t edge = 200;  // beyond the 4 ms fade at 44.1 kHz
        std::uint64_t p = loop ? before : after.position_frames - frames;
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (loop && p >= loop->second) {
                p = loop->first;
            }
            const bool compared = !loop || (p >= loop->first + edge && p + edge < loop->second);
            if (compared && 2 * p + 1 < expected.size()) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>((*samples)[2 * i]), std::bit_cast<std::uint32_t>(expected[2 * p]))
                    << "frame " << p;
                ASSERT_EQ(std::bit_cast<std::uint32_t>((*samples)[2 * i + 1]),
                          std::bit_cast<std::uint32_t>(expected[2 * p + 1]))
                    << "frame " << p;
            }
            ++p;
        }
    }
};

// The score's samples at the level the render estimates before it is whole.
std::vector<float> streamed_render(const le::Project& project, le::PianoPatch patch) {
    const le::NoteRenderPlan plan = le::plan_note_render(project, patch, false);
    std::vector<float> samples(static_cast<std::size_t>(2 * plan.frames), 0.0f);
    EXPECT_TRUE(le::run_note_render(plan, samples, nullptr, nullptr, le::CancelToken()).has_value());
    return samples;
}

// A Play started at once plays the streamed render at its estimated level
// to its end, also once the render is whole: from a seek into the part not
// rendered yet (held silent until the render is there), from the start and
// in a loop. A Play started after the render is whole plays the whole
// render at its measured level, bit for bit; so does one after an edit.
TEST(PlaybackCapture, TheDevicePlaysTheWholeRenderBitForBit) {
    // The estimate differs from the measured level for some patch here, so
    // that a Play changing level on its way would be seen.
    bool levels_differ = false;
    for (const std::uint8_t instrument : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(instrument));
        PlaybackRig rig;
        const le::Session session = capture_session(90);
        const le::PianoPatch patch = instrument_patch(instrument);
        const auto whole = le::render_note_track(session.project(), patch, le::CancelToken(), false);
        ASSERT_TRUE(whole.has_value());
        const std::vector<float> streamed = streamed_render(session.project(), patch);
        levels_differ = levels_differ || streamed != whole->buffer().samples;

        rig.state->reset(session, instrument);
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
        EXPECT_EQ(rig.state->main_player()->output->sample_rate(), 44100u) << "the device runs at the tracks' rate";
        rig.state->transport_command(UiAction{UiAction::Seek{1.8}}, session);
        CaptureCheck check{rig, streamed};
        while (check.played_calls < 40 && !rig.state->main_player()->position().ended) {
            check.step(512);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(check.played_calls, 0u);

        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
        ASSERT_TRUE(rig.state->has_main_player()) << "the playing player stays";
        rig.state->transport_command(UiAction{UiAction::Seek{0.0}}, session);
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        rig.now += 1s;
        for (int call = 0; call < 60; ++call) {
            check.step(512);
            if (::testing::Test::HasFatalFailure()) return;
        }

        rig.state->transport_command(UiAction{UiAction::SetLoop{0.5, 1.0}}, session);
        rig.state->transport_command(UiAction{UiAction::Seek{0.5}}, session);
        ASSERT_TRUE(stepped_output::step(*rig.latest_device(), 512));  // takes the seek, fades in
        for (int call = 0; call < 30; ++call) {
            check.step(512, std::pair<std::uint64_t, std::uint64_t>(22050, 44100));
            if (::testing::Test::HasFatalFailure()) return;
        }
        rig.state->transport_command(UiAction{UiAction::ClearLoop{}}, session);

        // Paused, the streamed player goes; Play builds one over the whole render.
        rig.state->transport_command(UiAction{UiAction::Pause{}}, session);
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->has_main_player(); }));
        rig.state->transport_command(UiAction{UiAction::Seek{0.0}}, session);
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
        CaptureCheck measured{rig, whole->buffer().samples};
        while (measured.played_calls < 60 && !rig.state->main_player()->position().ended) {
            measured.step(512);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(measured.played_calls, 0u);

        // An edit while paused, then Play once it is rendered: a new player over it.
        rig.state->transport_command(UiAction{UiAction::Pause{}}, session);
        const le::Session edited = capture_session(40);
        const auto edited_whole = le::render_note_track(edited.project(), patch, le::CancelToken(), false);
        ASSERT_TRUE(edited_whole.has_value());
        rig.state->rerender(edited, instrument);
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->has_main_player() && !rig.state->render_pending(); }));
        rig.state->transport_command(UiAction{UiAction::Seek{0.0}}, edited);
        rig.state->transport_command(UiAction{UiAction::Play{}}, edited);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
        CaptureCheck after{rig, edited_whole->buffer().samples};
        while (after.played_calls < 60 && !rig.state->main_player()->position().ended) {
            after.step(512);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(after.played_calls, 0u);
    }
    EXPECT_TRUE(levels_differ);
}

// The Score track of the list a render hands out before it is whole (the
// one filling behind a progress), once the poll has taken it; none when the
// render ended before.
std::weak_ptr<const pcm_core::ZeroedSamples> streamed_score(PlaybackRig& rig) {
    std::weak_ptr<const pcm_core::ZeroedSamples> found;
    const auto taken = [&] {
        for (const le::TrackBuffer& track : rig.state->rendered_tracks()) {
            if (track.kind == le::TrackKind::Score && track.progress) {
                found = track.track.zeroed_samples();
                return true;
            }
        }
        return !rig.state->render_pending();
    };
    EXPECT_TRUE(rig.poll_until(taken));
    return found;
}

// Polls `count` times; a polled error fails the test.
void poll_times(PlaybackRig& rig, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::optional<std::string> error = rig.state->poll_playback()) {
            ADD_FAILURE() << "playback error: " << *error;
        }
    }
}

// The streamed samples (stored before their level) stay as what the next
// render starts from; a list or player holds them besides only while a
// Play over the stream lasts: with nothing playing the finished render is
// the one levelled copy of the score, and a Play over the stream keeps the
// stream until it stops. A Play over a list whose score was kept from an earlier
// render (no second buffer at all) is not replaced when it stops.
TEST(PlaybackPoll, TheScoreIsHeldOnceWhileNothingPlays) {
    const le::Session session = playback_session(20.0);
    {
        SCOPED_TRACE("nothing plays");
        PlaybackRig rig;
        rig.state->reset(session, 0);
        const std::weak_ptr<const pcm_core::ZeroedSamples> streamed = streamed_score(rig);
        ASSERT_FALSE(streamed.expired()) << "the render streamed its score";
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
        EXPECT_TRUE(rig.poll_until([&] { return streamed.use_count() == 1; }))
            << "the streamed samples are held by the next render's start alone";
        EXPECT_EQ(rig.state->score_resume_state()->raw, streamed.lock());
        ASSERT_EQ(rig.state->rendered_tracks().front().kind, le::TrackKind::Score);
        EXPECT_FALSE(rig.state->rendered_tracks().front().progress);
    }
    {
        SCOPED_TRACE("a Play over the stream");
        PlaybackRig rig;
        rig.state->reset(session, 0);
        const std::weak_ptr<const pcm_core::ZeroedSamples> streamed = streamed_score(rig);
        ASSERT_FALSE(streamed.expired()) << "the render streamed its score";
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player() && !rig.state->render_pending(); }));
        poll_times(rig, 20);
        EXPECT_TRUE(rig.state->has_main_player());
        EXPECT_FALSE(streamed.expired()) << "the playing player keeps its samples";
        rig.state->transport_command(UiAction{UiAction::Pause{}}, session);
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->has_main_player(); }));
        EXPECT_TRUE(rig.poll_until([&] { return streamed.use_count() == 1; }))
            << "stopped, only the next render's start holds the streamed samples";
    }
    {
        SCOPED_TRACE("a Play over a kept score");
        PlaybackRig rig;
        rig.state->reset(session, 0);
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
        rig.state->rerender(session, 0);
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending() && !rig.state->build_pending(); }));
        rig.state->transport_command(UiAction{UiAction::Pause{}}, session);
        poll_times(rig, 20);
        EXPECT_TRUE(rig.state->has_main_player()) << "the paused player is over the final samples already";
    }
}

// A device fills its whole buffer when its stream starts (ALSA starts
// once the buffer is full): with no player sounding, Play's player plays
// the render from the playhead in those first periods instead of silence,
// and the playhead reads where it plays at once. Paused before the output
// starts, the first periods stay silent and the player does not play.
TEST(PlaybackCapture, AFirstPlaySoundsFromTheDevicesFirstPeriod) {
    const le::Session session = capture_session(90);
    const auto whole = le::render_note_track(session.project(), instrument_patch(2), le::CancelToken(), false);
    ASSERT_TRUE(whole.has_value());
    const std::vector<float>& expected = whole->buffer().samples;
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused before the output starts" : "playing");
        PlaybackRig rig;
        rig.configure([](std::size_t, stepped_output::SteppedState& device) {
            device.calls_on_play = 3;
            device.frames_per_play_call = 512;
            device.hold_open = true;
        });
        rig.state->reset(session, 2);
        ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
        rig.state->transport_command(UiAction{UiAction::Seek{0.5}}, session);
        rig.state->transport_command(UiAction{UiAction::Play{}}, session);
        std::shared_ptr<stepped_output::SteppedState> device;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(device = rig.latest_device()) || !stepped_output::wait_stepped(*device, [&] { return device->host_opens > 0; })) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the build opens a device";
            std::this_thread::sleep_for(1ms);
        }
        if (paused) rig.state->transport_command(UiAction{UiAction::Pause{}}, session);
        stepped_output::release(*device, &stepped_output::SteppedState::hold_open);
        ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
        std::vector<std::vector<float>> first;
        {
            const std::lock_guard lock(device->mutex);
            first = device->calls;
        }
        ASSERT_EQ(first.size(), 3u);
        if (paused) {
            for (const auto& call : first) {
                EXPECT_TRUE(std::all_of(call.begin(), call.end(), [](float x) { return x == 0.0f; }));
            }
            EXPECT_FALSE(rig.state->playing());
            EXPECT_EQ(rig.state->playhead(), 0.5);
            continue;
        }
        // Past 0.5 s by what the device has taken: a seek would hold it at 0.5.
        EXPECT_GT(rig.state->playhead(), 0.5) << "the playhead reads where the player plays, not sought again";
        bool sound = false;
        for (std::size_t c = 0; c < first.size(); ++c) {
            for (std::size_t i = 0; i < 512; ++i) {
                const std::size_t p = 22050 + c * 512 + i;
                ASSERT_LT(2 * p + 1, expected.size());
                ASSERT_EQ(std::bit_cast<std::uint32_t>(first[c][2 * i]), std::bit_cast<std::uint32_t>(expected[2 * p]))
                    << "call " << c << " frame " << p;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(first[c][2 * i + 1]),
                          std::bit_cast<std::uint32_t>(expected[2 * p + 1]))
                    << "call " << c << " frame " << p;
                sound = sound || first[c][2 * i] != 0.0f;
            }
        }
        EXPECT_TRUE(sound) << "the render sounds at 0.5 s";
    }
}

// While the playhead waits for the render, "Preparing playback" is shown.
TEST(PlaybackCapture, APlayheadWaitingForTheRenderIsPreparing) {
    PlaybackRig rig;
    const le::Session session = capture_session(90);
    rig.state->reset(session, 0);
    EXPECT_FALSE(rig.state->preparing()) << "not playing";
    rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    EXPECT_TRUE(rig.state->preparing()) << "no player yet";
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    rig.state->transport_command(UiAction{UiAction::Seek{1.5}}, session);
    bool held = false;
    for (int call = 0; call < 2000 && !held; ++call) {
        std::this_thread::sleep_for(12ms);
        ASSERT_TRUE(stepped_output::step(*rig.device(0), 512));
        ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
        held = rig.state->main_player()->position().holding;
        if (held) {
            EXPECT_TRUE(rig.state->preparing());
            // How far the render has come towards the playhead.
            const std::optional<float> share = rig.state->preparing_share();
            ASSERT_TRUE(share.has_value());
            EXPECT_GE(*share, 0.0f);
            EXPECT_LT(*share, 1.0f);
        }
        if (!rig.state->render_pending()) {
            break;
        }
    }
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    ASSERT_TRUE(stepped_output::step(*rig.device(0), 512));
    ASSERT_TRUE(stepped_output::step(*rig.device(0), 512));
    EXPECT_FALSE(rig.state->main_player()->position().holding);
    EXPECT_FALSE(rig.state->preparing());
    EXPECT_EQ(rig.state->preparing_share(), std::nullopt);
}

// A seek far past what a long render has done: the output holds, the
// share of the wait stays below 1 and rises as the render goes on, and the
// held output, standing still, still asks for frames so that the status
// shows it.
TEST(PlaybackCapture, ASeekPastTheRenderShowsHowFarItHasCome) {
    PlaybackRig rig;
    le::Project project = le::Project::create("long");
    project.end_tick = 300 * 1920;
    for (std::uint64_t i = 0; i < 1500; ++i) {
        project.add_note_with(i * 384, i * 384 + 300, static_cast<std::uint8_t>(48 + i % 24), le::NoteHand::Right, 90);
    }
    const le::Session session(std::move(project), {});
    rig.state->reset(session, 0);
    rig.state->transport_command(UiAction{UiAction::Play{}}, session);
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    rig.state->transport_command(UiAction{UiAction::Seek{290.0}}, session);
    bool held = false;
    for (int call = 0; call < 500 && !held; ++call) {
        ASSERT_TRUE(stepped_output::step(*rig.device(0), 512));
        ASSERT_EQ(rig.state->poll_playback(), std::nullopt);
        held = rig.state->main_player()->position().holding;
    }
    ASSERT_TRUE(held);
    ASSERT_TRUE(rig.state->preparing());
    const std::optional<float> first = rig.state->preparing_share();
    ASSERT_TRUE(first.has_value());
    // Waited for, not timed: two more frames asked for and a larger share,
    // or the output no longer holding (the render got there first).
    const int repaints = rig.repaints->load();
    std::optional<float> later;
    const auto moved_on = [&] {
        later = rig.state->preparing_share();
        return rig.repaints->load() >= repaints + 2 && later && *later > *first;
    };
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->main_player()->position().holding || moved_on(); }));
    ASSERT_TRUE(rig.state->main_player()->position().holding) << "the render is not there yet";
    ASSERT_TRUE(later.has_value());
    EXPECT_GE(rig.repaints->load(), repaints + 2) << "a held output asks for frames";
    EXPECT_GT(*later, *first) << *first;
    EXPECT_LT(*later, 1.0f);
}

// An edit after a finished render: the edited score renders from the
// checkpoint before the edit, and a Play with a seek past what it has
// rendered holds, then plays the edited render's samples bit for bit (its
// stream, at the estimated level), also past where the edit changed them.
TEST(PlaybackCapture, ASeekPastTheRenderAfterAnEditPlaysTheEditedRender) {
    PlaybackRig rig;
    const le::Session session = note_session(12.0, 220, 0);
    rig.state->reset(session, 0);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));

    le::Project changed = session.project();
    changed.notes[180].velocity = 30;  // at 9 s
    changed.normalize();
    const le::Session edited(std::move(changed), {});
    const std::vector<float> expected = streamed_render(edited.project(), instrument_patch(0));
    rig.state->rerender(edited, 0);
    ASSERT_TRUE(rig.poll_until([&] { return still_rendering(rig.state->rendered_tracks()); }));
    rig.state->transport_command(UiAction{UiAction::Play{}}, edited);
    rig.state->transport_command(UiAction{UiAction::Seek{9.5}}, edited);
    ASSERT_TRUE(rig.poll_until([&] { return rig.state->has_main_player(); }));
    CaptureCheck check{rig, expected};
    while (check.played_calls < 80 && !rig.state->main_player()->position().ended) {
        check.step(512);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(check.played_calls, 0u);
    ASSERT_TRUE(rig.poll_until([&] { return !rig.state->render_pending(); }));
    ASSERT_TRUE(rig.state->score_resume_state());
    EXPECT_GT(rig.state->score_resume_state()->resumed_from, 0u) << "the render started from a checkpoint";
}

// The share of the wait: the least share of the frames each rendering
// track needs for the playhead plus the resume margin; tracks that are
// whole count for nothing.
TEST(PlaybackPoll, TheRenderShareIsTheLeastOfTheRenderingTracks) {
    const auto rendering = [](double seconds, std::uint64_t published) {
        le::TrackBuffer track{le::TrackKind::Score, constant_tracks(seconds).front().track};
        auto progress = std::make_shared<playback_core::RenderProgress>();
        progress->publish(published);
        track.progress = progress;
        return track;
    };
    // 8 kHz: a playhead at 1 s needs 8000 frames plus the margin.
    const double needed = (1.0 + playback_core::resume_ahead_seconds) * 8000.0;
    std::vector<le::TrackBuffer> tracks = constant_tracks(4.0);
    EXPECT_EQ(render_share_reached(tracks, 1.0), 1.0) << "nothing renders";
    tracks.push_back(rendering(4.0, 2000));
    EXPECT_NEAR(render_share_reached(tracks, 1.0), 2000.0 / needed, 1e-9);
    tracks.push_back(rendering(4.0, 1000));
    EXPECT_NEAR(render_share_reached(tracks, 1.0), 1000.0 / needed, 1e-9);
    EXPECT_FALSE(render_reached(tracks, 1.0));
    // Past the end a track needs only its frames.
    std::vector<le::TrackBuffer> short_one{rendering(0.5, 3000)};
    EXPECT_NEAR(render_share_reached(short_one, 9.0), 3000.0 / 4000.0, 1e-9);
    EXPECT_EQ(render_share_reached(std::vector<le::TrackBuffer>{rendering(0.5, 4000)}, 9.0), 1.0);
    EXPECT_TRUE(render_reached(std::vector<le::TrackBuffer>{rendering(0.5, 4000)}, 9.0));
}

}  // namespace
}  // namespace lorvane

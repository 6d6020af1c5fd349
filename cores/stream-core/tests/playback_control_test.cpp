/*
 * Tests the start of a playback, the worker behind it, the handle and the pitch correction against
 * a stepped output whose callbacks the test drives. Time in the start-up cases is virtual:
 * ManualStartupClock moves on advance() alone, and its counters let one thread wait for the
 * progress of another. Task counts taken before and after a case show whether the worker has
 * ended. The last test prepares tracks at extreme rates in a child process with bounded memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <thread>

#include "output_core/fake_host.hpp"
#include "pcm_core/zeroed_samples.hpp"
#include "stepped_output.hpp"
#include "stream_core/playback_control.hpp"
#include "sync_core/startup_channel.hpp"

namespace stream_core {

using sync_core::make_control_channel;
using sync_core::make_rendezvous_channel;
using sync_core::ReceiveTimedOut;
using sync_core::StartupBuilding;
using sync_core::StartupBuilt;

namespace {

using namespace std::chrono_literals;
using stepped_output::SteppedState;

// A start-up clock that moves only when the test advances it; its timed
// receive polls the channel in real time until the virtual deadline. It
// tells the test how far the receiver has got, so that no case orders its
// threads by sleeping: how often now() was read, and the latest virtual
// time a timed receive held against its deadline.
class ManualStartupClock final : public StartupClock {
public:
    std::chrono::nanoseconds now() override {
        reads_.fetch_add(1);
        return std::chrono::nanoseconds(virtual_ns_.load());
    }
    Received<StartupMessage> receive_until(StartupReceiver& receiver, std::chrono::nanoseconds deadline) override {
        waiting_.fetch_add(1);
        for (;;) {
            // The channel is asked before the virtual time is checked, so a message that is
            // already there is returned even if the deadline has passed. The 1 ms is real time and
            // merely sets how often the virtual clock is looked at.
            auto received = receiver.receive_until(std::chrono::steady_clock::now() + 1ms);
            if (!std::holds_alternative<ReceiveTimedOut>(received)) {
                return received;
            }
            // Read once, so that the published value is the one compared with the deadline. With
            // two reads, await_checked could return for a time that was never compared.
            const std::int64_t checked = virtual_ns_.load();
            checked_ns_.store(checked);
            if (std::chrono::nanoseconds(checked) >= deadline) {
                return received;
            }
        }
    }
    void advance(std::chrono::nanoseconds by) { virtual_ns_.fetch_add(by.count()); }
    // Timed receives started so far.
    int timed_waits() const { return waiting_.load(); }
    // Reads of now() so far.
    int reads() const { return reads_.load(); }
    // Waits until a timed receive has held the present virtual time against
    // its deadline: one that has run out has returned or is returning.
    void await_checked() const {
        while (checked_ns_.load() < virtual_ns_.load()) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<std::int64_t> virtual_ns_{0};
    // Starts below zero so that await_checked also waits at virtual time 0, until a first
    // comparison has been made.
    std::atomic<std::int64_t> checked_ns_{-1};
    std::atomic<int> waiting_{0};
    std::atomic<int> reads_{0};
};

// Interleaved stereo, hence two samples a frame. The values run from 0.01 to 0.509 and repeat
// after 500 samples. None is zero, so the tests can tell sound from silence by comparing with 0.
// Zero frames or a rate of 0 make the unplayable sources.
std::shared_ptr<const pcm_core::AudioBuffer> ramp_source(std::size_t frames, std::uint32_t rate) {
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.001f * static_cast<float>(i % 500) + 0.01f;
    }
    return std::make_shared<const pcm_core::AudioBuffer>(
        pcm_core::AudioBuffer{pcm_core::PcmLayout::stereo(), std::move(samples), rate, false});
}

PlaybackTrackList source_list(std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> buffers) {
    PlaybackTrackList tracks;
    for (auto& buffer : buffers) {
        // The null stands where a track that is still being filled passes its RenderProgress.
        // These buffers are complete before playback starts.
        tracks.push_back(playback_core::PlaybackSource{"score", std::move(buffer), nullptr});
    }
    return tracks;
}

TransportSettings playing_record() {
    TransportSettings record;
    record.playing = 1;
    return record;
}

// The 64 is the buffer size in frames that comes back in the stream's description.
OutputConfig stepped_config(bool realtime = false) { return {std::nullopt, std::nullopt, 64, realtime}; }

// --- The start-up budget ----------------------------------------------------

TEST(RecvStartup, ChargesTimedWaitsOnlyAndWaitsWithoutLimitWhileBuilding) {
    struct Row {
        const char* name;
        std::chrono::seconds before_building;  // virtual time passing before Building
        std::chrono::seconds while_building;   // between Building and Built
        std::chrono::seconds after_built;      // before Ready
        bool expires;
    };
    // A row expires when its first and last stretch together use up the 5 s. The first row reaches
    // the deadline exactly, which already counts as run out. The third adds up to 6 s and the
    // fourth to 4 s. The 30 s of the second row fall into the wait without limit and cost nothing.
    const Row rows[] = {
        {"no Building within 5 s", 5s, 0s, 0s, true},
        {"a 30 s build does not time out", 0s, 30s, 0s, false},
        {"3 s before Building and 3 s after Built exceed the budget", 3s, 0s, 3s, true},
        {"3 s before Building and 1 s after Built stay within it", 3s, 0s, 1s, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualStartupClock clock;
        auto [sender, receiver] = make_rendezvous_channel<StartupMessage>();
        std::thread worker([&, &sender = sender] {
            // recv_startup reads the start time before it begins the timed wait. Advancing earlier
            // would move that start time too, and the stretch would not be charged.
            while (clock.timed_waits() < 1) {
                std::this_thread::yield();
            }
            clock.advance(row.before_building);
            // Each message goes once the receiver has seen the time before
            // it: a wait that has run out takes no late message.
            clock.await_checked();
            // In a row that has expired the receiver is dropped, the send returns false and the
            // thread ends early.
            if (!sender.send(StartupBuilding{})) {
                return;
            }
            // The receiver has read the clock after its timed wait (the
            // wait's two reads) before the build's time passes.
            while (clock.reads() < 2) {
                std::this_thread::yield();
            }
            clock.advance(row.while_building);
            if (!sender.send(StartupBuilt{})) {
                return;
            }
            // The wait after Built takes its deadline from the rest of the budget, so the time may
            // move only once that wait has begun.
            while (clock.timed_waits() < 2) {
                std::this_thread::yield();
            }
            clock.advance(row.after_built);
            clock.await_checked();
            (void)sender.send(StartupReady{{"stepped", 48000, 64, 2}});
        });
        const StartupOutcome outcome = recv_startup(receiver, clock, startup_budget);
        { auto gone = std::move(receiver); }
        // The receiver was dropped just above, so a worker still blocked in a send gets its answer
        // and the join cannot hang.
        worker.join();
        EXPECT_EQ(std::holds_alternative<StartupExpired>(outcome), row.expires);
        EXPECT_EQ(std::holds_alternative<StartupReady>(outcome), !row.expires);
    }
}

// --- start_playback ---------------------------------------------------------

TEST(StartPlayback, AnEmptyListFailsAtOnceWithoutAThread) {
    auto state = std::make_shared<SteppedState>();
    // Compared again after the call: an unchanged count and no opened host show that the list was
    // refused before a worker was spawned.
    const std::size_t tasks = stepped_output::settled_task_count();
    auto started = start_playback(stepped_config(), {}, playing_record(), 0, stepped_output::stepped_platform(state));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(to_string(started.error()), "invalid input: playback needs at least one track");
    EXPECT_EQ(stepped_output::process_task_count(), tasks);
    EXPECT_EQ(state->host_opens, 0U);
}

TEST(StartPlayback, AWorkerSilentForFiveSecondsTimesOutAndEndsWithoutAStream) {
    auto state = std::make_shared<SteppedState>();
    // Keeps the worker inside open_host, before its first report, so the timed wait receives
    // nothing.
    state->hold_open = true;
    auto clock = std::make_shared<ManualStartupClock>();
    const std::size_t tasks = stepped_output::settled_task_count();
    // start_playback blocks the test's own thread, so another one has to move the clock.
    std::thread advancing([&] {
        ASSERT_TRUE(stepped_output::wait_stepped(*state, [&] { return state->host_opens == 1; }));
        // Until the timed wait has begun its deadline may not be set, and an advance would then
        // push the deadline along with the clock.
        while (clock->timed_waits() < 1) {
            std::this_thread::yield();
        }
        clock->advance(startup_budget);
    });
    auto started = start_playback(stepped_config(), source_list({ramp_source(480, 48000)}), playing_record(), 0,
                                  stepped_output::stepped_platform(state), clock);
    advancing.join();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(to_string(started.error()), "audio stream start timed out after 5000 ms");
    // The worker goes on: its Building finds nobody, and it ends.
    stepped_output::release(*state, &SteppedState::hold_open);
    // The worker was detached and nobody joins it, so the test waits for the count to fall back
    // and does not just look once.
    EXPECT_TRUE(stepped_output::tasks_return_to(tasks));
    // The worker stops at the undelivered StartupBuilding, well before it would open a stream.
    EXPECT_EQ(state->streams_built, 0U);
}

TEST(StartPlayback, AStartAbandonedAfterTheBuildClosesTheStreamTheWorkerStartedLate) {
    // The worker is held after Built (in its real-time setup) until the
    // budget has run out; it then builds and starts the stream, finds
    // nobody for Ready and closes the stream again.
    auto state = std::make_shared<SteppedState>();
    auto clock = std::make_shared<ManualStartupClock>();
    // Shared, because the detached worker may still use the flag after start_playback has
    // returned.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    PlaybackPlatform platform = stepped_output::stepped_platform(state);
    // The worker asks for its real-time service after StartupBuilt and before it builds the
    // stream, so waiting in here holds it exactly between the two.
    platform.realtime = [expired] {
        while (!expired->load()) {
            std::this_thread::sleep_for(1ms);
        }
        return std::unique_ptr<RealtimeService>(std::make_unique<FakeRealtimeService>());
    };
    const std::size_t tasks = stepped_output::settled_task_count();
    std::thread advancing([&] {
        // The second timed wait is the one after Built.
        while (clock->timed_waits() < 2) {
            std::this_thread::yield();
        }
        clock->advance(startup_budget);
    });
    auto started = start_playback(stepped_config(), source_list({ramp_source(480, 48000)}), playing_record(), 0,
                                  std::move(platform), clock);
    advancing.join();
    // Set once start_playback has given up, so the receiver is gone by the time the worker reports
    // Ready.
    expired->store(true);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(to_string(started.error()), "audio stream start timed out after 5000 ms");
    // Comes before the checks below, because the state is final only when the worker has ended.
    EXPECT_TRUE(stepped_output::tasks_return_to(tasks));
    const std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->streams_built, 1U);
    EXPECT_TRUE(state->closed) << "the late stream was closed";
}

TEST(StartPlayback, FailuresOfTheWorkerReachTheCallerAndLeaveNoThread) {
    struct Row {
        const char* name;
        // Runs after the defaults are in place, so a row changes just what makes its start fail.
        std::function<void(SteppedState&, PlaybackPlatform&, PlaybackTrackList&)> setup;
        std::string text;
    };
    const Row rows[] = {
        {"a worker throwing first",
         [](SteppedState&, PlaybackPlatform& platform, PlaybackTrackList&) {
             platform.open_host = []() -> std::unique_ptr<output_core::OutputHost> {
                 // output_worker_main swallows the exception and sends no final message, so the
                 // caller sees the channel close and not this text.
                 throw std::runtime_error("host exploded");
             };
         },
         "audio stream error: output worker exited before the stream became ready"},
        {"tracks without samples",
         [](SteppedState&, PlaybackPlatform&, PlaybackTrackList& tracks) {
             // Empty buffers prepare without an error. The stream starts, and start_playback
             // refuses the result afterwards because material_frames is 0.
             tracks = source_list({ramp_source(0, 48000), ramp_source(0, 48000)});
         },
         "invalid input: the playback tracks contained no playable samples"},
        {"both buffers failing",
         [](SteppedState& state, PlaybackPlatform&, PlaybackTrackList&) {
             // With both attempts failing, the message has to carry both reasons, the one for the
             // fixed size first.
             state.fixed_buffer_error = "A";
             state.default_buffer_error = "B";
         },
         "audio stream error: output stream failed with fixed buffer (audio stream error: A); default buffer also "
         "failed: audio stream error: B"},
        {"a missing device",
         [](SteppedState&, PlaybackPlatform& platform, PlaybackTrackList&) {
             // A host without any device opens well, so the failure comes from choosing an output
             // and arrives as StartupFailed.
             platform.open_host = [] {
                 return std::unique_ptr<output_core::OutputHost>(std::make_unique<output_core::FakeHost>(
                     output_core::FakeHostSetup{{}, std::nullopt, std::nullopt}));
             };
         },
         "audio device error: no default output device available"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = std::make_shared<SteppedState>();
        PlaybackPlatform platform = stepped_output::stepped_platform(state);
        PlaybackTrackList tracks = source_list({ramp_source(480, 48000)});
        row.setup(*state, platform, tracks);
        const std::size_t tasks = stepped_output::settled_task_count();
        auto started = start_playback(stepped_config(), std::move(tracks), playing_record(), 0, std::move(platform));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(to_string(started.error()), row.text);
        EXPECT_LE(stepped_output::process_task_count(), tasks) << "the worker was joined";
        const std::lock_guard lock(state->mutex);
        // Holds for the rows that fail before a stream exists, and asks for a closed stream in
        // those that got further.
        EXPECT_EQ(state->streams_built == 0 || state->closed, true) << "a built stream was closed";
    }
}

TEST(StartPlayback, ABadSourceAmongGoodOnesFailsAfterTheStreamRenderedOnlySilence) {
    for (const bool with_bad : {false, true}) {
        SCOPED_TRACE(with_bad ? "with a rate-0 source" : "good sources only");
        auto state = std::make_shared<SteppedState>();
        // The three callbacks run as part of starting the stream, so their blocks are already
        // recorded when start_playback returns.
        state->calls_on_play = 3;
        std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> buffers{ramp_source(960, 48000)};
        if (with_bad) {
            // The bad source sits between two good ones, so a good track that was prepared before
            // it has to be dropped as well.
            buffers.push_back(ramp_source(960, 0));
        }
        buffers.push_back(ramp_source(960, 48000));
        auto started = start_playback(stepped_config(), source_list(buffers), playing_record(), 0,
                                      stepped_output::stepped_platform(state));
        ASSERT_EQ(state->calls.size(), 3U);
        bool silent = true;
        for (const auto& call : state->calls) {
            for (const float s : call) {
                silent = silent && s == 0.0f;
            }
        }
        if (with_bad) {
            ASSERT_FALSE(started.has_value());
            EXPECT_EQ(to_string(started.error()), "unsupported sample rate: 0");
            // The record asked for playing, so the silence comes from the stopped record that the
            // worker applied after the track error.
            EXPECT_TRUE(silent);
            EXPECT_TRUE(state->closed);
        } else {
            ASSERT_TRUE(started.has_value());
            EXPECT_FALSE(silent) << "the playing record sounds";
        }
    }
}

// The hook runs before the first period: the stream's first calls play the
// record, start frame and pitch shift it settled, and the handle's pitch
// cell is the one they were rendered with.
TEST(StartPlayback, TheRateHookSettlesTheFirstPeriodsRecordStartAndPitch) {
    struct Row {
        const char* name;
        bool hook;
        std::uint64_t start;
        double rate;
        bool pitch;
    };
    // From the second row on, neighbouring rows differ in one setting: the start frame, then the
    // rate, then the pitch. The comparisons at the end of the test rely on this order.
    const Row rows[] = {
        {"no hook: the initial record stays paused", false, 0, 1.0, false},
        {"playing from frame 0", true, 0, 1.0, false},
        {"playing from frame 960", true, 960, 1.0, false},
        {"at 0.75 without its pitch", true, 960, 0.75, false},
        {"at 0.75 with its pitch", true, 960, 0.75, true},
    };
    std::vector<std::vector<std::vector<float>>> firsts;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = std::make_shared<SteppedState>();
        state->calls_on_play = 3;
        // Three calls of 512 frames give 1536 frames of each row to compare.
        state->frames_per_play_call = 512;
        std::optional<std::uint32_t> hook_rate;
        OutputRateHook hook;
        if (row.hook) {
            // The hook runs on the worker thread before StartupBuilt. start_playback returns only
            // after a later report, so reading hook_rate below does not race with this write.
            hook = [&hook_rate, row](std::uint32_t rate, TransportSettings& first, std::uint64_t& start_frame,
                                     PitchCell& pitch) {
                hook_rate = rate;
                first.playing = 1;
                first.rate = row.rate;
                start_frame = row.start;
                if (row.pitch) {
                    // At a rate of 0.75 the correction is 12 * log2(0.75), about -4.98, so a
                    // request of 0 stores a shift of about +4.98 semitones.
                    set_pitch_shift(pitch, 0.0f, row.rate);
                }
            };
        }
        // The initial record is paused, so sound in the first calls can come only from what the
        // hook changed.
        auto started = start_playback(stepped_config(), source_list({ramp_source(48000, 48000)}),
                                      TransportSettings::initial(), 0, stepped_output::stepped_platform(state),
                                      steady_startup_clock(), std::move(hook));
        ASSERT_TRUE(started.has_value()) << to_string(started.error());
        std::vector<std::vector<float>> first;
        {
            const std::lock_guard lock(state->mutex);
            first = state->calls;
        }
        ASSERT_EQ(first.size(), 3U);
        const bool silent = std::all_of(first.begin(), first.end(), [](const std::vector<float>& call) {
            return std::all_of(call.begin(), call.end(), [](float x) { return x == 0.0f; });
        });
        EXPECT_EQ(silent, !row.hook);
        if (row.hook) {
            EXPECT_EQ(hook_rate, std::optional<std::uint32_t>(48000U));
        }
        PitchCell expected;
        if (row.pitch) {
            set_pitch_shift(expected, 0.0f, row.rate);
            // Guards the comparison below: an expected value of 0 would also match a cell that the
            // hook had never written.
            ASSERT_NE(expected.load(), 0.0f);
        }
        EXPECT_EQ(started->pitch()->load(), expected.load());
        firsts.push_back(std::move(first));
    }
    EXPECT_TRUE(firsts[1] != firsts[2]) << "the first period starts at the hook's frame";
    EXPECT_TRUE(firsts[2] != firsts[3]) << "the rate is the record's";
    EXPECT_TRUE(firsts[3] != firsts[4]) << "the first periods are shifted by the hook's pitch";
}

TEST(StartPlayback, AFailingFixedBufferFallsBackToTheDefault) {
    auto state = std::make_shared<SteppedState>();
    // Fails the attempt with a fixed size and leaves the one with the default buffer to succeed.
    state->fixed_buffer_error = "no such period";
    auto started = start_playback(stepped_config(), source_list({ramp_source(480, 48000)}), playing_record(), 0,
                                  stepped_output::stepped_platform(state));
    ASSERT_TRUE(started.has_value()) << to_string(started.error());
    EXPECT_EQ(state->streams_built, 1U);
    // No fixed size was passed to the stream that was built, which shows that it came from the
    // second attempt.
    EXPECT_EQ(state->fixed_frames, std::nullopt);
    EXPECT_EQ(started->sample_rate(), 48000U);
}

TEST(OutputWorker, ReportsBuildingBuiltThenReadyWithTheDeviceLabel) {
    struct Row {
        const char* name;
        std::optional<std::string> device_name;
        std::string label;
    };
    const Row rows[] = {
        {"the device's name", "front", "front"},
        {"default when the name cannot be read", std::nullopt, "default"},
        {"an empty name stays empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = std::make_shared<SteppedState>();
        state->name = row.device_name;
        auto [startup, receiver] = make_rendezvous_channel<StartupMessage>();
        auto [control, control_receiver] = make_control_channel();
        auto slot = std::make_shared<StartupSlot>();
        OutputWorkerInputs inputs{stepped_config(), source_list({ramp_source(480, 48000)}), playing_record(), slot, 0,
                                  std::move(startup), std::move(control_receiver),
                                  std::make_shared<StreamErrorSlot>(false), stepped_output::stepped_platform(state),
                                  {}};
        // Runs the worker without start_playback, so that the test receives the reports itself and
        // can look at the slot between two of them.
        std::thread worker([inputs = std::move(inputs)]() mutable { output_worker_main(std::move(inputs)); });
        // Blocks until the next report. If the channel closes instead, the failure is recorded and
        // a default message returned, so that std::get does not throw.
        auto next = [&receiver = receiver]() {
            auto received = receiver.receive();
            EXPECT_TRUE(std::holds_alternative<StartupMessage>(received));
            return std::holds_alternative<StartupMessage>(received) ? std::get<StartupMessage>(received)
                                                                    : StartupMessage{};
        };
        EXPECT_TRUE(std::holds_alternative<StartupBuilding>(next()));
        EXPECT_TRUE(std::holds_alternative<StartupBuilt>(next()));
        {
            // StartupBuilt has arrived, so the content must already be in the slot. The worker
            // writes it under this mutex.
            const std::lock_guard lock(slot->mutex);
            ASSERT_TRUE(slot->content.has_value());
            // The source is already at the output's rate of 48000 Hz, so its 480 frames keep their
            // number.
            EXPECT_EQ(slot->content->material_frames, 480U);
            EXPECT_FALSE(slot->content->status.has_value());
        }
        const StartupMessage ready = next();
        ASSERT_TRUE(std::holds_alternative<StartupReady>(ready));
        EXPECT_EQ(std::get<StartupReady>(ready).description, (OutputDescription{row.label, 48000, 64, 2}));
        // The worker is in supervision by now and would stay there, so without the stop the join
        // would not return.
        control.send_stop();
        worker.join();
        EXPECT_TRUE(state->closed);
    }
}

// --- The handle ---------------------------------------------------------

struct SteppedPlayer {
    std::shared_ptr<SteppedState> state = std::make_shared<SteppedState>();
    // With 100 frames the last one is frame 99, the position that the seek test expects.
    std::shared_ptr<const pcm_core::AudioBuffer> source = ramp_source(100, 48000);
    std::optional<PlaybackHandle> handle;

    // A constructor cannot use the ASSERT macros. A failed start is recorded as a test failure and
    // leaves the handle empty, which is why the tests check the handle before they use it.
    explicit SteppedPlayer(bool realtime = false) {
        auto started = start_playback(stepped_config(realtime), source_list({source}), TransportSettings::initial(),
                                      0, stepped_output::stepped_platform(state));
        if (started) {
            handle.emplace(std::move(*started));
        } else {
            ADD_FAILURE() << to_string(started.error());
        }
    }
};

// A track whose render fills it on another thread while it plays: every
// block the renderer plays holds the final samples (published after they
// were written), a block past the rendered part is silent with the
// playhead still, and once the render is done everything plays. So for
// samples in the track's buffer and for samples in zeroed storage beside
// it (the buffer then giving only layout and rate), also stored before the
// curve they play through.
TEST(PlaybackHandle, ATrackFilledOnAnotherThreadPlaysOnlyItsFinishedFrames) {
    constexpr std::size_t frames = 48000;
    // The largest sample below is 0.709, which becomes 0.3545 and stays under the cap of 0.5.
    // Stored and played samples therefore differ by the gain alone.
    const playback_core::SampleShaping halved{[](float x, float gain) { return std::min(x * gain, 0.5f); }, 0.5f};
    struct Case {
        const char* name;
        bool in_zeroed_storage;
        playback_core::SampleShaping shaping;
    };
    const Case cases[] = {{"samples in the buffer", false, {}},
                          {"samples in zeroed storage", true, {}},
                          {"samples in zeroed storage played through a curve", true, halved}};
    for (const auto& [name, in_zeroed_storage, shaping] : cases) {
        SCOPED_TRACE(name);
        auto filling = std::make_shared<pcm_core::AudioBuffer>(pcm_core::AudioBuffer{
            pcm_core::PcmLayout::stereo(), std::vector<float>(in_zeroed_storage ? 0 : 2 * frames, 0.0f), 48000, false});
        std::shared_ptr<pcm_core::ZeroedSamples> zeroed;
        // A view of the very samples that the player reads, not a copy: the render thread writes
        // through it during playback. The vector must keep its size from here on.
        std::span<float> written(filling->samples);
        if (in_zeroed_storage) {
            auto made = pcm_core::ZeroedSamples::allocate(2 * frames);
            ASSERT_TRUE(made.has_value());
            zeroed = std::make_shared<pcm_core::ZeroedSamples>(std::move(*made));
            written = zeroed->span();
        }
        auto progress = std::make_shared<playback_core::RenderProgress>();
        // Runs from 0.01 to 0.709 and has no zero, so a sample that is still unwritten cannot pass
        // for a finished one.
        const auto final_sample = [](std::size_t i) { return 0.001f * static_cast<float>(i % 700) + 0.01f; };
        auto state = std::make_shared<SteppedState>();
        PlaybackTrackList tracks;
        tracks.push_back(playback_core::PlaybackSource{"score", filling, progress, zeroed, shaping});
        auto started = start_playback(stepped_config(), std::move(tracks), playing_record(), 0,
                                      stepped_output::stepped_platform(state));
        ASSERT_TRUE(started) << to_string(started.error());
        PlaybackHandle handle = std::move(*started);
        // Joined however the test ends (a failed assertion returns early).
        std::jthread render([&] {
            // Steps of 300 frames do not line up with the player's blocks of 64. After the first
            // step the blocks up to frame 256 can play, while the next one would end at 320 and
            // has to wait for the second step.
            for (std::size_t at = 0; at < frames; at += 300) {
                const std::size_t end = std::min(frames, at + 300);
                for (std::size_t i = 2 * at; i < 2 * end; ++i) {
                    written[i] = final_sample(i);
                }
                // Follows the writes it announces. Published earlier, frames that are still zero
                // could be played.
                progress->publish(end);
                std::this_thread::sleep_for(50us);
            }
            progress->finish(playback_core::RenderProgress::Complete);
        });
        // Bounded by time, not by calls: a starved render thread leaves the
        // player holding for as many blocks as it likes.
        std::uint64_t played = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // 48000 frames are 750 blocks. The loop ends at frame 47936, so 749 blocks are checked and
        // the last one is left out. That keeps the expected step at a full 64 frames.
        while (played + 64 < frames && std::chrono::steady_clock::now() < deadline) {
            // Callbacks run only when the test steps them, so the position cannot move between
            // this reading and the step.
            const std::uint64_t before = handle.snapshot().position_frames;
            const auto samples = stepped_output::step(*state, 64);
            ASSERT_TRUE(samples);
            const PlaybackSnapshot after = handle.snapshot();
            if (after.holding) {
                // A held block must not move the playhead, or the frames it skipped would never be
                // heard.
                ASSERT_EQ(after.position_frames, before);
                ASSERT_TRUE(std::all_of(samples->begin(), samples->end(), [](float x) { return x == 0.0f; }));
                continue;
            }
            ASSERT_EQ(after.position_frames, before + 64);
            for (std::size_t i = 0; i < samples->size(); ++i) {
                // Frame `before` begins at sample 2 * before, as the samples are interleaved
                // stereo. The expected value goes through the same curve as the player's.
                ASSERT_EQ((*samples)[i], shaping(final_sample(2 * before + i))) << "frame " << before + i / 2;
            }
            played = after.position_frames;
        }
        render.join();
        // Fails if the loop ran into its time limit before the track was played.
        EXPECT_GE(played + 64, frames);
    }
}

TEST(PlaybackHandle, ASeekOfTheLargestFrameLandsOnTheLastFrame) {
    SteppedPlayer player;
    ASSERT_TRUE(player.handle);
    player.handle->request_seek(std::numeric_limits<std::uint64_t>::max());
    // A seek takes effect in the callback, so one block has to be rendered before the position is
    // read.
    ASSERT_TRUE(stepped_output::step(*player.state, 16));
    const PlaybackSnapshot snapshot = player.handle->snapshot();
    // The playback is paused, so the 16 frames just rendered do not move the position on from the
    // last frame.
    EXPECT_EQ(snapshot.position_frames, 99U);
    EXPECT_EQ(snapshot.sample_rate, 48000U);
    EXPECT_FALSE(snapshot.playing);
}

TEST(PlaybackHandle, OfTwoPostsBetweenBlocksOnlyTheSecondApplies) {
    SteppedPlayer player;
    ASSERT_TRUE(player.handle);
    TransportSettings muted = playing_record();
    // Silences the first record, so that a trace of it in the block would be visible.
    muted.channel_gains = {0.0f};
    player.handle->post_transport(muted);
    player.handle->post_transport(playing_record());
    const auto block = stepped_output::step(*player.state, 32);
    ASSERT_TRUE(block);
    // The first record, applied first, would have started the gain at 0.
    const auto& source = player.source->samples;
    // The 32 frames are 64 samples and must equal the start of the source exactly, without a fade
    // from a gain of 0.
    EXPECT_TRUE(std::equal(block->begin(), block->end(), source.begin()));
    EXPECT_TRUE(player.handle->snapshot().playing);
}

TEST(PlaybackHandle, StreamErrorIsNoneWhileTheClockProbeIsPending) {
    SteppedPlayer player(true);
    ASSERT_TRUE(player.handle);
    // A probe without a verdict is no failure yet, so the caller must not see a text for it.
    EXPECT_EQ(player.handle->stream_error(), std::nullopt);
}

TEST(PlaybackHandle, ReleaseClosesTheStreamAndEndsTheWorker) {
    const std::size_t tasks = stepped_output::settled_task_count();
    auto player = std::make_unique<SteppedPlayer>();
    ASSERT_TRUE(player->handle);
    EXPECT_EQ(stepped_output::process_task_count(), tasks + 1) << "the output worker runs";
    // Keeps the output's state alive beyond the player, so that `closed` can be read afterwards.
    auto state = player->state;
    // Destroying the handle joins the worker, so the checks below need no waiting.
    player.reset();
    EXPECT_TRUE(state->closed);
    EXPECT_LE(stepped_output::process_task_count(), tasks);
}

TEST(PitchShift, KeepsTheRequestAtTheTransportRate) {
    struct Row {
        float request;
        double rate;
        float stored;
    };
    // At 1.5 the correction is 12 * log2(1.5) = 7.0196, so a request of 0 stores -7.0196. The
    // rates 4.0 and 0.1 lie outside the accepted range, and the requests 30 and -20 run into the
    // limits of 24 either way. The two rows with NaN show that the other value still counts.
    const Row rows[] = {
        {0.0f, 4.0, -12.0f},  {30.0f, 1.0, 24.0f},  {5.0f, std::nan(""), 5.0f},
        {0.0f, 0.5, 12.0f},   {0.0f, 1.5, -7.0196f}, {std::nanf(""), 1.0, 0.0f},
        {0.0f, 0.1, 24.0f},   {-20.0f, 2.0, -24.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.request << " at " << row.rate);
        PitchCell cell;
        set_pitch_shift(cell, row.request, row.rate);
        // The tolerance covers the expected values, which are written with four decimals, and the
        // float logarithm.
        EXPECT_NEAR(cell.load(), row.stored, 1e-4);
    }
}

}  // namespace
}  // namespace stream_core

#include "test_support/bounded_run.hpp"

namespace stream_core {
namespace {

// Track preparation at hostile rates, in a child process with 256 MiB of
// address space to spare: the resampler's memory follows the output's
// length (never the ratio of the rates), and output rates the renderer is
// not built for are refused before anything is prepared.
TEST(PreparePlayerTracks, HostileRatesEndInBoundedMemoryWithTheirTexts) {
    struct Case {
        const char* name;
        std::uint32_t source_rate;
        std::size_t source_frames;
        std::uint32_t output_rate;
        std::string expected;
    };
    const std::string refused_1 = "invalid input: the output runs at 1 Hz; playback needs 8000 to 384000 Hz";
    // Two frames at 1 Hz last 2 s, which makes 96000 frames at 48 kHz and 768000 at 384 kHz. The
    // refused rates lie just outside both bounds and at the two extremes.
    const Case cases[] = {
        {"two frames at 1 Hz mixed at 48 kHz", 1, 2, 48000, "96000 frames"},
        {"two frames at 1 Hz at the highest output rate", 1, 2, 384000, "768000 frames"},
        {"a second at 44.1 kHz at 48 kHz", 44100, 44100, 48000, "48000 frames"},
        {"a second at 44.1 kHz at its own rate", 44100, 44100, 44100, "44100 frames"},
        {"an output at 1 Hz", 44100, 44100, 1, refused_1},
        {"an output just below 8 kHz", 44100, 44100, 7999,
         "invalid input: the output runs at 7999 Hz; playback needs 8000 to 384000 Hz"},
        {"an output just above 384 kHz", 44100, 44100, 384001,
         "invalid input: the output runs at 384001 Hz; playback needs 8000 to 384000 Hz"},
        {"an output at 4,294,967,295 Hz", 1, 2, 4294967295u,
         "invalid input: the output runs at 4294967295 Hz; playback needs 8000 to 384000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child process, running out of memory or time shows up as an end other than Returned
        // and does not take the other tests down.
        const test_support::BoundedRun run = test_support::run_bounded(
            [&] {
                auto buffer = std::make_shared<const pcm_core::AudioBuffer>(pcm_core::AudioBuffer{
                    pcm_core::PcmLayout::stereo(), std::vector<float>(2 * c.source_frames, 0.25f), c.source_rate,
                    false});
                PlaybackTrackList tracks;
                tracks.emplace_back(playback_core::PlaybackSource{"track", buffer, nullptr});
                auto prepared = prepare_player_tracks(std::move(tracks), c.output_rate);
                // The result comes back as text, so a length and an error are turned into the same
                // kind of string and checked by one comparison.
                return prepared ? std::to_string(playback_core::track_frames(prepared->front())) + " frames"
                                : to_string(prepared.error());
            },
            60s, 256ull << 20);
        // Checked first, since the text is the outcome of the preparation only if the child
        // returned.
        ASSERT_EQ(run.end, test_support::BoundedRun::End::Returned) << test_support::describe(run);
        EXPECT_EQ(run.text, c.expected);
    }
}

}  // namespace
}  // namespace stream_core

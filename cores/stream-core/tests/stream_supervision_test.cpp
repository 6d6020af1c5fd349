/*
 * Checks how a playing stream learns whether its device keeps time and whether its thread gets
 * realtime scheduling. A probe stepped once per device call settles a verdict and writes it to a
 * CallbackThreadSlot. supervise_output_stream polls that slot from a worker thread, updates the
 * stream's error kind and asks a RealtimeService to promote the captured thread. The first tests
 * feed the probe or the slot by hand with a FakeRealtimeService, and the later ones use real ALSA
 * configuration and a private D-Bus. Where a worker is started as a thread, the order is the same:
 * capture stderr, start it, send the stop, join it, then read the text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <alsa/asoundlib.h>

#include "output_core/device_callback.hpp"
#include "output_core/fake_host.hpp"
#include "stream_core/realtime_service.hpp"
#include "stream_core/stream_supervision.hpp"
#include "sync_core/clock_probe.hpp"
#include "sync_core/control_channel.hpp"

namespace stream_core {

using sync_core::CallbackThreadState;
using sync_core::ClockVerdict;
using sync_core::ControlSender;
using sync_core::make_control_channel;
using sync_core::PitchCell;
using sync_core::ProbeInstant;
using sync_core::TransportSettings;

namespace {

using namespace std::chrono_literals;

TEST(ClockProbe, RunWritesTheSlotOnceAndRetriesABusySlot) {
    ClockProbe probe;
    probe.slot = std::make_shared<CallbackThreadSlot>();
    std::optional<ClockProbe> active = probe;
    // A second owner of the slot: the probe is removed once it has reported, and the slot must
    // still be readable after that.
    const auto slot = probe.slot;
    ProbeInstant now{};
    // 1024 frames at 48000 Hz last about 21.3 ms, so a window of at least 100 ms takes five gaps
    // (about 107 ms). Two agreeing windows need only some ten calls, far below the limit of 100
    // that ends the loop if no verdict comes.
    const auto gap = std::chrono::duration_cast<ProbeInstant::duration>(std::chrono::duration<double>(1024.0 / 48000));
    int calls = 0;
    {
        auto held = slot->hold();
        while (active && active->final_verdict == ClockVerdict::Undecided && calls < 100) {
            run_clock_probe(active, now, 1024, 48000);
            now += gap;
            ++calls;
        }
        ASSERT_TRUE(active.has_value()) << "a busy slot keeps the probe";
        EXPECT_EQ(active->final_verdict, ClockVerdict::Clock);
    }
    EXPECT_EQ(read_callback_thread_slot(*slot).state, CallbackThreadState::Pending);
    pid_t tid = 0;
    // The write happens on a thread other than the one that settled the verdict, so the reported
    // thread id shows that the identity is taken at the writing call. The join orders the write of
    // tid before its use below.
    std::thread([&] {
        tid = gettid();
        run_clock_probe(active, now, 1024, 48000);
    }).join();
    EXPECT_FALSE(active.has_value());
    const CallbackThreadSlot::Report report = read_callback_thread_slot(*slot);
    EXPECT_EQ(report.state, CallbackThreadState::Captured);
    EXPECT_EQ(report.identity.process, getpid());
    EXPECT_EQ(report.identity.thread, tid);

    // A failing capture and a sink without a clock.
    FakeRealtimeService failing;
    // Capture is tried only after a Clock verdict, so the same failing capture serves both rows:
    // the sink without a clock must still report NoClock, not CaptureFailed.
    failing.capture_fails = true;
    struct Row {
        const char* name;
        double speed;
        CallbackThreadState state;
    };
    const Row rows[] = {{"capture failed", 1.0, CallbackThreadState::CaptureFailed},
                        {"no clock", 10.0, CallbackThreadState::NoClock}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<ClockProbe> other = ClockProbe{};
        other->slot = std::make_shared<CallbackThreadSlot>();
        other->capture = failing.capture();
        const auto other_slot = other->slot;
        ProbeInstant t{};
        for (int i = 0; i < 1000 && other; ++i) {
            run_clock_probe(other, t, 1024, 48000);
            // Speed 10 shortens the gap to about 2.1 ms. A window then takes 47 calls, or 48128
            // frames in about 100 ms, where twice the nominal rate plus two blocks allows only
            // about 11700. Speed 1 takes 5120 frames in 107 ms and stays well inside its limit.
            t += std::chrono::duration_cast<ProbeInstant::duration>(std::chrono::duration<double>(1024.0 / (48000 * row.speed)));
        }
        EXPECT_FALSE(other.has_value());
        EXPECT_EQ(read_callback_thread_slot(*other_slot).state, row.state);
    }
}

// A plan over a slot the test writes, as the callback would.
RealtimePlan supervision_plan(std::shared_ptr<CallbackThreadSlot> slot, bool direct, std::uint32_t rate = 48000) {
    // The buffer size is fixed at 1024, which the promotion checks below rely on; only the rate
    // and the direct flag vary.
    return RealtimePlan{RealtimeWatch{std::move(slot), 1024, rate, direct}};
}

TEST(SuperviseOutputStream, ReportsPromotionsAndKinds) {
    struct Row {
        const char* name;
        CallbackThreadState state;
        bool direct;
        std::uint32_t rate;
        // Kinds are raw StreamErrorKind bytes: 4 is ClockPending, 1 is DeviceGone, 0 is None.
        std::uint8_t kind_before;
        std::optional<std::string> promote_error;
        std::optional<std::string> demote_error;
        std::uint8_t kind_after;
        std::size_t promotions;
        // Compared only when one promotion is expected, so the rows without a promotion leave it
        // at 0.
        std::uint32_t promoted_rate;
        const char* stderr_text;
    };
    // The rows separate two outcomes of a verdict. A pending kind 4 becomes 0 even when nothing is
    // promoted or the promotion is refused, because playback can go on without realtime
    // scheduling. A kind of 1 must survive, so the worker may replace only the pending value, yet
    // the thread is still promoted.
    const Row rows[] = {
        {"captured on hardware", CallbackThreadState::Captured, true, 48000, 4, {}, {}, 0, 1, 48000, ""},
        {"4000 Hz is passed as 8000", CallbackThreadState::Captured, true, 4000, 4, {}, {}, 0, 1, 8000, ""},
        {"not direct hardware", CallbackThreadState::Captured, false, 48000, 4, {}, {}, 0, 0, 0, ""},
        {"capture failed", CallbackThreadState::CaptureFailed, true, 48000, 4, {}, {}, 0, 0, 0, ""},
        {"a device error before the verdict stays", CallbackThreadState::Captured, true, 48000, 1, {}, {}, 1, 1,
         48000, ""},
        {"promotion refused", CallbackThreadState::Captured, true, 48000, 4, "Operation not permitted", {}, 0, 1,
         48000, "audio-core: realtime audio scheduling unavailable: Operation not permitted\n"},
        {"demotion refused", CallbackThreadState::Captured, true, 48000, 4, {}, "No such process", 0, 1, 48000,
         "audio-core: could not release realtime audio scheduling: No such process\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRealtimeService service;
        service.promote_error = row.promote_error;
        service.demote_error = row.demote_error;
        auto slot = std::make_shared<CallbackThreadSlot>();
        RealtimePlan plan = supervision_plan(slot, row.direct, row.rate);
        StreamErrorSlot errors(true);
        // Overwrites the 4 set by the constructor, which lets a row start as if the device had
        // already failed.
        errors.kind.store(row.kind_before);
        auto [sender, receiver] = make_control_channel();
        // Starts before the worker so that none of its output is missed, and is read only after
        // the join, when nothing more can be printed.
        testing::internal::CaptureStderr();
        std::thread worker([&] { supervise_output_stream(receiver, plan, errors, service); });
        // Leaves the worker time to poll the slot while it is still Pending.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(errors.load(), row.kind_before) << "pending: nothing changes";
        ASSERT_TRUE(slot->try_write({row.state, ThreadIdentity{getpid(), gettid(), pthread_self()}}));
        // Waits at most 200 times 5 ms, one second, for the kind to leave 4. A row that starts at
        // 1 has no change to wait for and skips the loop.
        for (int i = 0; i < 200 && errors.load() == 4 && row.kind_before == 4; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        // The kind and the promotion need not show at the same moment, so the request gets its own
        // wait. Rows that expect none pass straight through.
        for (int i = 0; i < 200 && service.promotions().size() < row.promotions; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        // Time for an unwanted promotion or a late change of kind to appear; without it the rows
        // expecting no promotion would check too early.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(errors.load(), row.kind_after);
        EXPECT_EQ(service.demotions(), 0u) << "no demotion while running";
        sender.send_stop();
        worker.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.stderr_text);
        const auto promotions = service.promotions();
        ASSERT_EQ(promotions.size(), row.promotions);
        if (row.promotions == 1) {
            EXPECT_EQ(promotions[0].sample_rate, row.promoted_rate);
            EXPECT_EQ(promotions[0].buffer_frames, 1024u);
            EXPECT_EQ(promotions[0].thread.thread, gettid());
            // Only a granted promotion is given back after the stop. A refused demotion still
            // counts as one, since the counter records the attempt.
            EXPECT_EQ(service.demotions(), row.promote_error ? 0u : 1u);
        }
    }
}

TEST(SuperviseOutputStream, NoClockEndsItAndAPlanOffWaitsForTheStop) {
    FakeRealtimeService service;
    auto slot = std::make_shared<CallbackThreadSlot>();
    RealtimePlan plan = supervision_plan(slot, true);
    StreamErrorSlot errors(true);
    auto [sender, receiver] = make_control_channel();
    // No stop is sent in this half, so the future becomes ready only if the NoClock report itself
    // ends the supervision.
    auto done = std::async(std::launch::async, [&] { supervise_output_stream(receiver, plan, errors, service); });
    ASSERT_TRUE(slot->try_write({CallbackThreadState::NoClock, {}}));
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "returns by itself";
    // 3 is NoPlaybackClock, the kind that tells the stream's owner why supervision ended.
    EXPECT_EQ(errors.load(), 3);
    EXPECT_TRUE(service.promotions().empty());

    // Realtime off: no probe, kind 0, and only the stop (or the sender's end) returns.
    const RealtimeStart off = new_realtime_plan(false, {"hw:0", 48000, 1024, 2}, service);
    EXPECT_FALSE(off.probe.has_value());
    EXPECT_FALSE(off.plan.watch.has_value());
    RealtimePlan off_plan = off.plan;
    StreamErrorSlot off_errors(false);
    // Optionals let the sender be destroyed alone while the receiver stays in use by the waiting
    // thread.
    std::optional<ControlSender> off_sender;
    std::optional<ControlReceiver> off_receiver;
    {
        // The moved-from sender is destroyed at the end of this block. Its state pointer is empty
        // by then, so the channel must stay open; otherwise the 50 ms wait below would end early.
        auto channel = make_control_channel();
        off_sender.emplace(std::move(channel.first));
        off_receiver.emplace(std::move(channel.second));
    }
    auto waiting = std::async(std::launch::async, [&] { supervise_output_stream(*off_receiver, off_plan, off_errors, service); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Destroying the sender closes the channel, which the receiver treats like a stop message.
    off_sender.reset();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(off_errors.load(), 0);
}

// An ALSA configuration of its own, named by ALSA_CONFIG_PATH for the test.
class DirectHardwarePcm : public testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps test processes running at the same time from sharing a file.
        path_ = std::filesystem::path(tmp ? tmp : "/tmp") / ("lorvane-direct-" + std::to_string(getpid()) + ".conf");
        std::ofstream out(path_);
        // ALSA_CONFIG_PATH replaces the default configuration, so the stock alsa.conf is included
        // first to keep names such as hw, plughw and null defined. The stream is flushed and
        // closed when SetUp returns, before a test body opens a PCM.
        out << "<" << snd_config_topdir() << "/alsa.conf>\n"
            << "pcm.rawhw { type hw card 0 }\n"
            << "pcm.plugged { type plug slave.pcm { type hw card 0 } }\n"
            << "pcm.plugnamed { type plug slave.pcm \"hw:0\" }\n"
            << "pcm.viaserver { type pulse }\n"
            << "pcm.tofile { type file slave.pcm null file \"/dev/null\" }\n";
        const char* previous = std::getenv("ALSA_CONFIG_PATH");
        // Copied into a string because setenv may invalidate the pointer that getenv returned. An
        // empty optional records that the variable was not set, so TearDown can unset it again.
        previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            setenv("ALSA_CONFIG_PATH", previous_->c_str(), 1);
        } else {
            unsetenv("ALSA_CONFIG_PATH");
        }
        std::filesystem::remove(path_);
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

TEST_F(DirectHardwarePcm, HardwareAndPlugOverHardwareOnly) {
    struct Row {
        // A std::string rather than a C string because the last row contains a NUL byte. Cut at
        // that byte it would read "hw:0" and count as hardware, so the whole label has to be
        // judged.
        std::string label;
        bool direct;
    };
    // A plug counts as direct when its slave is written out as a hw definition (plugged), but not
    // when the slave is given only by name (plugnamed), even though that name is hw:0.
    const Row rows[] = {
        {"hw:0", true},          {"plughw:0", true},        {"rawhw", true},
        {"plugged", true},       {"plugnamed", false},       {"null", false},
        {"tofile", false},       {"viaserver", false},      {"nosuchpcm", false},
        {std::string("hw:0\0x", 6), false},
    };
    testing::internal::CaptureStderr();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(is_direct_hardware_pcm(row.label), row.direct);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // ALSA prints its errors to stderr with this prefix by default. Looking up an unknown name
    // must fail quietly.
    EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
    FakeRealtimeService service;
    const RealtimeStart start = new_realtime_plan(true, {"plugged", 44100, 512, 2}, service);
    ASSERT_TRUE(start.probe.has_value() && start.plan.watch.has_value());
    EXPECT_TRUE(start.plan.watch->direct_hardware);
    // The same slot object, not an equal one: the callback's probe writes the verdict there and
    // the supervisor reads it.
    EXPECT_EQ(start.plan.watch->slot, start.probe->slot);
    EXPECT_EQ(start.plan.watch->buffer_frames, 512u);
    EXPECT_EQ(start.plan.watch->sample_rate, 44100u);
    EXPECT_EQ(read_callback_thread_slot(*start.plan.watch->slot).state, CallbackThreadState::Pending);
}

// The stand-in RealtimeKit on its private bus (started by CTest).
class RealtimeKitOverDBus : public testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("LORVANE_RTKIT_TEST_DIR");
        if (dir == nullptr) {
            GTEST_SKIP() << "no RealtimeKit test bus (LORVANE_RTKIT_TEST_DIR is not set)";
        }
        dir_ = dir;
        // The bus setup can leave a file named skip, whose first line becomes the reason shown for
        // the skipped test.
        if (std::ifstream skip(dir_ / "skip"); skip) {
            std::string reason;
            std::getline(skip, reason);
            GTEST_SKIP() << reason;
        }
        // Leftovers from an earlier test would spoil the request counts or cause a refusal.
        std::filesystem::remove(dir_ / "requests");
        std::filesystem::remove(dir_ / "refuse");
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when dir_ may still be empty; the path would
        // then name a file in the working directory.
        if (!dir_.empty()) {
            std::filesystem::remove(dir_ / "refuse");
        }
    }

    // The requests the service received: pid, tid, priority, RLIMIT_RTTIME soft and hard.
    std::vector<std::vector<std::string>> requests() const {
        std::vector<std::vector<std::string>> lines;
        // Before the first request the file does not exist, the stream fails to open and the
        // result is empty, which the polling loop below relies on.
        std::ifstream in(dir_ / "requests");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;) {
                fields.push_back(word);
            }
            lines.push_back(fields);
        }
        return lines;
    }

    std::filesystem::path dir_;
};

TEST_F(RealtimeKitOverDBus, PromotesTheCallbackThreadOfAHardwareStreamAfterSettingTheLimit) {
    auto service = make_realtimekit_service();
    const RealtimeStart start = new_realtime_plan(true, {"hw:0", 48000, 1024, 2}, *service);
    ASSERT_TRUE(start.plan.watch && start.plan.watch->direct_hardware);
    RealtimePlan plan = start.plan;
    output_core::FakeDeviceSetup device = output_core::fake_stereo_device("hw:0");
    // The probe needs calls arriving at about the nominal rate; a device that took frames as fast
    // as it could would be judged to have no clock and nothing would be promoted.
    device.pacing = output_core::FakePacing::RealTime;
    device.capture = false;
    output_core::FakeHost host({{device}, 0, std::nullopt});
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    auto renderer = playback_core::build_renderer(48000, {}, TransportSettings::initial(), 0).renderer;
    // The probe is copied into the callback's context, but the copy shares its slot with
    // plan.watch, so the stream thread's report reaches the worker.
    auto cell = std::make_shared<output_core::CallbackContextCell>(output_core::make_callback_context(
        std::move(renderer), 48000, 2, 1024, std::make_shared<PitchCell>(), start.probe));
    auto errors = std::make_shared<StreamErrorSlot>(true);
    auto stream = output_core::build_output_stream(*devices->front(), {2, 48000, 1024},
                                                   output_core::SampleFormat::F32, cell, errors);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play().has_value());
    auto [sender, receiver] = make_control_channel();
    testing::internal::CaptureStderr();
    std::thread worker([&] { supervise_output_stream(receiver, plan, *errors, *service); });
    // Waits up to 5 s. No request can come before two probe windows of at least 100 ms each have
    // passed.
    for (int i = 0; i < 500 && requests().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(errors->load(), 0);
    // The worker ends before the stream is closed, so the release of the scheduling still finds a
    // live stream thread. The empty stderr below covers that release as well as the promotion.
    sender.send_stop();
    worker.join();
    (*stream)->close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto received = requests();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 5u);
    const CallbackThreadSlot::Report report = read_callback_thread_slot(*plan.watch->slot);
    ASSERT_EQ(report.state, CallbackThreadState::Captured);
    EXPECT_NE(report.identity.thread, gettid()) << "the stream thread, not the test's";
    EXPECT_EQ(received[0][0], std::to_string(getpid()));
    EXPECT_EQ(received[0][1], std::to_string(report.identity.thread));
    const int priority = std::stoi(received[0][2]);
    EXPECT_GE(priority, 1);
    EXPECT_LE(priority, 20);
    // RLIMIT_RTTIME counts microseconds, so this is 200 ms of realtime CPU time without a blocking
    // call. RealtimeKit requires such a limit before it promotes a thread, hence the order.
    EXPECT_EQ(received[0][3], "200000") << "RLIMIT_RTTIME was set first";
    EXPECT_EQ(received[0][4], "200000");
}

TEST_F(RealtimeKitOverDBus, RefusalsAndADeadBusPrintTheirTextAndPlayOn) {
    auto service = make_realtimekit_service();
    // Runs one whole supervision with a slot that is already Captured, so no device or probe is
    // needed, and returns what the worker printed.
    const auto supervise_captured = [&] {
        auto slot = std::make_shared<CallbackThreadSlot>();
        EXPECT_TRUE(slot->try_write({CallbackThreadState::Captured, *capture_thread_identity()}));
        RealtimePlan plan = supervision_plan(slot, true);
        StreamErrorSlot errors(true);
        auto [sender, receiver] = make_control_channel();
        testing::internal::CaptureStderr();
        std::thread worker([&] { supervise_output_stream(receiver, plan, errors, *service); });
        // Time for the D-Bus request to be answered or to fail before the kind is checked.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(errors.load(), 0) << "playback goes on";
        sender.send_stop();
        worker.join();
        return testing::internal::GetCapturedStderr();
    };
    // The temporary stream closes at the end of the statement, so the refusal text is on disk
    // before the request is made.
    std::ofstream(dir_ / "refuse") << "Operation not permitted by the test\n";
    EXPECT_EQ(supervise_captured(),
              "audio-core: realtime audio scheduling unavailable: Operation not permitted by the test\n");
    // The service logs a request even when it refuses it.
    EXPECT_EQ(requests().size(), 1u);

    // Kept as a copy, since the setenv below replaces the value.
    const std::string address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") ? std::getenv("DBUS_SYSTEM_BUS_ADDRESS") : "";
    const std::string dead = (dir_ / "no-bus").string();
    // The service object stays the same, so the dead path can show up in the error only if the
    // service connects again for this request instead of keeping its first connection.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dead).c_str(), 1);
    const std::string printed = supervise_captured();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // rfind with position 0 matches only at the start of the text. The rest is the D-Bus error, of
    // which only the path is checked.
    EXPECT_EQ(printed.rfind("audio-core: realtime audio scheduling unavailable: ", 0), 0u) << printed;
    EXPECT_NE(printed.find(dead), std::string::npos) << printed;
    // Still the one request from the refusal: the second never reached the service.
    EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace stream_core

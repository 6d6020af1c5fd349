// The ALSA layer, headless: devices of a configuration the test writes
// (ALSA_CONFIG_PATH), the null device and, when the PulseAudio null sink of
// the test fixture runs, a clocked device.
#include <alsa/asoundlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "callback_fixture.hpp"
#include "output_core/alsa_host.hpp"
#include "output_core/device_callback.hpp"
#include "output_core/fake_host.hpp"
#include "output_core/device_choice.hpp"

namespace output_core {
namespace {

using namespace std::chrono_literals;

// A temporary directory holding a configuration that ALSA_CONFIG_PATH names
// while the test runs: the system's alsa.conf and the test's devices.
class AlsaLayer : public ::testing::Test {
protected:
    // The value found in ALSA_CONFIG_PATH is saved before write_config() overwrites it, so
    // TearDown() can put it back. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/alsa-layer.XXXXXX";
        // mkdtemp() replaces the six X in place, so it needs the writable string, and `pattern`
        // holds the real directory name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        if (const char* previous = std::getenv("ALSA_CONFIG_PATH")) {
            previous_ = previous;
        }
        // The first line includes the system's file, which keeps its standard definitions beside
        // the test's own. The four devices differ on purpose: one plays, one is hinted but has no
        // card behind it, one is hinted as an input, and one goes through PulseAudio.
        write_config(std::string("<") + snd_config_topdir() + "/alsa.conf>\n" +
                     "pcm.lorvane_null { type null hint { show on description \"test null\" } }\n"
                     "pcm.lorvane_card { type hw card 0 hint { show on description \"no such card\" } }\n"
                     // A device that plays, hinted as capture only ("IOID" in
                     // a hint's text is its direction).
                     "pcm.lorvane_mic { type null hint { show on description \"test capture|IOIDInput\" } }\n"
                     "pcm.lorvane_pulse { type pulse hint { show on description \"test pulse\" } }\n");
    }

    void TearDown() override {
        if (previous_) {
            setenv("ALSA_CONFIG_PATH", previous_->c_str(), 1);
        } else {
            // A variable that was unset before is removed again; setting it to an empty string
            // would leave a different environment for the tests that follow.
            unsetenv("ALSA_CONFIG_PATH");
        }
        std::filesystem::remove_all(directory_);
    }

    // Writes a configuration file and names it (a new name each time, so
    // that ALSA reloads).
    void write_config(const std::string& text) {
        const std::filesystem::path path = directory_ / ("asoundrc" + std::to_string(++configs_));
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the variable names it.
        std::ofstream(path) << text;
        use_config(path);
    }
    // setenv() copies the string, so the path need not outlive the call. The setting holds for the
    // whole process, which is why TearDown() restores it.
    static void use_config(const std::filesystem::path& path) { setenv("ALSA_CONFIG_PATH", path.c_str(), 1); }

    std::filesystem::path directory_;
    // Empty when the variable was not set at all, which differs from a variable set to an empty
    // string.
    std::optional<std::string> previous_;
    int configs_ = 0;
};

// Turns either outcome into one string, so a test compares a chosen device and an error message in
// the same way. The device's name is read without a check, so it must be available.
std::string alsa_choice_text(const std::expected<std::unique_ptr<OutputDevice>, sync_core::StreamStartError>& chosen) {
    return chosen ? "chosen " + *(*chosen)->name() : sync_core::to_string(chosen.error());
}

TEST_F(AlsaLayer, ChoiceListsOnlyDevicesThatPlayAndPrintsNothing) {
    auto host = make_alsa_host();
    // All three choices run inside the capture: an unknown name, a hinted device that cannot be
    // opened, and one that plays. The first two would make the ALSA library report errors on
    // stderr if its messages were not held back.
    testing::internal::CaptureStderr();
    const auto missing = choose_output_device(*host, "nosuch");
    const auto card = choose_output_device(*host, "lorvane_card");
    const auto null = choose_output_device(*host, "lorvane_null");
    const std::string during = testing::internal::GetCapturedStderr();
    EXPECT_EQ(during.find("ALSA lib"), std::string::npos) << during;

    const std::string text = alsa_choice_text(missing);
    // Just the start of the message is compared, because the list after it also depends on the
    // devices of the system's own configuration.
    const std::string expected = "audio device error: output device not found: nosuch; available output devices: ";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.find("lorvane_card"), std::string::npos) << text;
    const std::string card_expected =
        "audio device error: output device not found: lorvane_card; available output devices: ";
    EXPECT_EQ(alsa_choice_text(card).substr(0, card_expected.size()), card_expected);
    EXPECT_NE(text.find("lorvane_null"), std::string::npos) << text;
    EXPECT_EQ(alsa_choice_text(null), "chosen lorvane_null");

    // The host's own list is wider than the one in the message: lorvane_card appears here because
    // of its hint, although the choice leaves it out. The input lorvane_mic is missing even here.
    auto devices = host->output_devices();
    ASSERT_TRUE(devices.has_value());
    std::vector<std::string> names;
    for (const auto& device : *devices) {
        names.push_back(*device->name());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "lorvane_card"), names.end()) << "hinted, yet it cannot play";
    EXPECT_NE(std::find(names.begin(), names.end(), "lorvane_null"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "lorvane_mic"), names.end()) << "an input is no output device";

    // The silence must last no longer than the choice. A direct open of an unknown name has to
    // print again, which shows that the library's error output was restored.
    testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "lorvane_nosuch", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    const std::string after = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match at the very start only, so this checks that
    // the text begins with "ALSA lib".
    EXPECT_EQ(after.rfind("ALSA lib", 0), 0U) << "ALSA prints again after the choice: " << after;
}

TEST_F(AlsaLayer, MissingAndBrokenConfigurations) {
    auto host = make_alsa_host();
    // With a configuration file that does not exist the device list is empty, not an error: the
    // message ends after the name, without the "available output devices" part, and there is no
    // default device.
    use_config(directory_ / "missing.conf");
    EXPECT_EQ(alsa_choice_text(choose_output_device(*host, "nosuch")),
              "audio device error: output device not found: nosuch");
    EXPECT_EQ(host->default_output_device(), nullptr);
    EXPECT_EQ(alsa_choice_text(choose_output_device(*host, std::nullopt)),
              "audio device error: no default output device available");

    // The brace is left open, so ALSA cannot parse the file. Unlike the missing file, this one
    // must surface as an enumeration error, still without a line from the library on stderr.
    write_config("pcm.broken { type null\n");
    testing::internal::CaptureStderr();
    const std::string broken = alsa_choice_text(choose_output_device(*host, "nosuch"));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("ALSA lib"), std::string::npos);
    EXPECT_EQ(broken, "audio device error: could not enumerate output devices: Invalid argument");
}

TEST_F(AlsaLayer, NullDeviceConfigurations) {
    auto host = make_alsa_host();
    auto device = choose_output_device(*host, "lorvane_null");
    ASSERT_TRUE(device.has_value());
    auto ranges = (*device)->supported_output_ranges();
    ASSERT_TRUE(ranges.has_value());
    ASSERT_FALSE(ranges->empty());
    // The null device accepts nearly anything, so these checks pin the bounds of the layer itself:
    // 1 to 32 channels, ordered rates, and no 64-bit integer formats.
    for (const auto& range : *ranges) {
        EXPECT_GE(range.channels, 1U);
        EXPECT_LE(range.channels, 32U);
        EXPECT_LE(range.min_sample_rate, range.max_sample_rate);
        EXPECT_NE(range.format, SampleFormat::I64);
        EXPECT_NE(range.format, SampleFormat::U64);
    }
    // The ranges come in a fixed order of formats, from I8 at the front to F64 at the back.
    EXPECT_EQ(ranges->front().format, SampleFormat::I8);
    EXPECT_EQ(ranges->back().format, SampleFormat::F64);
    auto standard = (*device)->default_output_config();
    ASSERT_TRUE(standard.has_value());
    EXPECT_EQ(standard->channels, 2U);
    EXPECT_EQ(standard->sample_rate, 48000U);
    EXPECT_EQ(standard->format, SampleFormat::F32);
    // Asking for another rate changes the rate alone; format and channel count stay those of the
    // default configuration.
    auto at_44k = choose_output_config(**device, 44100);
    ASSERT_TRUE(at_44k.has_value());
    EXPECT_EQ(at_44k->sample_rate, 44100U);
    EXPECT_EQ(at_44k->format, SampleFormat::F32);
    EXPECT_EQ(at_44k->channels, 2U);
}

// Plays `frames` frames of silence into the device. A clocked device may
// block while it starts, so its clock shows in the second half: the seconds
// from the call that passed half the frames to the call that passed them.
struct AlsaRun {
    double seconds = 0;              // from the first call to the last
    double second_half_seconds = 0;  // from the half-way call to the last
    // Taken anew in each call, so it ends up as the size of the latest one.
    std::uint64_t frames_per_call = 0;
    bool failed = false;
    bool every_call_timed = true;  // each call had a playback instant
    // The playback instant furthest from its call's instant, in seconds
    // (negative: before it).
    double widest_lead = 0;
};

// The callback counts frames and notes instants while this thread waits on the counter. It
// captures locals by reference, so the stream is closed before they are read and before the
// function returns.
AlsaRun run_alsa_stream(OutputDevice& device, SampleFormat format, std::optional<std::uint32_t> period,
                        std::uint64_t frames) {
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> failed{false};
    StreamInstant first{};
    StreamInstant half{};
    StreamInstant last{};
    AlsaRun run;
    auto stream = device.build_output_stream(
        {2, 48000, period}, format,
        [&](const OutputBuffer& buffer, const CallbackTiming& timing) {
            const std::uint64_t before = written.load();
            if (before == 0) {
                first = timing.callback;
            }
            // True for the one call that crosses the middle. With 48000 frames in calls of 1024,
            // the call starting at frame 23552 reaches 24576 and so passes 24000.
            if (before < frames / 2 && before + buffer.samples / 2 >= frames / 2) {
                half = timing.callback;
            }
            // Calls may go on until the stream closes, so later ones must not move `last`. In the
            // same example it stays at the call starting at frame 47104, 23552 frames or about
            // 0.49 s after `half`.
            if (before < frames) {
                last = timing.callback;
            }
            run.frames_per_call = buffer.samples / 2;
            if (!timing.playback) {
                run.every_call_timed = false;
            } else if (const double lead = std::chrono::duration<double>(*timing.playback - timing.callback).count();
                       std::abs(lead) > std::abs(run.widest_lead)) {
                run.widest_lead = lead;
            }
            // The counter moves after the instants are stored, so the waiting thread finds them
            // written once it sees the total.
            written.fetch_add(buffer.samples / 2);
            written.notify_all();
        },
        [&](const StreamFailure&) {
            // The flag is set before the count jumps by the full total. Without that jump a failed
            // stream would leave the waiting loop below blocked for good.
            failed = true;
            written.fetch_add(frames);
            written.notify_all();
        });
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text);
    if (!stream) {
        return {0, 0, 0, true};
    }
    EXPECT_TRUE((*stream)->play().has_value());
    // wait() returns at once if the count has already moved on from `seen`, so a call between the
    // load and the wait is not missed.
    for (std::uint64_t seen = written.load(); seen < frames; seen = written.load()) {
        written.wait(seen);
    }
    (*stream)->close();
    run.seconds = std::chrono::duration<double>(last - first).count();
    run.second_half_seconds = std::chrono::duration<double>(last - half).count();
    run.failed = failed.load();
    return run;
}

TEST_F(AlsaLayer, NullDeviceTakesTenSecondsAtOnce) {
    auto host = make_alsa_host();
    auto device = choose_output_device(*host, "lorvane_null");
    ASSERT_TRUE(device.has_value());
    // 480000 frames are ten seconds at 48 kHz, yet the calls must all come within one second.
    const AlsaRun fixed = run_alsa_stream(**device, SampleFormat::I16, 1024, 480000);
    EXPECT_FALSE(fixed.failed);
    EXPECT_EQ(fixed.frames_per_call, 1024U);
    EXPECT_LT(fixed.seconds, 1.0) << "the null device has no playback clock";
    // The status timestamp is on the monotonic clock of the call's instant.
    EXPECT_TRUE(fixed.every_call_timed);
    // The widest lead keeps its sign, so this fails if the instant furthest from its call lies
    // before it.
    EXPECT_GE(fixed.widest_lead, 0.0);
    EXPECT_LT(fixed.widest_lead, 0.1);
    // Without a period the device picks its own call size; 4800 frames are 100 ms at 48 kHz.
    const AlsaRun standard = run_alsa_stream(**device, SampleFormat::F32, std::nullopt, 48000);
    EXPECT_FALSE(standard.failed);
    EXPECT_GE(standard.frames_per_call, 16U);
    EXPECT_LE(standard.frames_per_call, 4800U) << "a default buffer near 100 ms";
    EXPECT_FALSE((*device)->build_output_stream({2, 48000, 1024}, SampleFormat::I64, {}, {}).has_value());
}

TEST_F(AlsaLayer, PulseAudioNullSinkIsClocked) {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || std::string_view(server).substr(0, 5) != "unix:") {
        GTEST_SKIP() << "no PulseAudio test server (PULSE_SERVER is set by the CTest fixture)";
    }
    const std::filesystem::path socket = std::string_view(server).substr(5);
    struct stat info{};
    if (stat(socket.c_str(), &info) != 0) {
        // When the socket is absent, a file named "skip" beside it may tell why. If that cannot be
        // read either, `text` stays empty and the general reason is used.
        std::ifstream reason(socket.parent_path() / "skip");
        std::string text;
        std::getline(reason, text);
        GTEST_SKIP() << (text.empty() ? "the PulseAudio test server is not running" : text);
    }
    auto host = make_alsa_host();
    auto device = choose_output_device(*host, "lorvane_pulse");
    ASSERT_TRUE(device.has_value()) << alsa_choice_text(device);
    // The second half of one second takes about half a second.
    const AlsaRun run = run_alsa_stream(**device, SampleFormat::I16, 1024, 48000);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.frames_per_call, 1024U);
    // The two calls measured lie about 0.49 s apart on an exact clock, so 0.4 leaves room for
    // jitter but not for a device without a clock.
    EXPECT_GE(run.second_half_seconds, 0.4);
    EXPECT_TRUE(run.every_call_timed);
    EXPECT_GE(run.widest_lead, 0.0);
    EXPECT_LT(run.widest_lead, 1.0) << "the playback instant is the timestamp plus the delay";
}


// Plays a track of `frames` frames through the callback on a stream of
// `device`, closed once the material has ended.
void alsa_play_callback_track(OutputDevice& device, SampleFormat format, std::size_t frames) {
    auto cell = std::make_shared<CallbackContextCell>(make_callback_context(
        callback_renderer(frames), 48000, 2, 1024, std::make_shared<sync_core::PitchCell>(), std::nullopt));
    // The shared state is taken before the stream starts, so the loop below can poll `ended`
    // without touching the context that the callback is using.
    const auto shared = cell->context().renderer.shared;
    auto stream = build_output_stream(device, {2, 48000, 1024}, format, cell, nullptr);
    EXPECT_TRUE(stream.has_value());
    if (!stream) {
        return;
    }
    EXPECT_TRUE((*stream)->play().has_value());
    // Polls for at least five seconds at most, so a track that does not end fails the check below
    // and does not hang the test.
    for (int i = 0; i < 5000 && shared->ended.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (*stream)->close();
    EXPECT_EQ(shared->ended.load(), 1);
}

TEST_F(AlsaLayer, ATrackThroughTheCallbackIntoAFileDeviceEqualsTheFakeCapture) {
    const std::filesystem::path raw = directory_ / "callback.raw";
    // The file device passes the samples to the null device and writes them to `raw`. This
    // configuration replaces the one from SetUp(), so the earlier test devices are gone here.
    write_config(std::string("<") + snd_config_topdir() + "/alsa.conf>\n" +
                 "pcm.lorvane_file { type file slave.pcm \"null\" file \"" + raw.string() +
                 "\" format \"raw\" }\n");
    constexpr std::size_t frames = 12000;  // 0.25 s
    for (const SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
        SCOPED_TRACE(sample_format_name(format));
        const std::size_t bytes_per_frame = 2 * sample_format_bytes(format);
        // The fake layer's capture of the same context.
        FakeDeviceSetup fake = fake_stereo_device("fake", format);
        // 12000 / 1024 is 11, so the limit is 15 calls: at 1024 frames per call that is 15360
        // frames, enough for the track and some silence after it.
        fake.call_limit = frames / 1024 + 4;
        FakeHost fake_host({{fake}, 0, std::nullopt});
        auto fake_devices = fake_host.output_devices();
        ASSERT_TRUE(fake_devices.has_value());
        alsa_play_callback_track(*fake_devices->front(), format, frames);
        std::vector<std::byte> expected;
        for (const FakeCallRecord& call : fake_host.streams().front()->calls()) {
            expected.insert(expected.end(), call.bytes.begin(), call.bytes.end());
        }
        ASSERT_GE(expected.size(), frames * bytes_per_frame);

        auto host = make_alsa_host();
        auto device = choose_output_device(*host, std::string("lorvane_file"));
        ASSERT_TRUE(device.has_value());
        alsa_play_callback_track(**device, format, frames);
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(written.size(), frames * bytes_per_frame);
        // The two captures may differ in length, because each stream runs on for a while after the
        // end. Only the track's own bytes are compared; the rest must be zero.
        EXPECT_EQ(std::memcmp(written.data(), expected.data(), frames * bytes_per_frame), 0);
        std::size_t nonzero = 0;
        for (std::size_t i = frames * bytes_per_frame; i < written.size(); ++i) {
            nonzero += written[i] != 0;
        }
        EXPECT_EQ(nonzero, 0u) << "silence after the material";
        // Removed so that the next format cannot read bytes left over from this one.
        std::filesystem::remove(raw);
    }
}

}  // namespace
}  // namespace output_core

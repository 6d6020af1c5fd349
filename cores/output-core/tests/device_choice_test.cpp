// The device choice and the fake device layer it is tested on.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "output_core/device_choice.hpp"
#include "output_core/fake_host.hpp"

namespace output_core {
namespace {

using namespace std::chrono_literals;

// The tests compare the whole text, so the "audio device error: " prefix is checked along with the
// detail after it.
std::string choice_error_text(const sync_core::StreamStartError& error) { return sync_core::to_string(error); }

// Each row gives one request and an optional device range. Without a range only the fixed limits
// act: 8 becomes 16, 20000 becomes 16384, and 0 becomes 512.
TEST(OutputBufferFrames, ClampsTheRequestThenIntoTheDeviceRange) {
    struct Row {
        const char* name;
        std::uint32_t requested;
        std::optional<FrameRange> range;
        std::uint32_t expected;
    };
    // The device range has the last word: a request of 16 with the range (0, 8) gives 8, below the
    // least of 16 that applies without a range. The reversed pair (1024, 64) still caps 2048 at
    // 1024, so the order of the two ends must not matter.
    const Row rows[] = {
        {"into the device range", 2048, FrameRange{64, 1024}, 1024},
        {"below the least without a range", 8, std::nullopt, 16},
        {"zero asks for the default", 0, std::nullopt, 512},
        {"above the most", 20000, std::nullopt, 16384},
        {"a reported (0, 0) leaves it", 300, FrameRange{0, 0}, 300},
        {"a reversed range", 2048, FrameRange{1024, 64}, 1024},
        {"a range from 0 starts at 1", 16, FrameRange{0, 8}, 8},
        {"raised to the device's least", 100, FrameRange{256, 4096}, 256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(output_buffer_frames(row.requested, row.range), row.expected);
    }
}

// With the default limits a range holds 44100 and 48000 but not 192000, which the rows below rely
// on. The buffer range 32 to 2048 is fixed here and differs from the default configuration's 64 to
// 1024, so an expected result shows which of the two it was built from.
SupportedOutputRange range_of(std::uint16_t channels, SampleFormat format, std::uint32_t lowest = 8000,
                              std::uint32_t highest = 96000) {
    return {channels, lowest, highest, FrameRange{32, 2048}, format};
}

// The rows go through the order of preference: the default configuration when no usable rate is
// asked for, then a range matching the default's channels and format, then the first range holding
// the rate, then the default again.
TEST(ChooseOutputConfig, TakesTheDefaultOrTheBestRangeHoldingTheRate) {
    const SupportedOutputConfig default_config{2, 48000, SampleFormat::F32, FrameRange{64, 1024}};
    struct Row {
        const char* name;
        std::vector<SupportedOutputRange> ranges;
        std::optional<std::uint32_t> rate;
        SupportedOutputConfig expected;
    };
    // The ranges are picked so that a wrong rule gives a different answer. The row with rate 0
    // offers a range starting at 0, which would match if 0 were taken as a real rate. In the "else
    // the first range" row the stereo F32 range stops at 22050, so 44100 goes to the mono F32
    // range and not to the later stereo I16 one.
    const Row rows[] = {
        {"no rate", {range_of(1, SampleFormat::I16)}, std::nullopt, default_config},
        {"a rate of 0 is none", {range_of(1, SampleFormat::I16, 0, 96000)}, 0, default_config},
        {"the default's rate, held by no range", {range_of(1, SampleFormat::I16, 8000, 8000)}, 48000,
         default_config},
        {"the default's channels and format win over an earlier range",
         {range_of(1, SampleFormat::F32), range_of(2, SampleFormat::I16), range_of(2, SampleFormat::F32)},
         44100,
         {2, 44100, SampleFormat::F32, FrameRange{32, 2048}}},
        {"else the first range holding the rate",
         {range_of(2, SampleFormat::F32, 8000, 22050), range_of(1, SampleFormat::F32),
          range_of(2, SampleFormat::I16)},
         44100,
         {1, 44100, SampleFormat::F32, FrameRange{32, 2048}}},
        {"a rate no range holds falls back to the default", {range_of(2, SampleFormat::F32)}, 192000,
         default_config},
        {"the range's ends hold the rate", {range_of(2, SampleFormat::F32, 96000, 96000)}, 96000,
         {2, 96000, SampleFormat::F32, FrameRange{32, 2048}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDeviceSetup device;
        device.name = "fake";
        device.ranges = row.ranges;
        device.default_config = default_config;
        // The second value is the index of the default device; the host is built anew for each
        // row, so no state carries over.
        FakeHost host({{device}, 0, std::nullopt});
        auto chosen = choose_output_config(*host.default_output_device(), row.rate);
        // A failed ASSERT leaves the whole test function, so the dereference below is reached only
        // with a value, and the remaining rows are then not run.
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, row.expected);
    }

    // These two devices fail at different steps: the first cannot list its ranges but has a
    // default configuration, the second can list ranges but has no default to fall back on.
    FakeDeviceSetup unlisted = fake_stereo_device("unlisted");
    unlisted.ranges_error = "cannot list";
    FakeDeviceSetup no_default = fake_stereo_device("no default");
    no_default.default_config.reset();
    FakeHost host({{unlisted, no_default}, 0, std::nullopt});
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    auto fallback = choose_output_config(*(*devices)[0], 44100);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->sample_rate, 48000U) << "ranges that cannot be listed give the default";
    // Without a rate the default configuration is the only source, so its absence comes back as an
    // error that carries the fake device's own text after the prefix.
    auto failed = choose_output_config(*(*devices)[1], std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(choice_error_text(failed.error()),
              "audio device error: could not read the default output format: the fake device has no default "
              "configuration");
}

// Ten devices are two more than an error text lists. Up to two can be made unusable and the list
// still shows eight, which proves that skipped devices do not use up places.
FakeHostSetup ten_fake_devices() {
    FakeHostSetup setup;
    for (int i = 0; i < 10; ++i) {
        setup.devices.push_back(fake_stereo_device("dev" + std::to_string(i)));
    }
    return setup;
}

// Every row starts from the same ten devices, changes them, and asks for one name. The answer is
// compared as a single string, either the error text or "name@index".
TEST(ChooseOutputDevice, SelectsByExactNameOrListsEightDevicesThatPlay) {
    struct Row {
        const char* name;
        std::function<void(FakeHostSetup&)> change;
        std::string request;
        std::string expected;  // the chosen device's name, or the error text
    };
    const std::string absent = "audio device error: output device not found: nosuch; available output devices: ";
    const Row rows[] = {
        {"the first eight in order", [](FakeHostSetup&) {}, "nosuch",
         absent + "dev0, dev1, dev2, dev3, dev4, dev5, dev6, dev7"},
        {"an unreadable name is skipped", [](FakeHostSetup& s) { s.devices[2].name.reset(); }, "nosuch",
         absent + "dev0, dev1, dev3, dev4, dev5, dev6, dev7, dev8"},
        {"devices without configurations are not listed",
         [](FakeHostSetup& s) {
             // An empty range list and a failure to list ranges are two separate ways to be left
             // out, so one device is given each. The list then runs from dev2 to dev9.
             s.devices[0].ranges.clear();
             s.devices[1].ranges_error = "cannot list";
         },
         "nosuch", absent + "dev2, dev3, dev4, dev5, dev6, dev7, dev8, dev9"},
        {"nor selectable", [](FakeHostSetup& s) { s.devices[9].ranges.clear(); }, "dev9",
         "audio device error: output device not found: dev9; available output devices: dev0, dev1, dev2, dev3, dev4, dev5, dev6, dev7"},
        {"no device plays", [](FakeHostSetup& s) { s.devices.resize(1), s.devices[0].ranges_error = "cannot list"; }, "x",
         "audio device error: output device not found: x"},
        {"the name byte for byte", [](FakeHostSetup& s) { s.devices[4].name = "dev9"; }, "dev9", "dev9@4"},
        {"an empty name", [](FakeHostSetup& s) { s.devices[6].name = ""; }, "", "@6"},
        {"a prefix is no match", [](FakeHostSetup&) {}, "dev",
         "audio device error: output device not found: dev; available output devices: dev0, dev1, dev2, dev3, dev4, dev5, dev6, dev7"},
        {"enumeration fails", [](FakeHostSetup& s) { s.enumeration_error = "Invalid argument"; }, "dev1",
         "audio device error: could not enumerate output devices: Invalid argument"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The setup is made afresh inside the loop because each row's change edits it in place.
        FakeHostSetup setup = ten_fake_devices();
        row.change(setup);
        FakeHost host(setup);
        auto chosen = choose_output_device(host, row.request);
        if (!chosen) {
            EXPECT_EQ(choice_error_text(chosen.error()), row.expected);
            continue;
        }
        // Which device came back: its name and, through a stream, its index.
        auto stream = (*chosen)->build_output_stream({}, SampleFormat::F32, [](auto&, auto&) {}, {});
        ASSERT_TRUE(stream.has_value());
        // The index is needed as names can repeat: with device 4 renamed to dev9 there are two of
        // that name, and "dev9@4" shows that the first in order wins. The newest stream is the
        // last in the host's list.
        EXPECT_EQ(*(*chosen)->name() + "@" + std::to_string(host.streams().back()->device()), row.expected);
    }
}

TEST(ChooseOutput, DescribesTheChoiceWithItsLabel) {
    struct Row {
        const char* name;
        std::optional<std::string> default_name;
        std::optional<std::string> request;
        std::string label;
    };
    const Row rows[] = {
        {"the device's name", "front", std::nullopt, "front"},
        {"default when the name cannot be read", std::nullopt, std::nullopt, "default"},
        {"an empty name stays empty", "", std::nullopt, ""},
        {"a requested device", "front", "dev3", "dev3"},
        {"the request when the name cannot be read again", "front", "dev4", "dev4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHostSetup setup = ten_fake_devices();
        // The default device differs from the ten others on purpose. It reports 0 channels and a
        // buffer range ending at 1024, so a request of 2048 frames comes out as 1024 with one
        // channel, while the named devices give 2048 and two.
        FakeDeviceSetup standard = fake_stereo_device("x");
        standard.name = row.default_name;
        standard.default_config->channels = 0;
        standard.default_config->buffer_size = FrameRange{64, 1024};
        setup.devices.push_back(standard);
        // One permitted read lets the name match succeed and makes the later read for the label
        // fail, so the label must come from the request. An absent request compares unequal here.
        if (row.request == "dev4") {
            setup.devices[4].name_reads = 1;  // the choice reads it once
        }
        // This follows the push_back, so the index is that of the added device, 10 of 11.
        setup.default_device = setup.devices.size() - 1;
        FakeHost host(setup);
        auto choice = choose_output(host, {row.request, std::nullopt, 2048, true});
        ASSERT_TRUE(choice.has_value());
        const auto& described = choice->description;
        EXPECT_EQ(described.device_label, row.label);
        EXPECT_EQ(described.sample_rate, 48000U);
        if (row.request) {
            EXPECT_EQ(described.buffer_frames, 2048U);
            EXPECT_EQ(described.channels, 2U);
        } else {
            EXPECT_EQ(described.buffer_frames, 1024U);
            EXPECT_EQ(described.channels, 1U) << "a device reporting no channels gets one";
        }
    }
    // The host has a device but no default index, so the error is about the missing default and
    // not about an empty device list.
    FakeHost none({{fake_stereo_device("a")}, std::nullopt, std::nullopt});
    auto missing = choose_output(none, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(choice_error_text(missing.error()), "audio device error: no default output device available");
}

// The entries of /proc/self/task.
std::size_t task_entries() {
    std::size_t count = 0;
    // Linux shows one directory per thread here. If it cannot be opened the count stays 0.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            // The comparison adds 1 for a thread's entry and 0 for "." and "..", which are no
            // threads.
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// The threads of this process. A thread started and joined first lets a
// sanitizer start its own helper thread before the count; a joined thread's
// entry can outlive the join for a moment, so the count is read until two
// reads a millisecond apart agree (a second at most).
std::size_t fake_layer_thread_count() {
    std::thread([] {}).join();
    std::size_t count = task_entries();
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t again = task_entries();
        if (again == count) {
            break;
        }
        // Keeping the newer value makes each round compare neighbouring reads: 3, 2, 2 ends with
        // 2.
        count = again;
    }
    return count;
}

// Writes the call's index into every sample, so the capture tells calls apart.
DataCallback counting_callback(std::atomic<int>& calls) {
    // The counter is captured by reference and must outlive the stream. The samples are written as
    // 16-bit integers, so the stream has to be built with SampleFormat::I16.
    return [&calls](const OutputBuffer& buffer, const CallbackTiming&) {
        // fetch_add returns the value before the addition, so the first call gets index 0 and
        // writes 1.
        const int index = calls.fetch_add(1);
        for (auto& sample : buffer.as<std::int16_t>()) {
            sample = static_cast<std::int16_t>(index + 1);
        }
    };
}

TEST(FakeOutputStream, CallsAsFastAsPossibleUntilClosedAndCapturesEveryBuffer) {
    FakeDeviceSetup device = fake_stereo_device("fast", SampleFormat::I16);
    device.call_limit = 50;
    FakeHost host({{device}, 0, std::nullopt});
    const std::size_t threads_before = fake_layer_thread_count();
    std::atomic<int> calls{0};
    auto stream = host.default_output_device()->build_output_stream({2, 48000, 256}, SampleFormat::I16,
                                                                    counting_callback(calls), {});
    ASSERT_TRUE(stream.has_value());
    const auto record = host.streams().at(0);
    EXPECT_FALSE(record->playing());
    ASSERT_TRUE((*stream)->play().has_value());
    // Waiting for the full limit before close() matters, since closing earlier could end the
    // stream with fewer than 50 calls.
    ASSERT_TRUE(record->wait_for_calls(50));
    (*stream)->close();
    EXPECT_TRUE(record->closed());
    EXPECT_EQ(calls.load(), 50);
    const auto made = record->calls();
    ASSERT_EQ(made.size(), 50U);
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(made[i].frames, 256U);
        // 256 frames of 2 channels at 2 bytes each make 1024 bytes.
        ASSERT_EQ(made[i].bytes.size(), 256U * 2 * 2);
        std::int16_t first = 0;
        std::memcpy(&first, made[i].bytes.data(), sizeof first);
        EXPECT_EQ(first, static_cast<std::int16_t>(i + 1));
        ASSERT_TRUE(made[i].timing.playback.has_value());
        // Playback lies one buffer after the callback: 256 / 48000 s, about 5.33 ms, cut to whole
        // ticks of the instant's duration.
        EXPECT_EQ(*made[i].timing.playback - made[i].timing.callback,
                  std::chrono::duration_cast<StreamInstant::duration>(std::chrono::duration<double>(256.0 / 48000)));
    }
    // The stream object is destroyed before the threads are counted, so nothing it holds can add
    // to the count.
    stream->reset();
    EXPECT_EQ(fake_layer_thread_count(), threads_before) << "close leaves no thread";
}

TEST(FakeOutputStream, ScriptedCallsCarryTheirFramesAndInstants) {
    const StreamInstant start{std::chrono::seconds(100)};
    FakeDeviceSetup device = fake_stereo_device("scripted", SampleFormat::F32);
    device.pacing = FakePacing::Scripted;
    // The entries cover odd cases that must pass through unchanged: 3000 frames although 2048 were
    // requested, an absent playback instant, and an empty buffer whose playback lies before its
    // callback.
    device.script = {{3000, start, start + 5ms}, {1, start + 10ms, std::nullopt}, {0, start + 20ms, start}};
    FakeHost host({{device}, 0, std::nullopt});
    // This vector has no lock, so it is read only after close() has ended the calls that fill it.
    std::vector<std::pair<std::size_t, CallbackTiming>> seen;
    auto stream = host.default_output_device()->build_output_stream(
        {6, 44100, 2048}, SampleFormat::F32,
        [&seen](const OutputBuffer& buffer, const CallbackTiming& timing) {
            seen.emplace_back(buffer.samples, timing);
            for (auto& sample : buffer.as<float>()) {
                sample = 0.5F;
            }
        },
        {});
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play().has_value());
    const auto record = host.streams().at(0);
    EXPECT_TRUE(record->wait_for_calls(3));
    EXPECT_FALSE(record->wait_for_calls(4)) << "the script ends the calls";
    (*stream)->close();
    ASSERT_EQ(seen.size(), 3U);
    // The counts cover all six channels: 3000 * 6 = 18000, 1 * 6 = 6, and 0.
    const std::size_t samples[] = {18000, 6, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].first, samples[i]);
        EXPECT_EQ(seen[i].second.callback, device.script[i].callback);
        EXPECT_EQ(seen[i].second.playback, device.script[i].playback);
        EXPECT_EQ(record->calls()[i].bytes.size(), samples[i] * 4);
    }
    const auto captured = record->calls()[1].bytes;
    float value = 0;
    // Byte 20 is the start of the sixth float, the last channel of this one-frame buffer, so the
    // capture is checked up to its end.
    std::memcpy(&value, captured.data() + 20, sizeof value);
    EXPECT_EQ(value, 0.5F);
}

TEST(FakeOutputStream, FailuresReachTheErrorCallbackAsTheirKinds) {
    for (const StreamFailureKind kind : {StreamFailureKind::DeviceGone, StreamFailureKind::Backend}) {
        SCOPED_TRACE(static_cast<int>(kind));
        FakeDeviceSetup device = fake_stereo_device("failing", SampleFormat::I16);
        // The fault comes after three calls, which is why the wait for a fourth must return false
        // and the counter must stop at 3.
        device.fault = FakeFault{kind, 3, "gone"};
        FakeHost host({{device}, 0, std::nullopt});
        std::atomic<int> calls{0};
        std::atomic<int> failures{0};
        // The callbacks may run on another thread than the test, so what they report is kept in
        // atomics.
        std::atomic<StreamFailureKind> reported{};
        const std::size_t threads_before = fake_layer_thread_count();
        {
            // close() is not called in this block: leaving it destroys the stream, and the checks
            // after it show that this alone also ends the thread.
            auto stream = host.default_output_device()->build_output_stream(
                {2, 48000, std::nullopt}, SampleFormat::I16, counting_callback(calls),
                [&](const StreamFailure& failure) {
                    reported = failure.kind;
                    failures.fetch_add(1);
                });
            ASSERT_TRUE(stream.has_value());
            ASSERT_TRUE((*stream)->play().has_value());
            EXPECT_FALSE(host.streams().at(0)->wait_for_calls(4));
            EXPECT_EQ(host.streams().at(0)->period_frames(), 512U) << "the device's default period";
        }
        EXPECT_EQ(calls.load(), 3);
        EXPECT_EQ(failures.load(), 1);
        EXPECT_EQ(reported.load(), kind);
        EXPECT_EQ(fake_layer_thread_count(), threads_before);
    }
}

TEST(FakeOutputStream, InjectedBuildAndPlayFailures) {
    FakeDeviceSetup fixed = fake_stereo_device("fixed");
    // This error concerns only builds that name a buffer size; the same device still builds with
    // std::nullopt.
    fixed.fixed_buffer_error = "no fixed buffer";
    FakeDeviceSetup closed = fake_stereo_device("closed");
    closed.open_error = "cannot open";
    FakeDeviceSetup mute = fake_stereo_device("mute");
    mute.play_error = "cannot start";
    FakeHost host({{fixed, closed, mute}, 0, std::nullopt});
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    const auto build = [](OutputDevice& device, std::optional<std::uint32_t> frames) {
        return device.build_output_stream({2, 48000, frames}, SampleFormat::F32, [](auto&, auto&) {}, {});
    };
    EXPECT_EQ(build(*(*devices)[0], 1024).error().text, "no fixed buffer");
    EXPECT_TRUE(build(*(*devices)[0], std::nullopt).has_value()) << "the default buffer still builds";
    EXPECT_EQ(build(*(*devices)[1], std::nullopt).error().text, "cannot open");
    auto stream = build(*(*devices)[2], 256);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->play().error().text, "cannot start");
    // Of the four builds two succeeded, and only those are recorded. The first of them was a
    // temporary already destroyed, and the other counts although its play() failed.
    EXPECT_EQ(host.streams().size(), 2U);
}

TEST(FakeOutputStream, RealTimeCallsAreOnePeriodApart) {
    FakeDeviceSetup device = fake_stereo_device("clocked", SampleFormat::I16);
    device.pacing = FakePacing::RealTime;
    device.call_limit = 4;
    FakeHost host({{device}, 0, std::nullopt});
    std::atomic<int> calls{0};
    auto stream = host.default_output_device()->build_output_stream({2, 48000, 480}, SampleFormat::I16,
                                                                    counting_callback(calls), {});
    ASSERT_TRUE(stream.has_value());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->play().has_value());
    ASSERT_TRUE(host.streams()[0]->wait_for_calls(4));
    // Four calls have three gaps between them, 3 * 480 / 48000 s = 30 ms. Only a lower bound is
    // checked, because a busy machine can stretch the time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms) << "four 10 ms periods";
    const auto made = host.streams()[0]->calls();
    for (std::size_t i = 1; i < made.size(); ++i) {
        // The reported instants must be exactly one period apart, with no tolerance, even when a
        // call itself runs late.
        EXPECT_EQ(made[i].timing.callback - made[i - 1].timing.callback, 10ms);
    }
}

}  // namespace
}  // namespace output_core

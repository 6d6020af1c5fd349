/*
 * Checks the path from a rendered float to the bytes a device receives, in layers: first the
 * sample conversions, then fill_device_buffer() on plain memory, then whole streams built over a
 * scripted fake host. The source track encodes its frame number in each sample, so a skipped,
 * repeated or swapped frame shows as a wrong value. A stream and its test share a context cell
 * and, in most cases, an error slot; the tests wait for the scripted calls and close the stream
 * before they read the samples. The last tests add the clock probe with its supervising thread,
 * and count allocations during the callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "output_core/device_callback.hpp"
#include "callback_fixture.hpp"
#include "output_core/fake_host.hpp"
#include "playback_core/player_track.hpp"
#include "stream_core/stream_supervision.hpp"
#include "test_support/allocation_counter.hpp"

namespace output_core {
namespace {

using namespace std::chrono_literals;

constexpr float callback_nan = std::numeric_limits<float>::quiet_NaN();

// `capacity` is the largest number of frames rendered in one chunk; a longer device call is split.
// No clock probe is attached.
CallbackContext callback_context(std::uint64_t channels, std::uint32_t capacity, std::size_t frames = 8192) {
    return make_callback_context(callback_renderer(frames), 48000, channels, capacity,
                                 std::make_shared<sync_core::PitchCell>(), std::nullopt);
}

template <typename T>
std::vector<T> callback_samples(const FakeCallRecord& call) {
    // The record holds raw bytes, so they are copied into properly typed storage and not read
    // through a cast pointer. Bytes that do not fill a whole sample at the end are dropped.
    std::vector<T> values(call.bytes.size() / sizeof(T));
    std::memcpy(values.data(), call.bytes.data(), values.size() * sizeof(T));
    return values;
}

TEST(DeviceCallbackConversion, OneTableForEveryFormat) {
    // One table serves signed and unsigned targets because __int128 holds both the smallest int64
    // and the largest uint64. The lambdas below capture nothing, so they convert to the plain
    // function pointer.
    struct Row {
        const char* name;
        float s;
        __int128 (*convert)(float);
        __int128 expected;
    };
    const auto i8 = [](float s) -> __int128 { return convert_to_i8(s); };
    const auto u8 = [](float s) -> __int128 { return convert_to_u8(s); };
    const auto i16 = [](float s) -> __int128 { return convert_to_i16(s); };
    const auto u16 = [](float s) -> __int128 { return convert_to_u16(s); };
    const auto i32 = [](float s) -> __int128 { return convert_to_i32(s); };
    const auto u32 = [](float s) -> __int128 { return convert_to_u32(s); };
    const auto i64 = [](float s) -> __int128 { return convert_to_i64(s); };
    const auto u64 = [](float s) -> __int128 { return convert_to_u64(s); };
    // The middle of the unsigned 64-bit range, which is silence for that format.
    const __int128 two63 = static_cast<__int128>(1) << 63;
    // Full scale is not symmetric: -1.0 maps to the lowest value exactly, while 1.0 would land one
    // step above the highest and is held there, as in 127 and not 128 for i8. The truncation rows
    // sit between steps: -1.5 steps of i16 give -1, and 0.99 of an i8 step gives 0.
    const Row rows[] = {
        {"i32 full scale", 1.0f, i32, 2147483647},
        {"i8 full scale", 1.0f, i8, 127},
        {"i16 full scale", 1.0f, i16, 32767},
        {"i32 negative full scale", -1.0f, i32, -2147483648LL},
        {"i8 negative full scale", -1.0f, i8, -128},
        {"i16 negative full scale", -1.0f, i16, -32768},
        {"i64 full scale", 1.0f, i64, std::numeric_limits<std::int64_t>::max()},
        {"i64 negative full scale", -1.0f, i64, std::numeric_limits<std::int64_t>::min()},
        {"u16 silence", 0.0f, u16, 32768},
        {"u8 silence", 0.0f, u8, 128},
        {"u32 silence", 0.0f, u32, 2147483648LL},
        {"u64 silence", 0.0f, u64, two63},
        {"u8 full scale", 1.0f, u8, 255},
        {"u8 negative full scale", -1.0f, u8, 0},
        {"u16 negative full scale", -1.0f, u16, 0},
        {"u32 full scale", 1.0f, u32, 4294967295LL},
        {"u64 negative full scale", -1.0f, u64, 0},
        {"i16 truncates toward zero", -0.5f / 32768.0f * 3.0f, i16, -1},
        {"i8 truncates toward zero", 0.99f / 128.0f, i8, 0},
        {"i32 half", 0.5f, i32, 1073741824},
        {"i16 beyond full scale saturates", 3.0f, i16, 32767},
        {"i32 beyond full scale saturates", -3.0f, i32, -2147483648LL},
        {"i8 NaN is silence", callback_nan, i8, 0},
        {"u8 NaN is silence", callback_nan, u8, 128},
        {"u16 NaN is silence", callback_nan, u16, 32768},
        {"i32 NaN is silence", callback_nan, i32, 0},
        {"u64 NaN is silence", callback_nan, u64, two63},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compared with a plain ==, since streams have no output for __int128. The message casts
        // to long long, so an unsigned value of 2^63 or more prints as negative there.
        EXPECT_TRUE(row.convert(row.s) == row.expected)
            << static_cast<long long>(row.convert(row.s)) << " != " << static_cast<long long>(row.expected);
    }
    EXPECT_EQ(convert_to_f32(-0.25f), -0.25f);
    // The float widens exactly, so the result is the double nearest to nothing but the float
    // itself, and not the double 0.1.
    EXPECT_EQ(convert_to_f64(0.1f), static_cast<double>(0.1f));
    EXPECT_EQ(convert_to_f32(callback_nan), 0.0f);
    EXPECT_EQ(convert_to_f64(callback_nan), 0.0);
}

TEST(DeviceCallback, ChannelMapsAndATrailingPartialFrame) {
    struct Row {
        const char* name;
        std::uint64_t channels;
        std::size_t samples;
    };
    // The last two rows do not divide evenly: 201 samples in stereo are 100 frames and one sample,
    // and 605 samples on six channels are 100 frames and five samples.
    const Row rows[] = {
        {"six channels", 6, 6 * 100},
        {"mono", 1, 100},
        {"stereo with a partial frame", 2, 2 * 100 + 1},
        {"six channels with a partial frame", 6, 6 * 100 + 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallbackContext context = callback_context(row.channels, 2048);
        // The fill value is neither silence nor an expected sample, so a place the callback
        // skipped would show.
        std::vector<std::int16_t> out(row.samples, 1234);
        fill_device_buffer(std::span<std::int16_t>(out), context, std::nullopt, 48000, StreamInstant{});
        const std::size_t frames = row.samples / row.channels;
        for (std::size_t k = 0; k < frames; ++k) {
            const float l = callback_left_value(k);
            const float r = callback_right_value(k);
            for (std::uint64_t j = 0; j < row.channels; ++j) {
                // Mono gets the mean of both sides. Otherwise the first two channels carry left
                // and right, and any further channels stay silent.
                const float expected = row.channels == 1 ? (l + r) / 2.0f : j == 0 ? l : j == 1 ? r : 0.0f;
                ASSERT_EQ(out[k * row.channels + j], convert_to_i16(expected)) << "frame " << k << " channel " << j;
            }
        }
        // Samples after the last whole frame are set to silence, and the position below does not
        // count them.
        for (std::size_t i = frames * row.channels; i < row.samples; ++i) {
            EXPECT_EQ(out[i], 0) << "sample " << i;
        }
        EXPECT_EQ(context.renderer.position, static_cast<double>(frames));
    }
}

TEST(DeviceCallback, ZeroCapacityAndPitchShiftedChunks) {
    // A context that can render nothing must still overwrite the whole buffer with silence, and
    // must leave the track where it was.
    CallbackContext empty = callback_context(2, 0);
    std::vector<float> out(64, 0.5f);
    fill_device_buffer(std::span<float>(out), empty, std::nullopt, 48000, StreamInstant{});
    EXPECT_EQ(out, std::vector<float>(64, 0.0f));
    EXPECT_EQ(empty.renderer.position, 0.0);

    // A shift reaches both shifters before the chunk; the output stays in range.
    CallbackContext shifted = callback_context(2, 256);
    shifted.pitch->store(5.0f);
    // 1000 frames at a capacity of 256 take four chunks, three of 256 and one of 232. The position
    // still advances by exactly 1000, since the shift changes the pitch and not the speed.
    std::vector<float> shifted_out(2 * 1000);
    fill_device_buffer(std::span<float>(shifted_out), shifted, std::nullopt, 48000, StreamInstant{});
    EXPECT_EQ(shifted.left_shifter.semitones(), 5.0f);
    EXPECT_EQ(shifted.right_shifter.semitones(), 5.0f);
    EXPECT_EQ(shifted.renderer.position, 1000.0);
    // Shifted samples no longer match the source values, so just their range is checked.
    for (float v : shifted_out) {
        ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= 1.0f);
    }
}

// Streams of the fake layer, scripted: each call's frames and instants.
FakeDeviceSetup callback_scripted_device(SampleFormat format, std::vector<FakeCall> script) {
    FakeDeviceSetup device = fake_stereo_device("fake", format);
    // Each script entry gives the number of frames, the call's instant and, optionally, the
    // instant at which the sound is heard.
    device.pacing = FakePacing::Scripted;
    device.script = std::move(script);
    return device;
}

TEST(DeviceCallback, ALargeCallRendersInChunksOfTheCapacity) {
    const StreamInstant start = std::chrono::steady_clock::now();
    const StreamInstant heard = start + 30ms;
    FakeHost host({{callback_scripted_device(SampleFormat::F32, {{3000, start, heard}})}, 0, std::nullopt});
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    // The call asks for 3000 frames and the context holds 2048, so it renders a chunk of 2048 and
    // one of 952. The samples must run on across that border without a gap.
    auto cell = std::make_shared<CallbackContextCell>(callback_context(2, 2048));
    auto errors = std::make_shared<sync_core::StreamErrorSlot>();
    auto stream = build_output_stream(*devices->front(), {2, 48000, 2048}, SampleFormat::F32, cell, errors);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play().has_value());
    // Closing before the scripted call has run could leave no record to read.
    ASSERT_TRUE(host.streams().front()->wait_for_calls(1));
    (*stream)->close();
    const std::vector<float> samples = callback_samples<float>(host.streams().front()->calls().front());
    ASSERT_EQ(samples.size(), 6000u);
    for (std::size_t k = 0; k < 3000; ++k) {
        ASSERT_EQ(samples[2 * k], callback_left_value(k)) << k;
        ASSERT_EQ(samples[2 * k + 1], callback_right_value(k)) << k;
    }
    CallbackContext& context = cell->context();
    EXPECT_EQ(context.renderer.position, 3000.0);
    ASSERT_TRUE(context.output_time.has_value());
    const auto offset = std::chrono::duration<double>(*context.output_time - heard).count();
    // The context keeps the output instant of its latest chunk. The second chunk starts 2048
    // frames into the call, so it is heard 2048 / 48000 s, about 42.7 ms, after `heard`.
    EXPECT_NEAR(offset, 2048.0 / 48000.0, 1e-6);
    EXPECT_EQ(errors->load(), 0);
}

TEST(DeviceCallback, OnlyTheFirstStreamOfAContextRenders) {
    const StreamInstant start = std::chrono::steady_clock::now();
    std::vector<FakeCall> script{{256, start, std::nullopt}, {256, start + 5ms, std::nullopt}};
    FakeHost host({{callback_scripted_device(SampleFormat::I16, script)}, 0, std::nullopt});
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    // Both streams get the same cell, and the first one plays its two calls to the end before the
    // second starts.
    auto cell = std::make_shared<CallbackContextCell>(callback_context(2, 2048));
    auto errors = std::make_shared<sync_core::StreamErrorSlot>();
    auto first = build_output_stream(*devices->front(), {2, 48000, 256}, SampleFormat::I16, cell, errors);
    auto second = build_output_stream(*devices->front(), {2, 48000, 256}, SampleFormat::I16, cell, errors);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE((*first)->play().has_value());
    ASSERT_TRUE(host.streams()[0]->wait_for_calls(2));
    ASSERT_TRUE((*second)->play().has_value());
    ASSERT_TRUE(host.streams()[1]->wait_for_calls(2));
    (*first)->close();
    (*second)->close();
    // The second stream still has to deliver data: 256 stereo frames of zeros, 512 samples, in
    // each call.
    for (const FakeCallRecord& call : host.streams()[1]->calls()) {
        EXPECT_EQ(callback_samples<std::int16_t>(call), std::vector<std::int16_t>(512, 0));
    }
    const auto first_calls = host.streams()[0]->calls();
    // The second call goes on at frame 256 and does not start over: 0.5 - 256 / 8192 is 0.46875,
    // which is 15360 in i16.
    EXPECT_EQ(callback_samples<std::int16_t>(first_calls[1])[0], convert_to_i16(callback_left_value(256)));
    // Two calls of 256 frames. Had the second stream rendered too, the position would be further
    // on.
    EXPECT_EQ(cell->context().renderer.position, 512.0);
}

TEST(DeviceCallback, SixtyFourBitFormatsAndErrorsThroughTheFakeLayer) {
    struct Row {
        const char* name;
        SampleFormat format;
        std::optional<FakeFault> fault;
        std::uint8_t kind;
    };
    // `kind` is the value expected in the error slot, and counts just for the rows with a fault.
    const Row rows[] = {
        {"i64", SampleFormat::I64, std::nullopt, 0},
        {"u64 and a device gone", SampleFormat::U64, FakeFault{StreamFailureKind::DeviceGone, 1, "gone"}, 1},
        {"i64 and a backend error", SampleFormat::I64, FakeFault{StreamFailureKind::Backend, 1, "xrun"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDeviceSetup device =
            callback_scripted_device(row.format, {{64, std::chrono::steady_clock::now(), std::nullopt}});
        device.fault = row.fault;
        FakeHost host({{device}, 0, std::nullopt});
        auto devices = host.output_devices();
        ASSERT_TRUE(devices.has_value());
        auto cell = std::make_shared<CallbackContextCell>(callback_context(2, 2048));
        // A slot made with true reads 4 until something is stored, so "nothing reported yet" can
        // be told from a result.
        auto errors = std::make_shared<sync_core::StreamErrorSlot>(true);
        auto stream = build_output_stream(*devices->front(), {2, 48000, 64}, row.format, cell, errors);
        ASSERT_TRUE(stream.has_value());
        ASSERT_TRUE((*stream)->play().has_value());
        ASSERT_TRUE(host.streams().front()->wait_for_calls(1));
        // The fault follows the call it comes after.
        for (int i = 0; i < 1000 && row.fault && errors->load() == 4; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        (*stream)->close();
        const FakeCallRecord call = host.streams().front()->calls().front();
        if (row.format == SampleFormat::I64) {
            const auto values = callback_samples<std::int64_t>(call);
            // Indexes 2 and 3 are the left and right samples of frame 1, so a frame that repeats
            // or channels that swap would be noticed.
            EXPECT_EQ(values[2], convert_to_i64(callback_left_value(1)));
            EXPECT_EQ(values[3], convert_to_i64(callback_right_value(1)));
        } else {
            const auto values = callback_samples<std::uint64_t>(call);
            EXPECT_EQ(values[2], convert_to_u64(callback_left_value(1)));
        }
        // No fault leaves the slot at its initial 4, whatever the row's `kind` says.
        EXPECT_EQ(errors->load(), row.fault ? row.kind : 4);
    }

    // A device that refuses to open fails in build_output_stream(), and its text arrives behind
    // the prefix of a stream error.
    FakeDeviceSetup refusing = fake_stereo_device("fake");
    refusing.open_error = "Device or resource busy";
    FakeHost host({{refusing}, 0, std::nullopt});
    auto devices = host.output_devices();
    ASSERT_TRUE(devices.has_value());
    auto cell = std::make_shared<CallbackContextCell>(callback_context(2, 2048));
    auto refused = build_output_stream(*devices->front(), {2, 48000, 64}, SampleFormat::F32, cell, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(sync_core::to_string(refused.error()), "audio stream error: Device or resource busy");
}

TEST(DeviceCallback, TheProbeThroughAScriptedStreamDecidesTheSupervision) {
    struct Row {
        const char* name;
        double speed;  // consumption / nominal rate
        const char* label;
        std::uint8_t kind;
        std::size_t promotions;
    };
    // Promotion needs both a playback clock and a hardware label. A stream that runs too fast is
    // reported as 3; one at the rate on "null" is accepted but not promoted.
    const Row rows[] = {
        {"at the rate on hardware", 1.0, "hw:0", 0, 1},
        {"ten times the rate", 10.0, "hw:0", 3, 0},
        {"at the rate, not hardware", 1.0, "null", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stream_core::FakeRealtimeService service;
        // The start has two halves: the probe goes into the callback's context, and the plan goes
        // to the supervising thread. What the callback measures reaches the supervision through
        // them.
        stream_core::RealtimeStart start = stream_core::new_realtime_plan(true, {row.label, 48000, 1024, 2}, service);
        const StreamInstant t0 = std::chrono::steady_clock::now();
        std::vector<FakeCall> script;
        for (int i = 0; i < 120; ++i) {
            // The scripted instants set the apparent speed: calls of 1024 frames lie 21.3 ms apart
            // at the nominal rate and 2.13 ms apart at ten times the rate.
            const auto at = t0 + std::chrono::duration_cast<StreamInstant::duration>(
                                     std::chrono::duration<double>(i * 1024.0 / (48000.0 * row.speed)));
            script.push_back({1024, at, at + 20ms});
        }
        FakeDeviceSetup device = callback_scripted_device(SampleFormat::F32, script);
        // The samples are not looked at in this test, so the 120 calls need not be kept.
        device.capture = false;
        FakeHost host({{device}, 0, std::nullopt});
        auto devices = host.output_devices();
        ASSERT_TRUE(devices.has_value());
        auto cell = std::make_shared<CallbackContextCell>(make_callback_context(
            callback_renderer(48000), 48000, 2, 1024, std::make_shared<sync_core::PitchCell>(), start.probe));
        auto errors = std::make_shared<sync_core::StreamErrorSlot>(true);
        auto stream = build_output_stream(*devices->front(), {2, 48000, 1024}, SampleFormat::F32, cell, errors);
        ASSERT_TRUE(stream.has_value());
        auto [sender, receiver] = sync_core::make_control_channel();
        std::atomic<bool> returned{false};
        // The supervision blocks until it is stopped or finds no clock, so it runs on its own
        // thread. `returned` tells the test which of the two happened before the stop is sent.
        std::thread worker([&] {
            stream_core::supervise_output_stream(receiver, start.plan, *errors, service);
            returned = true;
        });
        ASSERT_TRUE((*stream)->play().has_value());
        ASSERT_TRUE(host.streams().front()->wait_for_calls(120));
        // The verdict comes from the worker some time after the calls, so the slot is polled until
        // it leaves 4, for at least a second at most.
        for (int i = 0; i < 200 && errors->load() == 4; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        // The worker writes the slot before it returns, so it gets a moment more before `returned`
        // is read.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(errors->load(), row.kind);
        EXPECT_EQ(returned.load(), row.kind == 3) << "only a missing clock ends the supervision";
        // The probe is dropped from the context once it has decided, so later calls no longer
        // measure.
        EXPECT_FALSE(cell->context().probe.has_value());
        // In the two rows with a clock the worker is still supervising, and join() would block
        // without this stop.
        sender.send_stop();
        worker.join();
        (*stream)->close();
        EXPECT_EQ(service.promotions().size(), row.promotions);
    }
}

// A device whose stream hands its data callback to the test, which calls it
// on a thread of its own.
class CallbackKeepingDevice final : public OutputDevice {
public:
    // Filled by build_output_stream(); empty until then, which the test checks before it calls it.
    DataCallback data;

    std::expected<std::string, LayerError> name() const override { return "keeper"; }
    std::expected<std::vector<SupportedOutputRange>, LayerError> supported_output_ranges() override { return {}; }
    std::expected<SupportedOutputConfig, LayerError> default_output_config() override {
        return SupportedOutputConfig{};
    }
    std::expected<std::unique_ptr<OutputStream>, LayerError> build_output_stream(const StreamConfig&, SampleFormat,
                                                                                 DataCallback callback,
                                                                                 ErrorCallback) override {
        data = std::move(callback);
        // Fails on purpose after keeping the callback: no stream and no thread of the layer exist,
        // so the test alone decides when the callback runs.
        return std::unexpected(LayerError{"kept"});
    }
};

TEST(DeviceCallback, TheStreamThreadNeitherAllocatesNorFrees) {
    const SampleFormat formats[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::U8, SampleFormat::I32,
                                    SampleFormat::F64, SampleFormat::U64};
    for (const SampleFormat format : formats) {
        SCOPED_TRACE(sample_format_name(format));
        CallbackKeepingDevice device;
        sync_core::ClockProbe probe;
        // The worker's plan holds the slot too.
        const auto slot = std::make_shared<sync_core::CallbackThreadSlot>();
        // The test's own reference keeps the slot alive when the callback drops the probe.
        // Otherwise that drop would free memory on the stream thread and be counted.
        probe.slot = slot;
        auto cell = std::make_shared<CallbackContextCell>(make_callback_context(
            callback_renderer(48000), 48000, 2, 1024, std::make_shared<sync_core::PitchCell>(), std::move(probe)));
        // With a shift set, the pitch shifters' work falls under the count as well.
        cell->context().pitch->store(-5.0f);
        (void)build_output_stream(device, {2, 48000, 1024}, format, cell, nullptr);
        ASSERT_TRUE(static_cast<bool>(device.data));
        // Room for 3000 stereo frames. With a capacity of 1024 each call renders three chunks, so
        // the split is covered too.
        std::vector<std::byte> bytes(3000 * 2 * sample_format_bytes(format));
        test_support::AllocationCounts counts;
        std::thread stream_thread([&] {
            // The scope opens inside the thread and is read before the thread ends, so the cost of
            // starting and joining the thread stays out of the counts.
            test_support::AllocationScope scope;
            StreamInstant now = std::chrono::steady_clock::now();
            for (int call = 0; call < 12; ++call) {
                device.data(OutputBuffer{bytes.data(), 6000, format}, CallbackTiming{now, now + 10ms});
                // 3000 frames at 48 kHz last 62.5 ms.
                now += 62500us;  // at the rate: the probe decides "clock" and writes the slot
            }
            counts = scope.counts();
        });
        // `counts` and the context are plain data written by the other thread, so they are read
        // after the join.
        stream_thread.join();
        EXPECT_EQ(counts, test_support::AllocationCounts{});
        // An empty probe and a captured slot prove that the decision fell inside the counted
        // calls. Without them the zero counts would not cover that step.
        EXPECT_FALSE(cell->context().probe.has_value());
        EXPECT_EQ(sync_core::read_callback_thread_slot(*slot).state, sync_core::CallbackThreadState::Captured);
        // Twelve calls of 3000 frames, which stays inside the 48000 frames of the track, so all
        // the calls rendered material.
        EXPECT_EQ(cell->context().renderer.position, 36000.0);
    }
}

}  // namespace
}  // namespace output_core

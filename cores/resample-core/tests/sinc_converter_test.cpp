#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sinc_converter.hpp"
#include "test_signals.hpp"

namespace resample_core {
namespace {

using testing::noise;

// The converter's filter evaluated directly in double precision, with no
// tables: cutoff x sinc(cutoff x) under the squared four-term Blackman-Harris
// window over -128..128 input samples.
double direct_filter(double x, double cutoff) {
    const double w = 2.0 * std::numbers::pi * x / 256.0;
    const double window = 0.35875 + 0.48829 * std::cos(w) + 0.14128 * std::cos(2 * w) + 0.01168 * std::cos(3 * w);
    const double u = std::numbers::pi * cutoff * x;
    return cutoff * (u == 0.0 ? 1.0 : std::sin(u) / u) * window * window;
}

// Output j at input position t = j source / target: sum of x[k] h(t - k) over
// |t - k| < 128, with zeros outside the input.
std::vector<double> direct_resample(const std::vector<float>& x, std::uint32_t source, std::uint32_t target,
                                    std::size_t count) {
    const double cutoff = 0.95 * std::min(1.0, static_cast<double>(target) / source);
    std::vector<double> out(count);
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint64_t anchor = j * source / target;
        const double t = static_cast<double>(anchor) + static_cast<double>(j * source % target) / target;
        double sum = 0.0;
        const std::int64_t first = static_cast<std::int64_t>(anchor) - 127;
        for (std::int64_t k = std::max<std::int64_t>(0, first); k <= first + 255 && k < std::ssize(x); ++k) {
            sum += x[static_cast<std::size_t>(k)] * direct_filter(t - static_cast<double>(k), cutoff);
        }
        out[j] = sum;
    }
    return out;
}

// All output of a converter fed `signal` (per channel, equal lengths) in
// chunks of `chunk`, followed by enough zero chunks to flush the look-ahead.
std::vector<std::vector<float>> stream(const std::vector<std::vector<float>>& signal, std::uint32_t source,
                                       std::uint32_t target, std::size_t chunk) {
    auto converter = SincConverter::create(source, target, signal.size(), chunk);
    EXPECT_TRUE(converter.has_value());
    const std::size_t channels = signal.size();
    const std::size_t frames = signal[0].size();
    const std::size_t room = converter->max_output_frames();
    std::vector<std::vector<float>> in(channels, std::vector<float>(chunk));
    std::vector<std::vector<float>> out(channels, std::vector<float>(room));
    std::vector<std::vector<float>> result(channels);
    std::vector<const float*> in_ptr;
    std::vector<float*> out_ptr;
    for (std::size_t c = 0; c < channels; ++c) {
        in_ptr.push_back(in[c].data());
        out_ptr.push_back(out[c].data());
    }
    const std::size_t total = frames + 300 + source / target;
    for (std::size_t p = 0; p < total; p += chunk) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < chunk; ++i) {
                in[c][i] = p + i < frames ? signal[c][p + i] : 0.0f;
            }
        }
        const std::size_t k = converter->process(in_ptr, out_ptr, 1, room);
        EXPECT_LE(k, room);
        for (std::size_t c = 0; c < channels; ++c) {
            result[c].insert(result[c].end(), out[c].begin(), out[c].begin() + k);
        }
    }
    return result;
}

// Every output frame equals the filter evaluated directly at its position to
// within the error of the tabulated, linearly interpolated filter, on both
// the folded-kernel route (rate pairs repeating within 2048 outputs) and the
// interpolating route, for mono and stereo.
TEST(SincConverter, MatchesDirectEvaluationOfTheFilter) {
    struct Case {
        std::uint32_t source;
        std::uint32_t target;
        std::size_t channels;
    };
    const Case cases[] = {
        {48000, 44100, 2},   // down, 147 positions
        {44100, 48000, 1},   // up, 160 positions
        {48000, 16000, 1},   // integer factor, one position
        {8000, 44100, 2},    // up by 5.5
        {44100, 44101, 1},   // 44101 positions: interpolating route
        {44101, 22050, 2},   // down, 22050 positions: interpolating route
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz to {} Hz, {} channels", c.source, c.target, c.channels));
        std::vector<std::vector<float>> signal;
        for (std::size_t k = 0; k < c.channels; ++k) {
            signal.push_back(noise(1500, 7 + static_cast<unsigned>(k)));
        }
        const auto result = stream(signal, c.source, c.target, 4096);
        const std::size_t count = 1500ull * c.target / c.source;
        for (std::size_t k = 0; k < c.channels; ++k) {
            ASSERT_GE(result[k].size(), count);
            const auto expected = direct_resample(signal[k], c.source, c.target, count);
            double worst = 0.0;
            for (std::size_t j = 0; j < count; ++j) {
                worst = std::max(worst, std::abs(result[k][j] - expected[j]));
            }
            EXPECT_LT(worst, 2e-5) << "channel " << k;
        }
    }
}

// The chunk size is internal buffering: chunks shorter than the filter, of the
// playback size, and one chunk for everything give the same output bit for bit.
TEST(SincConverter, OutputDoesNotDependOnChunking) {
    const std::vector<std::vector<float>> signal = {noise(10000, 3), noise(10000, 4)};
    const std::pair<std::uint32_t, std::uint32_t> rate_pairs[] = {{44100, 48000}, {48000, 22050}, {1000, 997}};
    for (const auto& [source, target] : rate_pairs) {
        SCOPED_TRACE(fmt::format("{} Hz to {} Hz", source, target));
        const auto whole = stream(signal, source, target, 20000);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{255}, std::size_t{4096}}) {
            SCOPED_TRACE(fmt::format("chunk {}", chunk));
            const auto chunked = stream(signal, source, target, chunk);
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t n = std::min(whole[c].size(), chunked[c].size());
                ASSERT_GT(n, 10000ull * target / source);
                EXPECT_TRUE(std::equal(whole[c].begin(), whole[c].begin() + n, chunked[c].begin()));
            }
        }
    }
}

// A call emits exactly the frames whose last tap (position + 128) has arrived,
// and never more than max_output_frames().
TEST(SincConverter, EmitsFramesOnceTheirWindowIsComplete) {
    auto converter = SincConverter::create(44100, 48000, 1, 4096);
    ASSERT_TRUE(converter.has_value());
    EXPECT_EQ(converter->max_output_frames(), 8926u);  // floor(4096 x 48000 / 44100 x 2) + 10
    std::vector<float> in(4096, 0.0f);
    std::vector<float> out(converter->max_output_frames());
    const float* in_ptr[] = {in.data()};
    float* out_ptr[] = {out.data()};
    // Frames j with floor(j x 44100 / 48000) + 128 <= 4095: j < ceil(3968 x 48000 / 44100) = 4319.
    EXPECT_EQ(converter->process(in_ptr, out_ptr, 1, out.size()), 4319u);
    // After 8192 frames: j < ceil(8064 x 48000 / 44100) = 8778.
    EXPECT_EQ(converter->process(in_ptr, out_ptr, 1, out.size()), 8778u - 4319u);
    // A capacity below the ready count drops the rest of this call's frames.
    EXPECT_EQ(converter->process(in_ptr, out_ptr, 1, 5), 5u);
    EXPECT_EQ(converter->process(in_ptr, out_ptr, 1, out.size()), 17694u - 13236u);
}

TEST(SincConverter, RefusesSettingsItCannotRun) {
    struct Case {
        std::uint32_t source;
        std::uint32_t target;
        std::size_t channels;
        std::size_t chunk;
        const char* text;
    };
    const Case cases[] = {
        {0, 44100, 1, 16, "sample rates must be above 0 (0 Hz to 44100 Hz)"},
        {44100, 48000, 3, 16, "the converter handles 1 or 2 channels, not 3"},
        {44100, 48000, 0, 16, "the converter handles 1 or 2 channels, not 0"},
        {44100, 48000, 1, 0, "the converter needs a chunk of at least one frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto converter = SincConverter::create(c.source, c.target, c.channels, c.chunk);
        ASSERT_FALSE(converter.has_value());
        EXPECT_EQ(converter.error(), c.text);
    }
}

}  // namespace
}  // namespace resample_core

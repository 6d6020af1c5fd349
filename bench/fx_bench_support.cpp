/*
 * Supplies the test clips and the libsox side of the filter benchmarks. A float clip is converted
 * once to libsox's 32-bit samples, then fed through a chain made of a source that reads from
 * memory, the requested effects and a sink that discards its input, so no file or device is
 * involved. Each run builds and deletes its own chain, and libsox is initialised on first use. A
 * run counts as successful only if the source was read to its end, which the caller learns from
 * the position shared with the source callback.
 */
#include "fx_bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>

#include <sox.h>

namespace fx_bench {
namespace {

// Borrows the samples, so the vector must outlive the chain. The position counts single samples,
// not frames.
struct SoxSource {
    const std::vector<sox_sample_t>* samples;
    std::size_t position;
};

std::vector<sox_sample_t> as_sox(const std::vector<float>& clip) {
    std::vector<sox_sample_t> out;
    out.reserve(clip.size());
    for (const float v : clip) {
        // The scaling is done in double because a float cannot hold 2147483647 exactly. Full scale
        // 1.0 becomes 2147483647, the largest 32-bit value; input beyond 1.0 would not fit.
        out.push_back(static_cast<sox_sample_t>(std::lrint(static_cast<double>(v) * 2147483647.0)));
    }
    return out;
}

// The effect's private block holds just a pointer, so the callback advances the caller's SoxSource
// and run_sox_chain can read the final position.
SoxSource* source_of(sox_effect_t* effect) { return *static_cast<SoxSource**>(effect->priv); }

int source_drain(sox_effect_t* effect, sox_sample_t* out, size_t* count) {
    SoxSource* source = source_of(effect);
    const std::size_t left = source->samples->size() - source->position;
    // Rounds the room offered down to whole stereo frames, 8191 to 8190 for example, so left and
    // right never split across blocks.
    const std::size_t n = std::min(*count - *count % 2, left);
    std::copy_n(source->samples->data() + source->position, n, out);
    source->position += n;
    *count = n;
    // The last samples go out with SOX_SUCCESS; the end is reported by the following call, which
    // finds nothing left.
    return n == 0 ? SOX_EOF : SOX_SUCCESS;
}

// Summing makes the sink read each sample it is given. It leaves in_count as it is, which reports
// the whole block as consumed, and sets the output count to zero because nothing follows.
int sink_flow(sox_effect_t*, const sox_sample_t* in, sox_sample_t*, size_t* in_count, size_t* out_count) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < *in_count; ++i) {
        sum += in[i];
    }
    benchmark::DoNotOptimize(sum);
    *out_count = 0;
    return SOX_SUCCESS;
}

// SOX_EFF_MCHAN makes libsox hand over interleaved channels in one flow instead of one flow per
// channel, which the frame rounding in source_drain relies on.
const sox_effect_handler_t kSourceHandler = {"lorvane-source", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, nullptr,
                                             source_drain, nullptr, nullptr, sizeof(SoxSource*)};
const sox_effect_handler_t kSinkHandler = {"lorvane-sink", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, sink_flow,
                                           nullptr, nullptr, nullptr, 0};

bool sox_ready() {
    // The static runs the initialisation once and remembers its result, so a failure is reported
    // again to later callers without a second attempt.
    static const bool ready = [] {
        sox_get_globals()->verbosity = 0;
        return sox_init() == SOX_SUCCESS;
    }();
    return ready;
}

// Runs the samples through `effects` (each a name and its arguments).
bool run_sox_chain(const std::vector<sox_sample_t>& samples, const std::vector<std::vector<const char*>>& effects) {
    // The length counts samples of both channels. The same signal is passed as input and output of
    // each added effect, so a change one effect makes to it is seen by the next.
    sox_signalinfo_t signal{kRate, 2, 32, static_cast<sox_uint64_t>(samples.size()), nullptr};
    sox_encodinginfo_t encoding{};
    encoding.encoding = SOX_ENCODING_SIGN2;
    encoding.bits_per_sample = 32;
    sox_effects_chain_t* chain = sox_create_effects_chain(&encoding, &encoding);
    SoxSource source{&samples, 0};
    sox_effect_t* input = sox_create_effect(&kSourceHandler);
    *static_cast<SoxSource**>(input->priv) = &source;
    bool ok = sox_add_effect(chain, input, &signal, &signal) == SOX_SUCCESS;
    // Only the sox_effect_t shell is released; the chain keeps its own copy of the effect.
    free(input);
    for (const auto& words : effects) {
        sox_effect_t* effect = sox_create_effect(sox_find_effect(words[0]));
        std::vector<char*> args;
        for (std::size_t i = 1; i < words.size(); ++i) {
            args.push_back(const_cast<char*>(words[i]));
        }
        // After the first refusal the short circuit skips the remaining options and additions,
        // while each effect is still created and freed and the chain is still deleted.
        ok = ok && sox_effect_options(effect, static_cast<int>(args.size()), args.data()) == SOX_SUCCESS &&
             sox_add_effect(chain, effect, &signal, &signal) == SOX_SUCCESS;
        free(effect);
    }
    sox_effect_t* output = sox_create_effect(&kSinkHandler);
    ok = ok && sox_add_effect(chain, output, &signal, &signal) == SOX_SUCCESS;
    free(output);
    if (ok) {
        sox_flow_effects(chain, nullptr, nullptr);
    }
    sox_delete_effects_chain(chain);
    // A chain that stops early is treated as a failure, since its time would not cover the whole
    // clip.
    return ok && source.position == samples.size();
}

}  // namespace

// Ten seconds of stereo: partials, a slow swell and quiet noise, peaking
// near -3 dBFS, interleaved.
const std::vector<float>& music() {
    static const std::vector<float> clip = [] {
        std::vector<float> x(2 * kFrames);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        const double partials[] = {82.4, 164.8, 261.6, 329.6, 523.3, 1046.5, 2093.0, 4186.0, 9000.0};
        for (std::size_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(i) / kRate;
            // Moves between 0.2 and 1.0, three times in ten seconds.
            const double swell = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.3 * t);
            double left = 0.0;
            double right = 0.0;
            // Even partials lean left and odd ones right, at 0.12 against 0.04. The left side can
            // reach at most 5 * 0.12 + 4 * 0.04 = 0.76, or 0.77 with noise, so the clip stays
            // below full scale.
            for (std::size_t k = 0; k < std::size(partials); ++k) {
                const double s = std::sin(2.0 * std::numbers::pi * partials[k] * t);
                (k % 2 == 0 ? left : right) += 0.12 * s;
                (k % 2 == 0 ? right : left) += 0.04 * s;
            }
            x[2 * i] = static_cast<float>(swell * left) + noise(random);
            x[2 * i + 1] = static_cast<float>(swell * right) + noise(random);
        }
        return x;
    }();
    return clip;
}

std::vector<float> noise_clip(double seconds) {
    // The frame count is truncated before doubling, so the length is always even.
    std::vector<float> x(2 * static_cast<std::size_t>(seconds * kRate));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (float& v : x) {
        v = noise(random);
    }
    return x;
}

void report_realtime(benchmark::State& state, double seconds) {
    // The library multiplies the value by the iterations and divides by the time: ten seconds of
    // audio, 100 iterations and 2 seconds of CPU give 500.
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void run_sox(benchmark::State& state, const std::vector<std::vector<const char*>>& effects) {
    run_sox(state, effects, music());
}

// Returns the wall time of one run, or -1 on failure, which no real duration can equal. The sample
// conversion is left out of the time, but building the chain is included.
double sox_seconds(const std::vector<std::vector<const char*>>& effects, const std::vector<float>& clip) {
    if (!sox_ready()) {
        return -1.0;
    }
    const std::vector<sox_sample_t> samples = as_sox(clip);
    const auto start = std::chrono::steady_clock::now();
    if (!run_sox_chain(samples, effects)) {
        return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_sox(benchmark::State& state, const std::vector<std::vector<const char*>>& effects,
             const std::vector<float>& clip) {
    if (!sox_ready()) {
        state.SkipWithError("libsox did not initialise");
        return;
    }
    const std::vector<sox_sample_t> samples = as_sox(clip);
    for (auto _ : state) {
        if (!run_sox_chain(samples, effects)) {
            state.SkipWithError("the libsox chain was refused");
            return;
        }
    }
    // Half the sample count is the number of frames, so 960,000 samples at 48 kHz are ten seconds.
    report_realtime(state, static_cast<double>(clip.size() / 2) / kRate);
}

}  // namespace fx_bench

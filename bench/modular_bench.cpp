// The modular synthesizer's lookups and laws: resolving parameter keys over
// a 128-node table; the envelope (both forms), slew and tuning laws per
// sample (goal: under 10 ns each); and the exact trigger delay beside the
// same computation in GMP's mpz_class (goal: at least 10 times faster).
#include <benchmark/benchmark.h>
#include <gmpxx.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "synth_core/modular_laws.hpp"
#include "synth_core/modular_parameters.hpp"
#include "synth_core/trigger_delay.hpp"

namespace {

namespace modular = synth_core::modular;

std::vector<modular::NodeTableRow> bench_node_table() {
    std::vector<modular::NodeTableRow> rows;
    for (std::uint32_t i = 0; i < 128; ++i) {
        modular::NodeKind node_kind = modular::kind::Oscillator{};
        switch (i % 4) {
            case 1: node_kind = modular::kind::Additive{32}; break;
            case 2: node_kind = modular::kind::FilterBank{}; break;
            case 3: node_kind = modular::kind::SpectralMorph{64, {}, {}}; break;
            default: break;
        }
        rows.push_back({modular::NodeId{i * 3 + 1}, node_kind});
    }
    return rows;
}

void BM_ModularResolveParameterKey(benchmark::State& state) {
    const std::vector<modular::NodeTableRow> rows = bench_node_table();
    const modular::NodeTableView table{rows};
    std::vector<modular::ParameterKey> keys;
    std::mt19937 random(1);
    for (int i = 0; i < 1024; ++i) {
        const auto node = static_cast<std::uint32_t>(random() % 400);
        keys.push_back(modular::ParameterKey::make(modular::NodeId{node}, static_cast<std::uint8_t>(random() % 200),
                                                   static_cast<std::uint8_t>(random() % 40)));
    }
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(modular::resolve_parameter_key(table, keys[at]));
        at = (at + 1) & 1023;
    }
}
BENCHMARK(BM_ModularResolveParameterKey);

// One sample of the envelope: attack, decay and sustain, with a release
// and a new note every 48000 samples.
void envelope_bench(benchmark::State& state, modular::EnvelopeForm form) {
    synth_core::AdsrSettings controls{5.0f, 150.0f, 0.7f, 250.0f};
    modular::EnvelopeLaw law = modular::EnvelopeLaw::create(controls, form, 48000.0);
    law.gate_on();
    int sample = 0;
    for (auto _ : state) {
        if (++sample == 24000) {
            law.gate_off();
        } else if (sample == 48000) {
            law.gate_on();
            sample = 0;
        }
        benchmark::DoNotOptimize(law.step());
    }
}
void BM_ModularEnvelopeLaw64(benchmark::State& state) { envelope_bench(state, modular::EnvelopeForm::Binary64); }
void BM_ModularEnvelopeLaw32(benchmark::State& state) { envelope_bench(state, modular::EnvelopeForm::Binary32); }
BENCHMARK(BM_ModularEnvelopeLaw64);
BENCHMARK(BM_ModularEnvelopeLaw32);

// A slew following a square target (8192 samples a period), re-prepared
// every sample as the node does.
void slew_bench(benchmark::State& state, synth_core::modular::SlewMode mode) {
    const modular::SlewControls controls{mode == modular::SlewMode::Linear ? 200.0f : 20.0f, 300.0f, 0.0f};
    modular::SlewState slew = modular::prepare_slew_law(mode, controls, 48000.0);
    unsigned sample = 0;
    for (auto _ : state) {
        ++sample;
        slew.prepare(controls);
        benchmark::DoNotOptimize(slew.step((sample & 4096u) != 0 ? 1.0f : -1.0f, {}).value);
    }
}
// The step alone, rates mode, controls fixed.
void BM_ModularSlewStep(benchmark::State& state) {
    modular::SlewState slew = modular::prepare_slew_law(modular::SlewMode::Linear, {200.0f, 300.0f, 0.0f}, 48000.0);
    unsigned sample = 0;
    for (auto _ : state) {
        ++sample;
        benchmark::DoNotOptimize(slew.step((sample & 4096u) != 0 ? 1.0f : -1.0f, {}).value);
    }
}
BENCHMARK(BM_ModularSlewStep);
void BM_ModularSlewRates(benchmark::State& state) { slew_bench(state, modular::SlewMode::Linear); }
void BM_ModularSlewTimeConstants(benchmark::State& state) { slew_bench(state, modular::SlewMode::Exponential); }
BENCHMARK(BM_ModularSlewRates);
BENCHMARK(BM_ModularSlewTimeConstants);

// The tuning law with a pitch input that changes every 64 samples (a
// vibrato read at control rate), so most samples hit the cache.
void BM_ModularTuningLaw(benchmark::State& state) {
    modular::TuningCache cache;
    const std::array<float, 3> parameters{1.0f, 7.0f, 12.0f};
    std::array<float, 3> inputs{220.0f, 0.0f, 0.0f};
    int sample = 0;
    for (auto _ : state) {
        if ((++sample & 63) == 0) {
            inputs[1] = static_cast<float>(sample & 1023) * 0.001f;
        }
        benchmark::DoNotOptimize(modular::tuning_law_frequency(cache, inputs, parameters));
    }
}
BENCHMARK(BM_ModularTuningLaw);

struct DelayRequest {
    float time_ms;
    float offset_ms;
};

std::vector<DelayRequest> delay_requests() {
    std::mt19937 random(2);
    std::uniform_real_distribution<float> time(0.0f, 60000.0f);
    std::uniform_real_distribution<float> offset(-60000.0f, 60000.0f);
    std::vector<DelayRequest> requests(1024);
    for (DelayRequest& request : requests) {
        request = {time(random), offset(random)};
    }
    return requests;
}

void BM_ModularTriggerDelaySamples(benchmark::State& state) {
    const synth_core::TriggerDelayBank bank = synth_core::TriggerDelayBank::create(1, 96000.0f);
    const std::vector<DelayRequest> requests = delay_requests();
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(synth_core::trigger_delay_samples(bank, requests[at].time_ms, requests[at].offset_ms));
        at = (at + 1) & 1023;
    }
}
BENCHMARK(BM_ModularTriggerDelaySamples);

// The same computation in mpz_class: both products scaled by 2^160 as
// integers, summed, limited and divided by 1000 with the ceiling.
void BM_ModularTriggerDelaySamplesGmp(benchmark::State& state) {
    const float rate = 96000.0f;
    const std::vector<DelayRequest> requests = delay_requests();
    const auto scaled = [](float value) {
        mpz_class out;
        // Exact: no request lies below 2^-16 ms, so 40 bits reach its last bit.
        mpz_set_d(out.get_mpz_t(), std::ldexp(static_cast<double>(value), 40));
        out <<= 120;
        return out;  // value x 2^160
    };
    const mpz_class rate_integer(static_cast<unsigned long>(rate));
    const mpz_class limit = rate_integer * 15360000 << 160;
    const mpz_class thousand_scaled = mpz_class(1000) << 160;
    std::size_t at = 0;
    mpz_class total;
    mpz_class samples;
    for (auto _ : state) {
        const DelayRequest& request = requests[at];
        total = scaled(request.time_ms) * rate_integer + scaled(request.offset_ms) * rate_integer;
        if (total < 0) {
            total = 0;
        } else if (total > limit) {
            total = limit;
        }
        mpz_cdiv_q(samples.get_mpz_t(), total.get_mpz_t(), thousand_scaled.get_mpz_t());
        benchmark::DoNotOptimize(samples.get_ui());
        at = (at + 1) & 1023;
    }
}
BENCHMARK(BM_ModularTriggerDelaySamplesGmp);

}  // namespace

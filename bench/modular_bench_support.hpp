// What the modular instrument benches share: sixteen held voices rendered
// block by block, counted in voice frames.
#pragma once

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace lorvane_bench {

// Holds keys first_key .. first_key + 15 and renders 256-frame blocks.
template <class Instrument>
void render_sixteen_held_voices(benchmark::State& state, Instrument& instrument, std::uint8_t first_key) {
    for (std::uint8_t key = first_key; key < first_key + 16; ++key) {
        instrument.note_on(key, 0.0f, 0.8f);
    }
    std::vector<float> left(256), right(256);
    for (auto _ : state) {
        instrument.render(left, right);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * 256 * 16);  // voice frames
}

}  // namespace lorvane_bench

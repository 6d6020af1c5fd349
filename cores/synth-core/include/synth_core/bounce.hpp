// The offline bounce: an engine built, started and rendered block by block
// on the caller's thread until its notes and tail have died away or the cap
// is reached, trailing silence trimmed, returned as interleaved stereo.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "pcm_core/audio_buffer.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/errors.hpp"

namespace synth_core {

struct BounceRequest {
    std::uint64_t block_frames = 512;  // 0: 512; at most 65536
    float tail_seconds = 8.0f;         // not finite: 8; then 0..600
    float max_seconds = 600.0f;        // not finite: 600; then 0.1..36000
    // Room for at least this many frames is held from the start when the
    // render ends by itself, so that a caller that pads the output to a
    // length it knows never has it moved (at most the cap).
    std::uint64_t room_frames = 0;
};

// Keys at most 127, cents (-1200..1200) and velocity (0..1) finite, lengths
// at least 1, sorted stably by start.
BounceNoteList prepare_bounce_notes(std::vector<BounceNote> notes);

// The sanitised request against a built engine.
struct BouncePlan {
    std::uint64_t block_frames = 512;
    double tail_seconds = 8.0;
    double cap_seconds = 600.0;
    std::uint64_t stop_frame = 0;
    std::uint64_t limit_frames = 1;  // the most frames the render may give
    bool looping = false;
};
BouncePlan plan_bounce(const SynthEngine& engine, const BounceRequest& request, bool looping);

// Whether an engine renders in a loop: a valid initial loop and some notes.
bool renders_in_a_loop(const EngineSpec& engine_spec);

// The output holds room for the plan's limit from the start when the render
// ends by itself (a looping one grows with the rendered blocks), and is cut
// to its length when the render fell silent well before that limit.
// With effect buses, they are installed before the first block; a chain
// that cannot be installed is InvalidInput with the effect graph's text.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_render(
    EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses, const BounceRequest& request,
    float sample_rate);
[[nodiscard]] inline std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_render(EngineSpec engine_spec,
                                                                                          const BounceRequest& request,
                                                                                          float sample_rate) {
    return bounce_render(std::move(engine_spec), nullptr, request, sample_rate);
}
// The render of bounce_render after construction: transport start, blocks,
// trim. `after_block`, when set, is called after every block with the
// frames rendered so far.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_engine(
    SynthEngine& engine, bool looping, const BounceRequest& request,
    const std::function<void(std::uint64_t)>& after_block = {});

}  // namespace synth_core

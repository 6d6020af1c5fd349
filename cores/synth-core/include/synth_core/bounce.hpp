// The offline bounce: an engine built, started and rendered block by block
// on the caller's thread until its notes and tail have died away or the cap
// is reached, trailing silence trimmed, returned as interleaved stereo.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
    // The instruments' voices are rendered side by side on this many
    // threads, the caller's among them (0 counts as 1, at most 64), and
    // bounce_render and bounce_render_stream run the master chain in stages
    // on the same threads, each stage working on an earlier block while the
    // voices render the next; the samples are the same for every count.
    unsigned workers = 1;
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

// The output of a render that ends by itself is one reservation made before
// the first block: room for the plan's limit (or `room_frames`, when more),
// so its samples never move while it fills and a long render is never
// copied to a larger buffer (which would hold it twice for a moment). Pages
// past the last block are address space only, never touched: a note that
// falls silent at once under a ten-minute tail reserves ten minutes of
// address space and uses one block. Once the render has stopped, room that
// it left well unused is given back (the kept samples copied once). A
// looping render, which always runs to its cap, grows block by block.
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
// output so far (every frame rendered, not yet trimmed).
[[nodiscard]] std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_engine(
    SynthEngine& engine, bool looping, const BounceRequest& request,
    const std::function<void(const pcm_core::AudioBuffer& so_far)>& after_block = {});

// The level the trim measures against: a sample above it (-120 dBFS) is
// sound, and the trim keeps 50 ms after the last one.
inline constexpr float bounce_trim_threshold = 9.999999974752427e-07f;

// One block of a streamed bounce: its interleaved stereo frames, the frame
// it starts at, and the frames that certainly survive the trim so far (the
// trim keeps 50 ms after the last sample above -120 dBFS; a later loud
// sample can only keep more).
struct BounceBlock {
    std::span<const float> interleaved;
    std::uint64_t first_frame = 0;
    std::uint64_t kept_frames = 0;
};

// What a streamed bounce ended with: the frames rendered, the length the
// trim keeps (at most the frames rendered), and whether the sink stopped it.
struct BounceStreamEnd {
    std::uint64_t rendered_frames = 0;
    std::uint64_t kept_frames = 0;
    bool stopped = false;
};

// bounce_engine's blocks handed to `sink` as they are rendered instead of
// collected; the sink returns false to stop the render after its block.
// Frames past `kept_frames` are the ones bounce_engine trims away.
BounceStreamEnd bounce_engine_stream(SynthEngine& engine, bool looping, const BounceRequest& request,
                                     const std::function<bool(const BounceBlock&)>& sink);
// bounce_render's engine and effects, streamed to `sink`.
[[nodiscard]] std::expected<BounceStreamEnd, SynthRenderError> bounce_render_stream(
    EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses, const BounceRequest& request,
    float sample_rate, const std::function<bool(const BounceBlock&)>& sink);

struct BounceCheckpointAccess;

// A streamed bounce's whole state at a block boundary: the engine (every
// instrument's voices, the note schedule's cursor and pending releases, the
// effect chains' lines and smoothers), the trim's tracking and the frame
// count. Immutable and shared: copies share one state. Empty by default.
class BounceCheckpoint {
public:
    BounceCheckpoint() = default;
    explicit operator bool() const;
    std::uint64_t frame() const;  // frames rendered before it
    // The memory its state holds (for the caller's budget); the copy of
    // the note list that every checkpoint of one render shares is not in it.
    std::size_t bytes() const;

private:
    friend struct BounceCheckpointAccess;
    struct State;
    std::shared_ptr<const State> state_;
};

// Checkpoints a render takes as it goes: one at the first block boundary at
// or after each multiple of `every_frames` (0: none; frame 0 is never one),
// handed to `keep` on the rendering thread. A boundary the render stops at
// gives none, and so does a render that loops or whose engine cannot be
// copied.
struct BounceCheckpoints {
    std::uint64_t every_frames = 0;
    std::function<void(BounceCheckpoint)> keep;
};

// The earliest frame at which bounces of two note lists (same instrument,
// effects, rate and request) can give different samples; std::nullopt when
// they give the same everywhere. Conservative: accounts for whatever the
// engine reads ahead in the note list.
std::optional<std::uint64_t> first_differing_frame(const BounceNoteList& a, const BounceNoteList& b);

// bounce_render_stream with checkpoints (the overload above takes none).
[[nodiscard]] std::expected<BounceStreamEnd, SynthRenderError> bounce_render_stream(
    EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses, const BounceRequest& request,
    float sample_rate, const std::function<bool(const BounceBlock&)>& sink, const BounceCheckpoints& checkpoints);

// The render of `engine_spec` resumed at `from`: `sink` gets exactly the
// blocks (samples, first_frame, kept_frames) that bounce_render_stream of
// the same arguments would give from from.frame() on, and the end is the
// one it would give (rendered_frames and kept_frames counted from frame 0);
// checkpoints past from.frame() are taken as that render would take them.
// `from` must have been taken by a render of the same instrument, effects,
// sample rate and block size whose notes agree with engine_spec's up to
// from.frame() (first_differing_frame(old, new) >= from.frame() or
// nullopt), and that had not stopped by then; a checkpoint that does not
// fit is InvalidInput (the caller then renders from the start).
[[nodiscard]] std::expected<BounceStreamEnd, SynthRenderError> bounce_resume_stream(
    const BounceCheckpoint& from, EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses,
    const BounceRequest& request, float sample_rate, const std::function<bool(const BounceBlock&)>& sink,
    const BounceCheckpoints& checkpoints);

}  // namespace synth_core

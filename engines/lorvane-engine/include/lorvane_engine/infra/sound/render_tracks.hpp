// The offline render of the playback tracks at 44,100 Hz: the project's
// notes shaped and played by the patch's instrument through its master
// effect chain (the Score track), the metronome (the Click track), and the
// one-note audition. Every call builds its engine and buffers afresh on the
// calling thread; a set token ends the render with "Operation cancelled.".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "fx_core/graph/effect_latency.hpp"
#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/infra/tracks/track_buffer.hpp"
#include "lorvane_engine/service/jobs/cancel_token.hpp"
#include "synth_core/bounce.hpp"
#include "synth_core/engine.hpp"
#include "playback_core/player_track.hpp"

namespace lorvane_engine {

inline constexpr double render_sample_rate = 44100.0;

// One project note in render frames; end at least start + 1, velocity 1..127.
struct RenderEvent {
    std::uint64_t start = 0;
    std::uint64_t end = 1;
    std::uint8_t key = 60;
    std::uint8_t velocity = 100;
};

// One project chord in render frames; end never before start.
struct ChordSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// round-half-away(max(seconds at the tick, 0) x 44100), saturating.
std::uint64_t render_frame_of_tick(const Project& project, std::uint64_t tick);

std::vector<RenderEvent> notes_to_sample_events(const Project& project);
std::vector<ChordSpan> chords_to_sample_spans(const Project& project);

// The earliest start among the events of `key` that start after `frame`,
// seeded with `candidate` (a scan of the whole list).
std::uint64_t next_restrike_start(std::span<const RenderEvent> events, std::uint8_t key, std::uint64_t frame,
                                  std::uint64_t candidate);

// The score render's note shaping (chord roll, release, harmony hold,
// re-strike, weights, humanisation), one note per event in list order.
// Over the starts sorted once, so that a long project shapes in about
// linear time.
std::vector<synth_core::BounceNote> shape_score_notes(std::span<const RenderEvent> events,
                                                      std::span<const ChordSpan> spans, std::uint64_t project_end);

synth_core::InstrumentSpec patch_instrument_spec(PianoPatch patch);
std::vector<fx_core::EffectBus> patch_effect_chain(PianoPatch patch);

using RenderOutcome = std::expected<std::vector<TrackBuffer>, std::string>;

// What a render of notes is made of, worked out before any sample: the
// prepared notes, the patch's chain, the bounce request, the level gain
// and the exact length in frames (end + tail). An audition's gain is its
// patch's fixed one; a score's is the estimate its streamed samples play
// at, and its track takes the level measured on the whole render instead.
struct NoteRenderPlan {
    PianoPatch patch = PianoPatch::Acoustic;
    synth_core::BounceNoteList notes;
    std::vector<fx_core::EffectBus> chain;
    synth_core::BounceRequest request;
    float gain = 1.0f;
    bool measured_level = false;
    std::uint64_t frames = 0;
};
// `count` zero samples in `samples` (its old content dropped).
void assign_silence(std::vector<float>& samples, std::size_t count);

// The score's notes shaped (or an audition's plain) with their level gain.
NoteRenderPlan plan_note_render(const Project& project, PianoPatch patch, bool audition);
// The synthesizer a plan renders with: its patch's instrument over its notes.
synth_core::EngineSpec note_render_engine(const NoteRenderPlan& plan);
// Renders the plan block by block into `levelled` (empty or 2 x frames
// interleaved zeros), each block at the plan's gain and clipped as it comes,
// and, when given, into `unlevelled` (its old content dropped) the bounce's
// samples as they are, appended block by block and ending at 2 x frames.
// Samples that are not finite become 0, the frames the bounce's trim cuts
// are 0. After each block `progress` (when set) learns how many leading
// frames of `levelled` are final. The count of replaced samples;
// "Operation cancelled." when the token is set (it is read after every
// block), or the bounce's error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> run_note_render(const NoteRenderPlan& plan,
                                                                        std::span<float> levelled,
                                                                        std::vector<float>* unlevelled,
                                                                        playback_core::RenderProgress* progress,
                                                                        const CancelToken& cancel);
// The score's level on its whole unlevelled render, in place: the gain of
// score_level_gain over all the samples, then the soft clip of each.
void apply_measured_level(std::span<float> samples);

[[nodiscard]] std::expected<AudioTrack, std::string> render_note_track(const Project& project, PianoPatch patch,
                                                                       const CancelToken& cancel, bool audition);
// The one-note project of an audition: "Audition" at the default clock, the
// key held to 21..108 from tick 0 for 0.36 s, velocity 0 read as 1.
Project audition_project(std::uint8_t key, std::uint8_t velocity);
[[nodiscard]] std::expected<AudioTrack, std::string> render_note_audition(std::uint8_t key, std::uint8_t velocity,
                                                                          PianoPatch patch, const CancelToken& cancel);
[[nodiscard]] RenderOutcome render_audition(std::uint8_t key, std::uint8_t velocity, PianoPatch patch,
                                            const CancelToken& cancel);
[[nodiscard]] std::expected<AudioTrack, std::string> render_click_track(const Project& project,
                                                                        const CancelToken& cancel);
// A Score track when the project has notes, then the Click track.
[[nodiscard]] RenderOutcome render_project_audio(const Project& project, PianoPatch patch, const CancelToken& cancel);
// The set's present tracks (Original, Keyboard, Backing; shared, not
// copied), then render_project_audio's.
[[nodiscard]] RenderOutcome render_playback_tracks(const Project& project, const TrackSet& tracks, PianoPatch patch,
                                                   const CancelToken& cancel);

// The level rule measured on rendered samples: clamp(0.2 / max(rms,
// 0.0001), 0.75, 3.2) over the samples above 0.0001 in magnitude, 1.0
// without one.
float score_level_gain(std::span<const float> samples);
// An estimate of the score's level gain, known before any sample is
// rendered, so that playback can start with the first block: the same rule
// over the level the notes predict for the patch (below), 1.0 without
// notes.
float score_level_estimate(std::span<const synth_core::BounceNote> notes, PianoPatch patch);
// The threads a note render shares its voices over, by the processors this
// process may run on: 1 on two or fewer, 2 on three, 4 on four or more.
// Every count gives the same samples.
unsigned render_voice_workers();
// y = x gain, bent above 0.82 so that no sample passes 0.95; NaN stays NaN.
float render_soft_clip(float x, float gain);

}  // namespace lorvane_engine

// The analysis pipeline: a recording becomes a transcribed project with
// tempo, notes on two staves, chords and key. Runs on the analysis job's
// worker thread, reporting stage and fraction to the job's progress cell and
// polling its token between the steps; every failure is one text and leaves
// nothing behind (the separation's scratch directory included).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_track.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/service/analysis/model_services.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace lorvane_engine {

struct AnalysisSettings {
    float sensitivity = 0.5F;      // meant to lie in 0..1; clamped by every user
    std::uint8_t split_pitch = 60;  // MIDI note of the staff split
    bool separate = false;          // isolate the keyboard from a mix first
};

// The options word of an analysis request: bits 0-31 the sensitivity's f32
// bits, 32-39 the split pitch, 40-47 the separation flag (any non-zero byte
// separates).
std::uint64_t pack_analysis_settings(const AnalysisSettings& settings);
AnalysisSettings unpack_analysis_settings(std::uint64_t word);

struct AnalysisOutput {
    Project project;
    TrackSet tracks;  // original always; keyboard and backing after separation
    bool weak_keyboard_stem = false;
};

// Mono 22,050 Hz mix of `audio`, guarded against a stereo mix that cancels
// out; a failure is the resampler's text. The downmix and the rate
// conversion use up to `workers` threads (the same values).
[[nodiscard]] std::expected<pcm_core::AudioBuffer, std::string> analysis_mono_mix(const pcm_core::AudioBuffer& audio,
                                                                                unsigned workers = 1);

// The keyboard stem and the backing (original minus keyboard) of a recording.
struct SeparatedTracks {
    AudioTrack keyboard;
    AudioTrack backing;
};
[[nodiscard]] std::expected<SeparatedTracks, std::string> separate_keyboard(ModelServices& models,
                                                                            const AudioTrack& original,
                                                                            const RuntimeLibraryIdentity& runtime,
                                                                            const CancelToken& cancel,
                                                                            JobProgress& progress);

// The tempo and the notes are found side by side, each with up to `workers`
// threads (every processor the process may run on when not given); the
// result does not depend on the worker count.
[[nodiscard]] std::expected<AnalysisOutput, std::string> run_analysis(ModelServices& models, const AudioTrack& original,
                                                                      std::string title, AnalysisSettings settings,
                                                                      const CancelToken& cancel,
                                                                      JobProgress& progress);
[[nodiscard]] std::expected<AnalysisOutput, std::string> run_analysis(ModelServices& models, const AudioTrack& original,
                                                                      std::string title, AnalysisSettings settings,
                                                                      const CancelToken& cancel, JobProgress& progress,
                                                                      unsigned workers);

// The analysis job: run_analysis with the installed model services on a
// worker thread, starting at stage Notes. The outcome keeps `patch`.
JobHandle<LoadOutcome> start_analysis_job(AudioTrack original, std::string title, std::uint64_t options,
                                          PianoPatch patch);

// The same job with other services (tests); `models` must outlive the job.
JobHandle<LoadOutcome> start_analysis_job(ModelServices& models, AudioTrack original, std::string title,
                                          std::uint64_t options, PianoPatch patch);

}  // namespace lorvane_engine

// The piano transcription service: which notes of a recording belong to the
// keyboard part, from the piano model on the separated keyboard stem (or the
// Basic Pitch notes of a solo take), the piano passages of the mix and the
// piano model on the mix inside them. Runs on the analysis worker thread;
// every failure is a text and nothing is returned partially.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lorvane_engine/service/analysis/model_services.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/piano_passages.hpp"
#include "pitch_core/transcribed_note.hpp"

namespace lorvane_engine {

using NoteList = std::vector<pitch_core::TranscribedNote>;

// After separation: `mix` and `keyboard` are both mono at 22,050 Hz.
[[nodiscard]] std::expected<NoteList, std::string> transcribe_piano(
    ModelServices& models, const pcm_core::AudioBuffer& mix, const pcm_core::AudioBuffer& keyboard,
    const RuntimeLibraryIdentity& runtime, const CancelToken& cancel, JobProgress& progress, float sensitivity);

// A solo keyboard take: the refined Basic Pitch notes are the kept list.
[[nodiscard]] std::expected<NoteList, std::string> transcribe_solo_keyboard(
    ModelServices& models, const pcm_core::AudioBuffer& mix, NoteList basic_pitch_notes,
    const RuntimeLibraryIdentity& runtime, const CancelToken& cancel, JobProgress& progress, float sensitivity);

[[nodiscard]] std::expected<NoteList, std::string> merge_piano_passages(
    ModelServices& models, const pcm_core::AudioBuffer& mix, NoteList kept, NoteList unconfirmed,
    const pitch_core::PassageMask& mask, const RuntimeLibraryIdentity& runtime, const CancelToken& cancel,
    float sensitivity, JobProgress& progress);

// True when `reference` (ascending by start) holds a note of the same pitch
// starting within `tolerance_ms` of `note` whose confidence is at least
// `min_confidence`.
bool has_matching_note(std::span<const pitch_core::TranscribedNote> reference, const pitch_core::TranscribedNote& note,
                       std::uint64_t tolerance_ms, float min_confidence);

// The harmonic energy of f0 (four harmonics, weighted 1, 1/2, 1/3, 1/4) in
// the 2048-point magnitude spectrum of `samples` at `sample_rate`.
double piano_window_energy(double f0, std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace lorvane_engine

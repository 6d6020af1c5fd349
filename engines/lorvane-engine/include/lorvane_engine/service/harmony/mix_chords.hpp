// The chord stages of the harmony service: the chord models' posteriors over
// 10-second chunks of the mix, the spectral chord analysis of the mix with
// its key, and the conversion of chord segments into project chords. They
// run on the calling (analysis worker) thread; recognize_chords chains them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lorvane_engine/domain/project/chord.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/service/analysis/model_services.hpp"
#include "lorvane_engine/service/harmony/mix_key.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "spectrum_core/stft_error.hpp"
#include "tonality_core/chord_segment.hpp"
#include "tonality_core/posterior_frame.hpp"

namespace lorvane_engine {

// The chord models never see more than this much audio at once.
inline constexpr std::uint32_t chord_chunk_seconds = 10;

// The chord segments of the mix, in time order, and its key.
struct MixHarmony {
    std::vector<tonality_core::ChordSegment> segments;
    MixKeyEstimate key;
};

// Nothing when the chord models are not installed. Otherwise the runtime
// library and the model pair are looked up and opened (their errors are
// returned), and each chunk of sample_rate x 10 samples (the last shorter;
// none for an empty mix) runs through the pair, its frames shifted by the
// chunk's start (chunk index x 10 s). The token is checked before each chunk
// and after the last; the pair is released before this returns.
[[nodiscard]] std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> collect_chord_posteriors(
    ModelServices& models, const pcm_core::AudioBuffer& mix, const CancelToken& cancel);

// The analyzer's result with its error as display text.
[[nodiscard]] std::expected<tonality_core::ChordAnalysis, std::string> chord_error_text(
    std::expected<tonality_core::ChordAnalysis, spectrum_core::StftError> result);

// Features, key, posteriors and chord analysis of the mono 22,050 Hz mix
// (another layout is downmixed first). Fails with the first error text,
// "Operation cancelled." included.
[[nodiscard]] std::expected<MixHarmony, std::string> analyze_mix_harmony(ModelServices& models,
                                                                         const pcm_core::AudioBuffer& mix,
                                                                         const CancelToken& cancel);

// Chord segments in ticks of the project's clock, each bound moved to the
// nearest beat of its measure (counted from the barline, so a chord that
// changes near a barline starts on it) and cut at its end tick; a segment
// that ends up empty or has no chord is dropped, and the rest are appended
// with push_chord_merged (confidence clamped to 0..1, NaN as 0).
std::vector<Chord> chords_from_segments(std::span<const tonality_core::ChordSegment> segments,
                                        const Project& project);

}  // namespace lorvane_engine

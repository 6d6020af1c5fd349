/*
 * Runs the harmony analysis on a mix and turns its segments into chords for the given project and
 * its key estimate into the project's key type, passing an analysis error on unchanged.
 */
#include "lorvane_engine/service/harmony/recognize_chords.hpp"

#include "lorvane_engine/domain/harmony/harmony.hpp"
#include "lorvane_engine/service/harmony/mix_chords.hpp"

namespace lorvane_engine {

std::expected<HarmonyResult, std::string> recognize_chords(ModelServices& models, const pcm_core::AudioBuffer& mix,
                                                           const Project& project, const CancelToken& cancel) {
    auto harmony = analyze_mix_harmony(models, mix, cancel);
    if (!harmony) {
        return std::unexpected(std::move(harmony.error()));
    }
    return HarmonyResult{chords_from_segments(harmony->segments, project),
                         tonal_key_from_estimate(harmony->key.key)};
}

}  // namespace lorvane_engine

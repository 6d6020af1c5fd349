// The harmony service: chords and key of a separated recording from its
// analysis mix, with the chord models' posteriors fused in when the model
// pair is installed. Runs on the analysis worker thread; every failure is a
// text and nothing is returned half-done.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lorvane_engine/domain/project/chord.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/domain/project/tonal_key.hpp"
#include "lorvane_engine/service/analysis/model_services.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace lorvane_engine {

struct HarmonyResult {
    std::vector<Chord> chords;
    std::optional<TonalKey> key;
};

// `mix` is the mono 22,050 Hz analysis mix; `project` gives the clock and
// the end tick only.
[[nodiscard]] std::expected<HarmonyResult, std::string> recognize_chords(ModelServices& models,
                                                                         const pcm_core::AudioBuffer& mix,
                                                                         const Project& project,
                                                                         const CancelToken& cancel);

}  // namespace lorvane_engine

/*
 * Runs the chord models over the mix in chunks of fixed length and joins their posterior frames
 * into one list on the mix's own time axis. The model path is looked up first, then the runtime,
 * and both are needed to open the models. Cancellation is checked before each chunk and once more
 * after the last.
 */
#include <algorithm>
#include <memory>

#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/harmony/mix_chords.hpp"

namespace lorvane_engine {

std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> collect_chord_posteriors(
    ModelServices& models, const pcm_core::AudioBuffer& mix, const CancelToken& cancel) {
    std::vector<tonality_core::PosteriorFrame> posteriors;
    const auto model_path = models.locate_chord_models();
    // Missing models are no error: the caller gets an empty list and goes on to the chord analysis
    // with it.
    if (!model_path) {
        return posteriors;
    }
    // Once the models are installed, a missing runtime fails the analysis.
    auto runtime = models.locate_runtime();
    if (!runtime) {
        return std::unexpected(std::move(runtime.error()));
    }
    auto opened = models.open_chord_models(*model_path, *runtime);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    std::unique_ptr<ChordModelRun> pair = std::move(*opened);

    // A rate of 0 gives no chunk at all rather than chunks of nothing.
    const std::size_t chunk_length = static_cast<std::size_t>(mix.sample_rate) * chord_chunk_seconds;
    const std::size_t total = chunk_length == 0 ? 0 : mix.samples.size();
    std::size_t index = 0;
    for (std::size_t first = 0; first < total; first += chunk_length, ++index) {
        if (auto ok = cancel_check(cancel); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        // The last chunk may be shorter: 25 samples in chunks of 10 give counts of 10, 10 and 5.
        const std::size_t count = std::min(chunk_length, total - first);
        const auto begin = mix.samples.begin() + static_cast<std::ptrdiff_t>(first);
        pcm_core::AudioBuffer chunk{pcm_core::PcmLayout::mono(),
                                    std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(count)),
                                    mix.sample_rate, false};
        auto frames = pair->run(chunk);
        if (!frames) {
            return std::unexpected(std::move(frames.error()));
        }
        // Frame times count from the start of their chunk. Every chunk before this one had full
        // length, so index times the chunk seconds is the exact shift.
        const float offset = static_cast<float>(index) * static_cast<float>(chord_chunk_seconds);
        for (tonality_core::PosteriorFrame& frame : *frames) {
            frame.start += offset;
            frame.end += offset;
        }
        posteriors.insert(posteriors.end(), frames->begin(), frames->end());
    }
    if (auto ok = cancel_check(cancel); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Both sessions go before the chord analysis starts.
    pair.reset();
    return posteriors;
}

}  // namespace lorvane_engine

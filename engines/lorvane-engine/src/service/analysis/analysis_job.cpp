// The analysis job: run_analysis on a worker thread, its result handed back
// as a document without a save path that keeps the patch it started with.
#include <optional>
#include <utility>

#include "lorvane_engine/service/analysis/run_analysis.hpp"

namespace lorvane_engine {

JobHandle<LoadOutcome> start_analysis_job(ModelServices& models, AudioTrack original, std::string title,
                                          std::uint64_t options, PianoPatch patch) {
    return spawn_job<LoadOutcome>(
        ProgressStage::Notes,
        [&models, original = std::move(original), title = std::move(title), options, patch](
            const CancelToken& cancel, JobProgress& progress) mutable -> LoadOutcome {
            auto output = run_analysis(models, original, std::move(title), unpack_analysis_settings(options), cancel,
                                       progress);
            if (!output) {
                return std::unexpected(std::move(output.error()));
            }
            return LoadedDocument{
                .project = std::move(output->project),
                .path = std::nullopt,
                .tracks = std::move(output->tracks),
                .weak_keyboard_stem = output->weak_keyboard_stem,
                .patch = patch,
            };
        });
}

}  // namespace lorvane_engine

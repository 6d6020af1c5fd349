// The analysis job with the installed model services. Kept apart from the
// job itself so that a program built with other services never pulls the
// installed ones in.
#include <utility>

#include "lorvane_engine/service/analysis/run_analysis.hpp"

namespace lorvane_engine {

JobHandle<LoadOutcome> start_analysis_job(AudioTrack original, std::string title, std::uint64_t options,
                                          PianoPatch patch) {
    return start_analysis_job(installed_model_services(), std::move(original), std::move(title), options, patch);
}

}  // namespace lorvane_engine

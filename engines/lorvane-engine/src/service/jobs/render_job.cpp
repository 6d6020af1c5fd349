#include "lorvane_engine/service/jobs/render_job.hpp"

namespace lorvane_engine {

JobHandle<RenderOutcome> start_render_job(std::shared_ptr<const Project> project, TrackSet tracks, PianoPatch patch) {
    return spawn_job<RenderOutcome>(ProgressStage::Preparing,
                                    [project = std::move(project), tracks = std::move(tracks), patch](
                                        const CancelToken& cancel, JobProgress&) {
                                        return render_playback_tracks(*project, tracks, patch, cancel);
                                    });
}

}  // namespace lorvane_engine

#include "lorvane_engine/service/jobs/render_job.hpp"

namespace lorvane_engine {

JobHandle<RenderOutcome> start_render_job(std::shared_ptr<const Project> project, TrackSet tracks, PianoPatch patch) {
    return spawn_job<RenderOutcome>(ProgressStage::Preparing,
                                    [project = std::move(project), tracks = std::move(tracks), patch](
                                        const CancelToken& cancel, JobProgress&) {
                                        return render_playback_tracks(*project, tracks, patch, cancel);
                                    });
}

StreamedRenderJob start_streamed_render_job(std::shared_ptr<const Project> project, TrackSet tracks, PianoPatch patch,
                                            std::shared_ptr<PlaybackTrackCache> cache) {
    auto hand_off = std::make_shared<RenderHandOff>();
    auto job = spawn_job<RenderOutcome>(
        ProgressStage::Preparing, [project = std::move(project), tracks = std::move(tracks), patch,
                                   cache = std::move(cache), hand_off](const CancelToken& cancel, JobProgress& progress) {
            // The list is taken by the UI thread's next frame: the progress
            // cell's repaint asks for that frame, which an idle window
            // would otherwise draw only when the whole render ends.
            return render_playback_tracks_streamed(*project, tracks, patch, cancel, cache.get(), *hand_off,
                                                   [&progress] { progress.notify(); });
        });
    return {std::move(job), std::move(hand_off)};
}

}  // namespace lorvane_engine

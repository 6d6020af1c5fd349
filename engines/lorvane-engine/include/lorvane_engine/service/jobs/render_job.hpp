// The render job: the playback tracks of a project snapshot rendered on a
// worker thread (stage Preparing); a cancelled render ends with
// "Operation cancelled." within a block of the cancellation.
#pragma once

#include <memory>

#include "lorvane_engine/infra/sound/playback_render.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {

JobHandle<RenderOutcome> start_render_job(std::shared_ptr<const Project> project, TrackSet tracks, PianoPatch patch);

// The streamed render job: its list is offered on `hand_off` before the
// score renders (render_playback_tracks_streamed) and the job's progress
// cell notifies then (its repaint asks the UI for the frame that takes the
// list), the cache (when given) shared with earlier and later jobs.
struct StreamedRenderJob {
    JobHandle<RenderOutcome> job;
    std::shared_ptr<RenderHandOff> hand_off;
};
StreamedRenderJob start_streamed_render_job(std::shared_ptr<const Project> project, TrackSet tracks, PianoPatch patch,
                                            std::shared_ptr<PlaybackTrackCache> cache);

}  // namespace lorvane_engine

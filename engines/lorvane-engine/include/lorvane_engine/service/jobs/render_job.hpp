// The render job: the playback tracks of a project snapshot rendered on a
// worker thread (stage Preparing); a cancelled render ends with
// "Operation cancelled.".
#pragma once

#include <memory>

#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {

JobHandle<RenderOutcome> start_render_job(std::shared_ptr<const Project> project, TrackSet tracks, PianoPatch patch);

}  // namespace lorvane_engine

// The application's side of the engine's jobs: the repaint callback that
// wakes the UI when a job reports progress or ends, and the non-blocking
// receive of a job's outcome. Jobs run on the engine's job runner
// (`spawn_job`). UI thread, except the callback, which any thread may call.
#pragma once

#include <optional>

#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "tessix_ui/context.hpp"

namespace lorvane {

// Installs a callback that asks the context for a frame and notifies once,
// so that the next frame already shows the job's stage.
template <typename Outcome>
lorvane_engine::JobHandle<Outcome> attach_repaint(lorvane_engine::JobHandle<Outcome> handle,
                                                  const tessix_ui::Context& ctx) {
    handle.progress().set_repaint([ctx] { ctx.request_repaint(); });
    return handle;
}

// The outcome once it arrived, the worker-exited failure when the worker
// ended without one, else nothing. Never blocks.
template <typename Outcome>
std::optional<Outcome> receive_job_result(lorvane_engine::JobHandle<Outcome>& handle) {
    return handle.try_result();
}

}  // namespace lorvane

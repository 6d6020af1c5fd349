/*
 * Shares a job's stage and fraction between threads and calls a repaint callback when either
 * changes. The mutex covers only the reads and writes of the fields; callbacks run and are
 * destroyed outside it, so a callback can call read().
 */
#include "lorvane_engine/service/jobs/job_progress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lorvane_engine {

ProgressReading JobProgress::read() const {
    std::lock_guard lock(mutex_);
    return {stage_, fraction_};
}

void JobProgress::set_repaint(Repaint repaint) {
    auto next = std::make_shared<const Repaint>(std::move(repaint));
    std::shared_ptr<const Repaint> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(repaint_, std::move(next));
    }
    old.reset();
    // Gives the new callback one call at once, for progress reported before it was set.
    notify();
}

void JobProgress::notify() const {
    std::shared_ptr<const Repaint> callback;
    {
        std::lock_guard lock(mutex_);
        // The shared copy keeps the callback alive if set_repaint replaces it during the call.
        callback = repaint_;
    }
    if (callback && *callback) {
        (*callback)();
    }
}

void report_progress(JobProgress& progress, ProgressStage stage, float fraction) {
    // NaN means that only the stage is reported and the old fraction stays. Other values are
    // clamped, so 1.3 is stored as 1.
    const bool keep_fraction = std::isnan(fraction);
    const float clamped = keep_fraction ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    bool changed = false;
    {
        std::lock_guard lock(progress.mutex_);
        if (progress.stage_ != stage) {
            progress.stage_ = stage;
            changed = true;
        }
        if (!keep_fraction && progress.fraction_ != clamped) {
            progress.fraction_ = clamped;
            changed = true;
        }
    }
    if (changed) {
        progress.notify();
    }
}

}  // namespace lorvane_engine

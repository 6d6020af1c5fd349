// JobProgress: the stage and fraction of one running job, shared by the UI
// thread (which reads it every frame) and the job's worker (which reports
// into it), with an optional repaint callback that asks the UI for a frame.
//
// One mutex guards the three fields; it is only held to copy them, never
// while the callback runs, so the callback may read the cell itself. The
// callback runs on whichever thread notifies, also after the UI has
// released its handle. Held in shared ownership (std::shared_ptr).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace lorvane_engine {

// The stages a progress display can name (catalog keys "status.opening",
// "status.isolate", "status.notes", "status.harmony", "status.preparing",
// "status.writing"). Stored by number: do not renumber.
enum class ProgressStage : std::uint8_t { Opening = 0, Isolating = 1, Notes = 2, Harmony = 3, Preparing = 4, Writing = 5 };

struct ProgressReading {
    ProgressStage stage = ProgressStage::Opening;
    float fraction = 0.0f;  // 0..1
};

class JobProgress {
public:
    using Repaint = std::function<void()>;

    ProgressReading read() const;
    // Replaces the callback, then notifies once so that the display catches
    // up with progress reported before the callback existed.
    void set_repaint(Repaint repaint);
    // Calls the callback, if one is installed, outside the lock.
    void notify() const;

private:
    friend void report_progress(JobProgress& progress, ProgressStage stage, float fraction);

    mutable std::mutex mutex_;
    ProgressStage stage_ = ProgressStage::Opening;
    float fraction_ = 0.0f;
    std::shared_ptr<const Repaint> repaint_;
};

// Stores the stage and the fraction clamped to 0..1 and notifies when
// either changed. A fraction that is not a number leaves the stored
// fraction as it was (the stage is still stored).
void report_progress(JobProgress& progress, ProgressStage stage, float fraction);

}  // namespace lorvane_engine

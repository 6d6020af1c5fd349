// The one process-wide lock around FFTW's planner. Plan creation and plan
// destruction share FFTW's global state and must hold it; executing a plan
// is thread-safe and needs no lock.
#pragma once

#include <mutex>

namespace spectrum_core::detail {

std::mutex& fftw_planner_mutex();

}  // namespace spectrum_core::detail

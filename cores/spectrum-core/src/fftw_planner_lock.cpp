/*
 * Owns the mutex that both FFT wrappers take around planning.
 */
#include "fftw_planner_lock.hpp"

namespace spectrum_core::detail {

std::mutex& fftw_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace spectrum_core::detail

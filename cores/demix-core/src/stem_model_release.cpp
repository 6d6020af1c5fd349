/*
 * Hands out one compile-time model identity, the same object on each call; a build lacking either
 * setting stops here.
 */
#include "stem_model_release.hpp"

#if !defined(LORVANE_STEM_MODEL_SHA256) || !defined(LORVANE_STEM_MODEL_BYTES)
#error "the six-stem model identity must be set by the build"
#endif

namespace demix_core {

const StemModelRelease& stem_model_release() {
    static constexpr StemModelRelease release{LORVANE_STEM_MODEL_SHA256, LORVANE_STEM_MODEL_BYTES};
    return release;
}

}  // namespace demix_core

// The identity of the six-stem model file that a build accepts: its SHA-256
// and byte count, fixed together with the file that is shipped. The
// program's definition comes from the build settings
// (LORVANE_STEM_MODEL_SHA256, LORVANE_STEM_MODEL_BYTES); a build without
// them has no model, and every file is refused. Test executables link a
// definition of their own, with the tiny test model's identity, which the
// program never carries. Read-only; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace demix_core {

struct StemModelRelease {
    std::string_view sha256;  // 64 lower-case hexadecimal characters; empty: no model in this build
    std::uint64_t bytes = 0;
};

const StemModelRelease& stem_model_release();

}  // namespace demix_core

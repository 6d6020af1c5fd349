// The identity of the BTC chord model release that a build accepts: byte
// size and SHA-256 (64 lower-case hexadecimal characters) of each of its
// two files, fixed together with the files that are shipped. The program's
// definition comes from the build settings (LORVANE_BTC_FRONT_END_*,
// LORVANE_BTC_CHORD_MODEL_*); a build without them has no chord model, and
// every file is refused. Test executables link a definition of their own,
// with the tiny test models' identities, which the program never carries.
// Read-only; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tonality_core::detail {

struct BtcFileIdentity {
    std::uint64_t bytes = 0;
    std::string_view sha256;  // empty: no such file in this build
};

struct BtcRelease {
    BtcFileIdentity front_end;
    BtcFileIdentity chord_model;
};

const BtcRelease& btc_release();

}  // namespace tonality_core::detail

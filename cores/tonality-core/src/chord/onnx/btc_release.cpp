/*
 * Compiles the four build settings into one constant release identity and hands out a reference
 * that stays valid for the whole program; leaving any of them undefined stops the compilation.
 */
#include "chord/onnx/btc_release.hpp"

#if !defined(LORVANE_BTC_FRONT_END_BYTES) || !defined(LORVANE_BTC_FRONT_END_SHA256) || \
    !defined(LORVANE_BTC_CHORD_MODEL_BYTES) || !defined(LORVANE_BTC_CHORD_MODEL_SHA256)
#error "the BTC model release identity must be set by the build"
#endif

namespace tonality_core::detail {

const BtcRelease& btc_release() {
    static constexpr BtcRelease release{{LORVANE_BTC_FRONT_END_BYTES, LORVANE_BTC_FRONT_END_SHA256},
                                        {LORVANE_BTC_CHORD_MODEL_BYTES, LORVANE_BTC_CHORD_MODEL_SHA256}};
    return release;
}

}  // namespace tonality_core::detail

// Builds a BtcChordModel from two sessions that were opened elsewhere,
// without the identity check. Only for the tests, which run faulty models
// that by design do not carry the release identity.
#pragma once

#include "tonality_core/btc_chord_model.hpp"

namespace tonality_core {

struct BtcChordModelAccess {
    static BtcChordModel make(onnx_core::Session front_end, onnx_core::Session chord_model) {
        return BtcChordModel(std::move(front_end), std::move(chord_model));
    }
};

}  // namespace tonality_core

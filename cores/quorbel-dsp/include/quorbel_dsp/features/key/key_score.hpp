// KeyScore: a key with its score; score lists are built in the canonical
// order Major 0..11, Minor 0..11 and sorted best first, stably.
#pragma once

#include "quorbel_dsp/key.hpp"

namespace quorbel {

struct KeyScore {
    Key key;
    float score = 0.0f;
};

}  // namespace quorbel

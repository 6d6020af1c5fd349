// TonalKey: the key of a project. Plain value.
#pragma once

#include <cstdint>

namespace lorvane_engine {

struct TonalKey {
    std::uint8_t tonic = 0;  // pitch class, 0 (C) .. 11 (B)
    bool minor = false;
    std::int8_t fifths = 0;  // key signature, -7..7; negative counts flats

    friend bool operator==(const TonalKey&, const TonalKey&) = default;
};

}  // namespace lorvane_engine

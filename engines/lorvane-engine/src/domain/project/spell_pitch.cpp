#include "lorvane_engine/domain/project/spell_pitch.hpp"

#include <array>

namespace lorvane_engine {

namespace {

struct Spelling {
    std::uint8_t step;
    std::int8_t alter;
};

using score_core::step_a;
using score_core::step_b;
using score_core::step_c;
using score_core::step_d;
using score_core::step_e;
using score_core::step_f;
using score_core::step_g;

constexpr std::array<Spelling, 12> sharp_table = {{
    {step_c, 0}, {step_c, 1}, {step_d, 0}, {step_d, 1}, {step_e, 0}, {step_f, 0},
    {step_f, 1}, {step_g, 0}, {step_g, 1}, {step_a, 0}, {step_a, 1}, {step_b, 0},
}};

constexpr std::array<Spelling, 12> flat_table = {{
    {step_c, 0}, {step_d, -1}, {step_d, 0}, {step_e, -1}, {step_e, 0}, {step_f, 0},
    {step_g, -1}, {step_g, 0}, {step_a, -1}, {step_a, 0}, {step_b, -1}, {step_b, 0},
}};

}  // namespace

score_core::SpelledPitch spell_pitch(std::uint8_t pitch, const std::optional<TonalKey>& key) {
    const auto& table = key && key->fifths < 0 ? flat_table : sharp_table;
    const Spelling s = table[pitch % 12];
    return score_core::SpelledPitch{s.step, s.alter, static_cast<std::int8_t>(pitch / 12 - 1)};
}

}  // namespace lorvane_engine

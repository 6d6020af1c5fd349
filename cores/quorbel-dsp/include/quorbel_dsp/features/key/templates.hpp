// Key templates: 12 major and 12 minor 12-value profiles, entry k the
// profile rotated to tonic k and scaled to unit length. Krumhansl-Kessler
// by default ("KK"), or the alternative pair ("Temp"). Plain values.
#pragma once

#include <array>

namespace quorbel {

using KeyTemplate = std::array<float, 12>;

struct KeyTemplates {
    std::array<KeyTemplate, 12> major{};
    std::array<KeyTemplate, 12> minor{};
};

KeyTemplates build_key_templates(bool alternative);

}  // namespace quorbel

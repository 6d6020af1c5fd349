/*
 * Builds 24 key templates, one major and one minor for each of 12 tonics, by rotating a base
 * profile and scaling it to unit length. The flag picks which pair of profiles is used for the
 * whole set.
 */
#include "quorbel_dsp/features/key/templates.hpp"

#include <cmath>

namespace quorbel {
namespace {

// Probe-tone profiles, index 0 the tonic, then rising semitones.
constexpr KeyTemplate kKkMajor = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr KeyTemplate kKkMinor = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};
constexpr KeyTemplate kAltMajor = {5.0f, 2.0f, 3.5f, 2.0f, 4.5f, 4.0f, 2.0f, 4.5f, 2.0f, 3.5f, 1.5f, 4.0f};
constexpr KeyTemplate kAltMinor = {5.0f, 2.0f, 3.5f, 5.0f, 2.0f, 3.5f, 2.0f, 4.5f, 3.5f, 2.0f, 4.0f, 3.5f};

KeyTemplate rotated(const KeyTemplate& profile, std::size_t tonic) {
    KeyTemplate t{};
    float sum = 0.0f;
    for (std::size_t i = 0; i < 12; ++i) {
        // Adding 12 before subtracting keeps the unsigned index from wrapping. For tonic 2, slot 2
        // reads profile[0] and slot 0 reads profile[10].
        t[i] = profile[(i + 12 - tonic) % 12];
        sum += t[i] * t[i];
    }
    // Unit length makes templates comparable whatever the overall size of their profile; the guard
    // below avoids dividing by zero.
    const float length = std::sqrt(sum);
    if (length > 1e-12f) {
        for (float& v : t) {
            v /= length;
        }
    }
    return t;
}

}  // namespace

KeyTemplates build_key_templates(bool alternative) {
    const KeyTemplate& major = alternative ? kAltMajor : kKkMajor;
    const KeyTemplate& minor = alternative ? kAltMinor : kKkMinor;
    KeyTemplates templates;
    for (std::size_t k = 0; k < 12; ++k) {
        templates.major[k] = rotated(major, k);
        templates.minor[k] = rotated(minor, k);
    }
    return templates;
}

}  // namespace quorbel

/*
 * Builds a label by appending the root name, the quality suffix and an optional bass to one
 * string.
 */
#include "harmony_core/chord_label.hpp"

#include "pcm_core/precondition.hpp"

namespace harmony_core {

std::optional<std::string> chord_label(PitchClass root, ChordQuality quality, PitchClass bass) {
    if (quality == ChordQuality::NoChord) {
        return std::nullopt;
    }
    // Admits kNoBass itself; the root needs no check here because pitch_class_name makes its own.
    pcm_core::require(bass <= kNoBass, "chord_label: bass out of range");
    std::string label(pitch_class_name(root));
    label += quality_suffix(quality);
    if (bass != kNoBass && bass != root) {
        label += '/';
        label += pitch_class_name(bass);
    }
    return label;
}

}  // namespace harmony_core

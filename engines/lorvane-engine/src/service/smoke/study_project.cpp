#include "lorvane_engine/service/smoke/study_project.hpp"

#include <array>
#include <cstdint>

namespace lorvane_engine {

namespace {

// Per bar: the bass pitch, the three chord pitches and the four melody
// pitches (MIDI note numbers); the bass is doubled an octave up.
// C, A minor, F, G, E minor, A minor, F, C.
constexpr std::array<std::array<std::uint8_t, 8>, 8> kBars{{
    {36, 60, 64, 67, 72, 76, 74, 72},
    {33, 60, 64, 69, 81, 76, 74, 72},
    {41, 60, 65, 69, 77, 76, 72, 69},
    {43, 59, 62, 67, 79, 74, 71, 74},
    {40, 59, 64, 67, 76, 79, 76, 74},
    {33, 60, 64, 69, 72, 76, 81, 84},
    {41, 60, 65, 69, 81, 77, 74, 77},
    {36, 60, 64, 67, 76, 74, 72, 72},
}};

constexpr std::uint8_t kBassVelocity = 69;
constexpr std::uint8_t kChordVelocity = 54;
constexpr std::uint8_t kMelodyVelocity = 89;

}  // namespace

Project build_study_project(std::string title) {
    Project project = Project::create(std::move(title));
    project.clock = TempoClock::single_tempo(4, 4, 104.0f);
    const std::uint64_t quarter = project.clock.ppq();
    const std::uint64_t bar = 4 * quarter;
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        const auto& b = kBars[i];
        const std::uint64_t s = i * bar;
        project.add_note_with(s, s + bar, b[0], NoteHand::Left, kBassVelocity);
        project.add_note_with(s, s + bar, static_cast<std::uint8_t>(b[0] + 12), NoteHand::Left, kBassVelocity);
        for (std::size_t c = 1; c <= 3; ++c) {
            project.add_note_with(s, s + bar, b[c], NoteHand::Right, kChordVelocity);
        }
        for (std::uint64_t k = 0; k < 4; ++k) {
            project.add_note_with(s + k * quarter, s + (k + 1) * quarter, b[4 + k], NoteHand::Right, kMelodyVelocity);
        }
    }
    project.normalize();
    project.detect_harmony();
    return project;
}

}  // namespace lorvane_engine

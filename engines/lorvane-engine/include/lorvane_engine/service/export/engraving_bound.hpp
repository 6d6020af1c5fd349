// The bound on the size of a written score. Notes held across many
// measures become one tied note per measure or more, so a project within
// every project limit can expand to hundreds of millions of engraved
// notes; the PDF and MusicXML exports refuse such a score at once, before
// anything is built, instead of working for minutes on it.
//
// The bound is above anything a transcription can produce: at most 120,000
// notes, each key sounding one note at a time, in at most 4096 measures of
// 4/4 give at most 3 pieces per note in its first and last measure and one
// per whole measure in between: 120,000 x 6 + 88 x 4096 = 1,080,448 note
// events; the acceptance run's study score has 72.
// Pure; the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lorvane_engine/domain/notation/notation.hpp"
#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

inline constexpr std::uint64_t max_engraved_notes = 1'500'000;

// The project's notation when it has at most max_engraved_notes note events
// (see build_notation_within), else "The score is too long to engrave: N
// notes in M measures." with its counts, and nothing is built.
[[nodiscard]] std::expected<Notation, std::string> notation_within_engraving_bound(const Project& project);

}  // namespace lorvane_engine

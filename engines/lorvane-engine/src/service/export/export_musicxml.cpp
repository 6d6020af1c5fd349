/*
 * Writes a project as MusicXML text, with its chords turned into harmony marks. The notation is
 * built first, within the engraving bound, since its timeline places each chord in a measure; the
 * score then gets the project's title and the MIDI program and goes to the writer with the marks.
 * A chord that cannot be placed or read is left out without failing the export, while an overlong
 * score or a cancellation returns an error text.
 */
#include "lorvane_engine/service/export/export_musicxml.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "harmony_core/chord_name_parser.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/service/export/engraving_bound.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"

namespace lorvane_engine {

namespace {

// MusicXML kind values, indexed by ParsedChordQuality.
constexpr std::array<std::string_view, harmony_core::kParsedChordQualityCount> kind_values = {
    "major",          "minor",          "dominant",           "major-seventh",    "minor-seventh",
    "major-minor",    "half-diminished", "diminished-seventh", "diminished",       "augmented",
    "suspended-second", "suspended-fourth", "other",          "other",            "major-sixth",
    "minor-sixth",    "dominant-ninth", "major-ninth",        "minor-ninth",      "dominant-11th",
    "dominant-13th",
};

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Splits a chord name into letter, accidental and remainder. Steps run from 0 for A to 6 for G;
// callers take step 7 to mean that no root was found. " bb7 " gives step 1, alter -1 and rest "7":
// the first b is the letter, the second the flat. The rest is a view into the caller's text, which
// must outlive it.
ChordRoot parse_chord_root(std::string_view text) {
    text = trim(text);
    if (text.empty()) {
        return {};
    }
    const char letter = static_cast<char>(text.front() >= 'a' && text.front() <= 'z' ? text.front() - 'a' + 'A'
                                                                                      : text.front());
    if (letter < 'A' || letter > 'G') {
        return {};
    }
    ChordRoot root{static_cast<std::uint8_t>(letter - 'A'), 0, text.substr(1)};
    constexpr std::string_view sharp_sign = "\xE2\x99\xAF";  // ♯
    constexpr std::string_view flat_sign = "\xE2\x99\xAD";   // ♭
    for (const auto& [sign, alter] : {std::pair{std::string_view("#"), 1}, std::pair{sharp_sign, 1},
                                      std::pair{std::string_view("b"), -1}, std::pair{flat_sign, -1}}) {
        // At most one sign is taken, so "F##" gives alter 1 and leaves "#" in the rest. Removing
        // sign.size() bytes drops all three bytes of a Unicode sign.
        if (root.rest.starts_with(sign)) {
            root.alter = static_cast<std::int8_t>(alter);
            root.rest.remove_prefix(sign.size());
            break;
        }
    }
    return root;
}

std::optional<score_core::HarmonyMark> harmony_mark_from_chord(
    std::span<const score_core::TimelineMeasure> timeline, const Chord& chord) {
    const auto location = notation_locate_tick(timeline, chord.start);
    if (!location) {
        return std::nullopt;
    }
    const auto parsed = harmony_core::parse_chord_name(chord.label);
    if (!parsed) {
        return std::nullopt;
    }
    // The parser supplies only the quality; root and bass are read from the label itself. "Bbm7/D"
    // gives root step 1 with alter -1, kind text "m7" and bass step 3. Without a slash, the npos
    // length makes substr take the whole label.
    const std::string_view label = chord.label;
    const std::size_t slash = label.find('/');
    const ChordRoot root = parse_chord_root(label.substr(0, slash));
    if (root.step == 7) {
        return std::nullopt;
    }
    score_core::HarmonyMark mark;
    // The table must follow the order of the quality enum. An entry missing at its end would still
    // compile and give an empty kind here.
    mark.kind_value = std::string(kind_values[static_cast<std::size_t>(parsed->quality)]);
    mark.kind_text = std::string(root.rest);
    mark.part_index = 0;
    mark.measure_index = location->index;
    // Offsets inside one measure fit in 32 bits.
    mark.offset = static_cast<std::uint32_t>(location->offset);
    mark.root_step = root.step;
    mark.root_alter = root.alter;
    if (slash != std::string_view::npos) {
        // An unreadable bass leaves the mark without one.
        if (const ChordRoot bass = parse_chord_root(label.substr(slash + 1)); bass.step != 7) {
            mark.bass_step = bass.step;
            mark.bass_alter = bass.alter;
        }
    }
    return mark;
}

std::expected<std::string, std::string> export_musicxml(const Project& project, std::int32_t program,
                                                        bool chord_symbols, const CancelToken& cancel) {
    auto within = notation_within_engraving_bound(project);
    if (!within) {
        return std::unexpected(within.error());
    }
    Notation notation = std::move(*within);
    // The notation carries no title of its own; the written score keeps the
    // project's, as the PDF export does.
    notation.score.title = project.title;
    notation.score.parts.front().midi_program = static_cast<std::uint8_t>(program & 0xFF);
    // Marks are collected whatever chord_symbols says; the flag reaches the writer negated, as its
    // third argument.
    std::vector<score_core::HarmonyMark> marks;
    for (const Chord& chord : project.chords) {
        if (auto mark = harmony_mark_from_chord(notation.timeline, chord)) {
            marks.push_back(std::move(*mark));
        }
    }
    auto text = score_core::write_musicxml(notation.score, marks, !chord_symbols,
                                           [&cancel] { return cancel.is_cancelled(); });
    if (!text) {
        return std::unexpected(std::string(operation_cancelled_text));
    }
    return std::move(*text);
}

}  // namespace lorvane_engine

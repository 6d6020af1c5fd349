/*
 * Reads typed chord text in up to two attempts and returns a result that owns its label and tones.
 * The first attempt cuts at the first slash and looks the quality up in the small tables below.
 * When it gives nothing, the second starts again from the original text, strips punctuation, cuts
 * at the last slash and looks the suffix up through the aliases. Both share split_root and
 * make_label, but the first gets the quality straight from its table while the second derives it
 * from the chord tones.
 */
#include "harmony_core/chord_name_parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "chord/chord_suffix_table.hpp"
#include "text/accidental_signs.hpp"
#include "text/white_space.hpp"

namespace harmony_core {
namespace {

using P = ParsedChordQuality;

// Quality spellings of the fast stage, written lower-case: the quality text
// is lower-cased (ASCII letters only) before the lookup. The empty text is
// the major triad.
constexpr std::array<std::pair<std::string_view, P>, 52> kFastQualities = {{
    {"", P::Major},
    {"maj", P::Major},
    {"major", P::Major},
    {"m", P::Minor},
    {"min", P::Minor},
    {"minor", P::Minor},
    {"7", P::Dominant7},
    {"dom7", P::Dominant7},
    {"ma7", P::Major7},
    {"maj7", P::Major7},
    {"major7", P::Major7},
    {"\u03947", P::Major7},
    {"\u25B37", P::Major7},
    {"m7", P::Minor7},
    {"min7", P::Minor7},
    {"minor7", P::Minor7},
    {"mmaj7", P::MinorMajor7},
    {"minmaj7", P::MinorMajor7},
    {"minmajor7", P::MinorMajor7},
    {"m\u03947", P::MinorMajor7},
    {"m\u25B37", P::MinorMajor7},
    {"m7b5", P::HalfDiminished7},
    {"\u00F8", P::HalfDiminished7},
    {"\u00F87", P::HalfDiminished7},
    {"halfdim", P::HalfDiminished7},
    {"half-dim", P::HalfDiminished7},
    {"dim7", P::Diminished7},
    {"\u00B07", P::Diminished7},
    {"dim", P::Diminished},
    {"\u00B0", P::Diminished},
    {"aug", P::Augmented},
    {"+", P::Augmented},
    {"sus2", P::Sus2},
    {"sus", P::Sus4},
    {"sus4", P::Sus4},
    {"7sus", P::Dominant7Sus4},
    {"sus7", P::Dominant7Sus4},
    {"7sus4", P::Dominant7Sus4},
    {"add9", P::Add9},
    {"6", P::Major6},
    {"m6", P::Minor6},
    {"min6", P::Minor6},
    {"minor6", P::Minor6},
    {"9", P::Dominant9},
    {"ma9", P::Major9},
    {"maj9", P::Major9},
    {"major9", P::Major9},
    {"m9", P::Minor9},
    {"min9", P::Minor9},
    {"minor9", P::Minor9},
    {"11", P::Dominant11},
    {"13", P::Dominant13},
}};

// An upper-case M alone or before 6, 7 or 9 means major, as on chord
// charts; matched before lower-casing, which would make these minor.
constexpr std::array<std::pair<std::string_view, P>, 4> kUpperCaseMajor = {{
    {"M", P::Major},
    {"M6", P::Major6},
    {"M7", P::Major7},
    {"M9", P::Major9},
}};

// "M7" is caught by the first table as Major7, while "MAJ7" misses it, is lowered to "maj7" and
// also gives Major7; "7b9" is in neither table and gives none.
std::optional<P> fast_quality(std::string_view quality_text) {
    for (const auto& [text, quality] : kUpperCaseMajor) {
        if (quality_text == text) {
            return quality;
        }
    }
    const std::string lowered = ascii_lower(quality_text);
    for (const auto& [text, quality] : kFastQualities) {
        if (lowered == text) {
            return quality;
        }
    }
    return std::nullopt;
}

// Unlike chord_label, keeps a bass equal to the root: root 0 with bass 0 gives "C/C" here and
// plain "C" there, so the two are not interchangeable.
std::string make_label(PitchClass root, std::string_view suffix, PitchClass bass) {
    std::string label(pitch_class_name(root));
    label += suffix;
    if (bass != kNoBass) {
        label += '/';
        label += pitch_class_name(bass);
    }
    return label;
}

// The common spellings of the 21 basic qualities with an optional slash
// bass. Any failure means "try the full stage", so no error is kept.
std::optional<ParsedChord> parse_fast(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::string_view chord_part = trimmed;
    PitchClass bass = kNoBass;
    // Cuts at the first slash, so "C6/9" leaves "9" as the bass, which is no pitch name; the whole
    // text then goes to the full stage, where the slash can belong to the suffix.
    if (const std::size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
        const std::string_view bass_text = trim_white_space(trimmed.substr(slash + 1));
        if (bass_text.empty()) {
            return std::nullopt;
        }
        const auto parsed_bass = parse_pitch_class(bass_text);
        if (!parsed_bass) {
            return std::nullopt;
        }
        bass = *parsed_bass;
        chord_part = trim_white_space(trimmed.substr(0, slash));
    }
    const auto split = split_root(chord_part);
    if (!split) {
        return std::nullopt;
    }
    const auto root = parse_pitch_class(split->root);
    if (!root) {
        return std::nullopt;
    }
    const auto quality = fast_quality(trim_white_space(split->rest));
    if (!quality) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> intervals = parsed_quality_intervals(*quality);
    return ParsedChord{
        .label = make_label(*root, parsed_quality_suffix(*quality), bass),
        .intervals = std::vector<std::uint8_t>(intervals.begin(), intervals.end()),
        .root = *root,
        .bass = bass,
        .quality = *quality,
    };
}

bool has_interval(std::span<const std::uint8_t> intervals, std::uint8_t value) {
    return std::find(intervals.begin(), intervals.end(), value) != intervals.end();
}

// The basic quality of a set of chord tones: an exact interval-set match,
// else the nearest family by its characteristic tones (values compared
// exactly, so a 9th 14 never counts as a 2nd and a b9 13 never as a 3rd).
P quality_of_intervals(std::span<const std::uint8_t> intervals) {
    // Compares element by element, so length and order count as well as the values. Codes run from
    // 0 to 20, the range parsed_quality_intervals accepts.
    for (std::uint8_t code = 0; code < kParsedChordQualityCount; ++code) {
        const auto candidate = static_cast<P>(code);
        if (std::ranges::equal(parsed_quality_intervals(candidate), intervals)) {
            return candidate;
        }
    }
    const auto has = [&](std::uint8_t value) { return has_interval(intervals, value); };
    // Has to come before the test for 3 and 10, which these sets also pass: {0, 3, 6, 10, 14}
    // would otherwise come out as Minor7.
    if (has(3) && has(6) && has(10)) {
        return P::HalfDiminished7;
    }
    if (has(3) && has(11)) {
        return P::MinorMajor7;
    }
    if (has(3) && has(10)) {
        return P::Minor7;
    }
    if (has(3)) {
        return P::Minor;
    }
    // Each set with a 3 has returned by now, so 11 alone marks the major seventh family, as in {0,
    // 4, 7, 11, 18}.
    if (has(11)) {
        return P::Major7;
    }
    // {0, 5, 7, 10, 14} stops here; a 4 beside the 5 sends the set on to Dominant7 instead.
    if (has(5) && has(10) && !has(4)) {
        return P::Dominant7Sus4;
    }
    if (has(10)) {
        return P::Dominant7;
    }
    // Last resort for sets with none of 3, 10 and 11, so {0, 7} also reports Major.
    return P::Major;
}

// Trimmed, "♭"/"♯" written as "b"/"#", and "(", ")", "," and spaces removed.
std::string clean_chord_text(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    std::string cleaned;
    cleaned.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        const std::string_view tail = trimmed.substr(i);
        // The signs span several bytes, so each is matched whole and skipped by its full size;
        // other text is handled byte by byte.
        if (tail.starts_with(kFlatSign)) {
            cleaned.push_back('b');
            i += kFlatSign.size();
            continue;
        }
        if (tail.starts_with(kSharpSign)) {
            cleaned.push_back('#');
            i += kSharpSign.size();
            continue;
        }
        const char c = trimmed[i];
        if (c != '(' && c != ')' && c != ',' && c != ' ') {
            cleaned.push_back(c);
        }
        ++i;
    }
    return cleaned;
}

// Any of the 81 suffixes, through the aliases, with an optional slash bass
// after the last "/".
std::expected<ParsedChord, HarmonyError> parse_full(std::string_view text) {
    const std::string cleaned = clean_chord_text(text);
    // Works on the cleaned text, so errors carry that form: "H(7)" is reported as "H7".
    auto split = split_root(cleaned);
    if (!split) {
        return std::unexpected(std::move(split.error()));
    }
    const auto root = parse_pitch_class(split->root);
    if (!root) {
        return std::unexpected(root.error());
    }
    // A view into split->rest, so split has to stay alive and unchanged until the result is built.
    std::string_view suffix = split->rest;
    PitchClass bass = kNoBass;
    // Takes the last slash, and only when a pitch name follows it: "6/9/E" yields suffix "6/9"
    // with bass 4, while "6/9" keeps its slash and has no bass.
    if (const std::size_t slash = suffix.rfind('/'); slash != std::string_view::npos) {
        if (const auto parsed_bass = parse_pitch_class(suffix.substr(slash + 1))) {
            bass = *parsed_bass;
            suffix = suffix.substr(0, slash);
        }
    }
    const std::string_view canonical = suffix_alias(suffix).value_or(suffix);
    const ChordSuffix* entry = find_chord_suffix(canonical);
    if (entry == nullptr) {
        // Reports the cleaned suffix before alias replacement and without a recognised bass, so an
        // unknown "foo" in "Cfoo/E" is reported as "foo".
        return std::unexpected(HarmonyError{HarmonyError::UnsupportedChordQuality{std::string(suffix)}});
    }
    const std::span<const std::uint8_t> intervals = entry->intervals();
    return ParsedChord{
        .label = make_label(*root, entry->suffix, bass),
        .intervals = std::vector<std::uint8_t>(intervals.begin(), intervals.end()),
        .root = *root,
        .bass = bass,
        .quality = quality_of_intervals(intervals),
    };
}

}  // namespace

std::expected<RootSplit, HarmonyError> split_root(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) {
        return std::unexpected(HarmonyError{HarmonyError::InvalidChordName{std::string(text)}});
    }
    char letter = trimmed.front();
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
    }
    if (letter < 'A' || letter > 'G') {
        return std::unexpected(HarmonyError{HarmonyError::InvalidRoot{std::string(trimmed)}});
    }
    std::size_t root_length = 1;
    const std::string_view after = trimmed.substr(1);
    // At most one accidental goes to the root, and a b directly after the letter is taken as a
    // flat: "Cb5" splits into "Cb" and "5".
    if (after.starts_with('#') || after.starts_with('b') || after.starts_with('B')) {
        root_length = 2;
    } else if (after.starts_with(kFlatSign) || after.starts_with(kSharpSign)) {
        // One length serves both signs because each takes three bytes in UTF-8: "C♯7" splits after
        // byte 4.
        root_length = 1 + kFlatSign.size();
    }
    return RootSplit{
        .root = std::string(trimmed.substr(0, root_length)),
        .rest = std::string(trimmed.substr(root_length)),
    };
}

std::expected<ParsedChord, HarmonyError> parse_chord_name(std::string_view text) {
    // The fast reading wins whenever there is one, so adding a spelling to its tables also
    // overrides what the full stage makes of that text.
    if (auto fast = parse_fast(text)) {
        return std::move(*fast);
    }
    return parse_full(text);
}

}  // namespace harmony_core

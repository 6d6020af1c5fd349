/*
 * Holds one static table that ties each parsed quality to its analyzer counterpart, suffix and
 * interval list. Lookups by ParsedChordQuality index the table through info_of, while the lookup
 * by ChordQuality searches it, because the rows follow the parsed code order. The returned texts
 * and spans view static storage and stay valid for the whole run.
 */
#include "harmony_core/parsed_chord_quality.hpp"

#include <array>

#include "pcm_core/precondition.hpp"

namespace harmony_core {
namespace {

// The span only refers to its list, so each row needs an array with static storage, like the ones
// below.
struct ParsedQualityInfo {
    ParsedChordQuality parsed;
    ChordQuality member;  // the same quality in the analyzer's numbering
    std::string_view suffix;
    std::span<const std::uint8_t> intervals;
};

// Tones are in ascending order and no two lists are equal; the chord-name parser compares them in
// sequence and takes the first match.
constexpr std::uint8_t kMajor[] = {0, 4, 7};
constexpr std::uint8_t kMinor[] = {0, 3, 7};
constexpr std::uint8_t kDominant7[] = {0, 4, 7, 10};
constexpr std::uint8_t kMajor7[] = {0, 4, 7, 11};
constexpr std::uint8_t kMinor7[] = {0, 3, 7, 10};
constexpr std::uint8_t kMinorMajor7[] = {0, 3, 7, 11};
constexpr std::uint8_t kHalfDiminished7[] = {0, 3, 6, 10};
constexpr std::uint8_t kDiminished7[] = {0, 3, 6, 9};
constexpr std::uint8_t kDiminished[] = {0, 3, 6};
constexpr std::uint8_t kAugmented[] = {0, 4, 8};
constexpr std::uint8_t kSus2[] = {0, 2, 7};
constexpr std::uint8_t kSus4[] = {0, 5, 7};
constexpr std::uint8_t kDominant7Sus4[] = {0, 5, 7, 10};
// The ninth stays 14: folded to 2 it would be the tone that marks kSus2.
constexpr std::uint8_t kAdd9[] = {0, 4, 7, 14};
constexpr std::uint8_t kMajor6[] = {0, 4, 7, 9};
constexpr std::uint8_t kMinor6[] = {0, 3, 7, 9};
constexpr std::uint8_t kDominant9[] = {0, 4, 7, 10, 14};
constexpr std::uint8_t kMajor9[] = {0, 4, 7, 11, 14};
constexpr std::uint8_t kMinor9[] = {0, 3, 7, 10, 14};
constexpr std::uint8_t kDominant11[] = {0, 4, 7, 10, 14, 17};
constexpr std::uint8_t kDominant13[] = {0, 4, 7, 10, 14, 17, 21};

using P = ParsedChordQuality;
using Q = ChordQuality;

// In ParsedChordQuality code order; each row names its member in both
// numberings, which is how the conversions below go from one to the other.
constexpr std::array<ParsedQualityInfo, kParsedChordQualityCount> kParsedQualities = {{
    {P::Major, Q::Major, "", kMajor},
    {P::Minor, Q::Minor, "m", kMinor},
    {P::Dominant7, Q::Dominant7, "7", kDominant7},
    {P::Major7, Q::Major7, "maj7", kMajor7},
    {P::Minor7, Q::Minor7, "m7", kMinor7},
    {P::MinorMajor7, Q::MinorMajor7, "mMaj7", kMinorMajor7},
    {P::HalfDiminished7, Q::HalfDiminished7, "m7b5", kHalfDiminished7},
    {P::Diminished7, Q::Diminished7, "dim7", kDiminished7},
    {P::Diminished, Q::Diminished, "dim", kDiminished},
    {P::Augmented, Q::Augmented, "aug", kAugmented},
    {P::Sus2, Q::Sus2, "sus2", kSus2},
    {P::Sus4, Q::Sus4, "sus4", kSus4},
    {P::Dominant7Sus4, Q::Dominant7Sus4, "7sus4", kDominant7Sus4},
    {P::Add9, Q::Add9, "add9", kAdd9},
    {P::Major6, Q::Major6, "6", kMajor6},
    {P::Minor6, Q::Minor6, "m6", kMinor6},
    {P::Dominant9, Q::Dominant9, "9", kDominant9},
    {P::Major9, Q::Major9, "maj9", kMajor9},
    {P::Minor9, Q::Minor9, "m9", kMinor9},
    {P::Dominant11, Q::Dominant11, "11", kDominant11},
    {P::Dominant13, Q::Dominant13, "13", kDominant13},
}};

// The code is the row number, so rows must stay in enum order; the check stops a value outside
// 0..20 before it indexes past the end.
const ParsedQualityInfo& info_of(ParsedChordQuality quality) {
    const auto code = static_cast<std::size_t>(quality);
    pcm_core::require(code < kParsedQualities.size(), "parsed chord quality code out of range");
    return kParsedQualities[code];
}

}  // namespace

std::string_view parsed_quality_suffix(ParsedChordQuality quality) { return info_of(quality).suffix; }

std::span<const std::uint8_t> parsed_quality_intervals(ParsedChordQuality quality) {
    return info_of(quality).intervals;
}

std::optional<ParsedChordQuality> to_parsed_quality(ChordQuality quality) {
    // Searches by member since the codes differ: Diminished is 2 in ChordQuality and sits in row
    // 8. NoChord is in no row, so the loop ends without a match.
    for (const ParsedQualityInfo& info : kParsedQualities) {
        if (info.member == quality) {
            return info.parsed;
        }
    }
    return std::nullopt;
}

// Direct index, the reverse of the search above: Dominant7 goes from parsed code 2 to 9.
ChordQuality to_chord_quality(ParsedChordQuality quality) { return info_of(quality).member; }

}  // namespace harmony_core

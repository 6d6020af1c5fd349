#include "score_core/note_value.hpp"

#include <array>
#include <string_view>

namespace score_core {

namespace {

using u128 = unsigned __int128;

struct Fraction {
    std::uint64_t numerator;
    std::uint64_t denominator;
};

struct TypeLength {
    std::string_view name;
    Fraction quarters;
};

// Lengths in quarter notes, longest first: the order of the search.
constexpr std::array<TypeLength, 7> note_types = {{
    {"whole", {4, 1}},
    {"half", {2, 1}},
    {"quarter", {1, 1}},
    {"eighth", {1, 2}},
    {"16th", {1, 4}},
    {"32nd", {1, 8}},
    {"64th", {1, 16}},
}};

// No dot, one dot (x 3/2), two dots (x 7/4).
constexpr std::array<Fraction, 3> dot_factors = {{{1, 1}, {3, 2}, {7, 4}}};

// (actual, normal): `actual` notes in the time of `normal`.
constexpr std::array<Fraction, 6> tuplet_ratios = {{{3, 2}, {2, 3}, {5, 4}, {6, 4}, {7, 4}, {9, 8}}};

// The first type and dot count whose length, scaled by normal / actual,
// equals the duration: duration x actual x type den x dot den =
// divisions x normal x type num x dot num (exact in 128 bits).
template <typename Wide>
std::optional<NoteValue> search_in(std::uint64_t duration, std::uint64_t divisions, Fraction ratio) {
    for (const TypeLength& type : note_types) {
        for (std::size_t dots = 0; dots < dot_factors.size(); ++dots) {
            const Fraction dot = dot_factors[dots];
            const Wide lhs = Wide{duration} * ratio.numerator * type.quarters.denominator * dot.denominator;
            const Wide rhs = Wide{divisions} * ratio.denominator * type.quarters.numerator * dot.numerator;
            if (lhs == rhs) {
                return NoteValue{std::string(type.name), static_cast<std::uint8_t>(dots), 0, 0};
            }
        }
    }
    return std::nullopt;
}

std::optional<NoteValue> search(std::uint64_t duration, std::uint64_t divisions, Fraction ratio) {
    // The factors besides the two counts are at most 9 x 16 x 4 = 576 < 2^10
    // on either side, so counts below 2^32 keep both products within 64 bits.
    constexpr std::uint64_t narrow = std::uint64_t{1} << 32;
    if (duration < narrow && divisions < narrow) {
        return search_in<std::uint64_t>(duration, divisions, ratio);
    }
    return search_in<u128>(duration, divisions, ratio);
}

}  // namespace

std::optional<NoteValue> spell_note_value(std::uint64_t duration, std::uint64_t divisions) {
    if (duration == 0 || divisions == 0) {
        return std::nullopt;
    }
    return search(duration, divisions, {1, 1});
}

std::optional<NoteValue> spell_note_value_u16(std::uint32_t duration, std::uint16_t divisions) {
    return spell_note_value(duration, divisions);
}

std::optional<NoteValue> spell_tuplet_value(std::uint64_t duration, std::uint64_t divisions) {
    if (duration == 0 || divisions == 0 || spell_note_value(duration, divisions)) {
        return std::nullopt;
    }
    for (const Fraction ratio : tuplet_ratios) {
        if (auto value = search(duration, divisions, ratio)) {
            value->actual = static_cast<std::uint16_t>(ratio.numerator);
            value->normal = static_cast<std::uint16_t>(ratio.denominator);
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace score_core

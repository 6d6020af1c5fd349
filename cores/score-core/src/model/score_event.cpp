/*
 * Gives one way to read the fields that notes and rests share, whichever variant an event holds,
 * and computes end times that stop at the largest value instead of wrapping.
 */
#include "score_core/score_event.hpp"

#include <limits>

namespace score_core {

namespace {

std::uint32_t saturating_end(std::uint32_t start, std::uint32_t duration) {
    constexpr std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
    // Compares with the room left, because the sum itself could wrap: start 4294967290 leaves room
    // for 5, so duration 10 gives 4294967295.
    return duration > last - start ? last : start + duration;
}

}  // namespace

std::uint64_t event_id(const ScoreEvent& event) {
    // std::visit needs one return type, so id must have the same type in both variants.
    return std::visit([](const auto& e) { return e.id; }, event);
}

std::uint32_t event_start(const ScoreEvent& event) {
    return std::visit([](const auto& e) { return e.start; }, event);
}

std::uint32_t event_duration(const ScoreEvent& event) {
    return std::visit([](const auto& e) { return e.duration; }, event);
}

std::uint16_t event_voice(const ScoreEvent& event) {
    return std::visit([](const auto& e) { return e.voice; }, event);
}

std::uint8_t event_staff(const ScoreEvent& event) {
    return std::visit([](const auto& e) { return e.staff; }, event);
}

std::uint32_t score_event_end(const ScoreEvent& event) {
    return saturating_end(event_start(event), event_duration(event));
}

std::uint32_t note_event_end(const NoteEvent& event) { return saturating_end(event.start, event.duration); }

}  // namespace score_core

// The fixed orders of the engine's lists. Every sort is stable: elements
// with equal keys keep their order. Keys ascend unless a rule says
// otherwise. The templates work on any record with the named fields, so the
// notation builder, the bundle writer and the transcription and export
// services share one definition of each order. Sorting allocates at most a
// scratch buffer; any thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

#include "lorvane_engine/domain/project/note.hpp"

namespace lorvane_engine {

// Project notes: start tick, then pitch, then id.
void sort_project_notes(std::span<Note> notes);

// A staff item: a note with its first and second staff tick.
template <class T>
concept StaffItemRecord = requires(const T& t) {
    { t.first_tick } -> std::convertible_to<std::uint64_t>;
    { t.second_tick } -> std::convertible_to<std::uint64_t>;
    { t.key } -> std::convertible_to<std::uint8_t>;
};

// Staff items: first tick, then second tick descending, then key.
template <StaffItemRecord T>
void sort_staff_items(std::span<T> items) {
    std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
        if (a.first_tick != b.first_tick) return a.first_tick < b.first_tick;
        if (a.second_tick != b.second_tick) return a.second_tick > b.second_tick;
        return a.key < b.key;
    });
}

// Asset names compared byte by byte (as unsigned bytes); of two names where
// one is a prefix of the other, the shorter comes first.
bool asset_name_before(std::string_view a, std::string_view b);

template <class T>
concept NamedRecord = requires(const T& t) {
    { t.name } -> std::convertible_to<std::string_view>;
};

// Bundle asset records by name (asset_name_before).
template <NamedRecord T>
void sort_asset_records(std::span<T> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const T& a, const T& b) { return asset_name_before(a.name, b.name); });
}

template <class T>
concept StartKeyRecord = requires(const T& t) {
    t.start < t.start;
    t.key < t.key;
};

// Transcribed piano notes: start, then key.
template <StartKeyRecord T>
void sort_by_start_then_key(std::span<T> notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const T& a, const T& b) {
        if (a.start < b.start) return true;
        if (b.start < a.start) return false;
        return a.key < b.key;
    });
}

template <class T>
concept MeasurePositionRecord = requires(const T& t) {
    { t.measure_index } -> std::convertible_to<std::uint64_t>;
    { t.offset } -> std::convertible_to<std::uint64_t>;
};

// Chord marks of the PDF export: measure index, then offset into the measure.
template <MeasurePositionRecord T>
void sort_chord_marks(std::span<T> marks) {
    std::stable_sort(marks.begin(), marks.end(), [](const T& a, const T& b) {
        if (a.measure_index != b.measure_index) return a.measure_index < b.measure_index;
        return a.offset < b.offset;
    });
}

}  // namespace lorvane_engine

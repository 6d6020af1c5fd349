// The placement driver: marks, spacing, notes, beams, tuplets and rests per
// system and measure, then ties and slurs between the placed notes.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "components/staff/engraving_prep.hpp"
#include "score_core/tie_links.hpp"

namespace tessix_notation_kit {

namespace {

struct NoteKey {
    std::uint64_t slot;
    std::uint64_t id;
    friend bool operator==(const NoteKey&, const NoteKey&) = default;
};
struct NoteKeyHash {
    std::size_t operator()(const NoteKey& k) const noexcept {
        return static_cast<std::size_t>(k.slot * 0x9e3779b97f4a7c15ull ^ k.id);
    }
};
using NoteIndex = std::unordered_map<NoteKey, std::uint64_t, NoteKeyHash>;

struct OpenSlurKey {
    std::uint16_t voice;
    std::uint8_t staff;
    std::uint8_t number;
    friend bool operator==(const OpenSlurKey&, const OpenSlurKey&) = default;
};
struct OpenSlurKeyHash {
    std::size_t operator()(const OpenSlurKey& k) const noexcept {
        return (static_cast<std::size_t>(k.voice) << 16) | (static_cast<std::size_t>(k.staff) << 8) | k.number;
    }
};

std::vector<NoteLink> link_slurs(const EngravingInput& input, const NoteIndex& index) {
    std::unordered_map<OpenSlurKey, std::uint64_t, OpenSlurKeyHash> open;
    std::vector<NoteLink> links;
    for (std::size_t p = 0; p < input.slots.size(); ++p) {
        const score_core::ScoreMeasure* m = input.measure_of(p);
        if (m == nullptr || m->event_slurs.empty()) continue;
        for (const auto& event : m->events) {
            const auto* note = score_core::as_note(event);
            if (note == nullptr) continue;
            const auto marks = m->event_slurs.find(note->id);
            if (marks == m->event_slurs.end()) continue;
            const auto placed = index.find({p, note->id});
            if (placed == index.end()) continue;
            for (const score_core::SlurMark& mark : marks->second) {
                const OpenSlurKey key{note->voice, staff_of_event(note->staff), mark.number};
                if (mark.kind == score_core::slur_start) {
                    open[key] = placed->second;
                } else if (const auto start = open.find(key); start != open.end()) {
                    links.push_back({start->second, placed->second});
                    open.erase(start);
                }
            }
        }
    }
    return links;
}

}  // namespace

void place_prepared_systems(StaffLayout& layout, const EngravingPrep& prep, std::span<const StaffSystem> systems,
                            float sp) {
    sp = std::isfinite(sp) ? std::max(sp, 1.0f) : 8.5f;
    const float k = sp / 8.5f;
    const EngravingInput& input = prep.input;
    layout.slot_spacing.assign(input.slots.size(), SlotSpacing{});
    std::size_t events = 0;
    for (const SlotPrep& s : prep.slots) events += s.measure != nullptr ? s.measure->events.size() : 0;
    layout.notes.reserve(layout.notes.size() + events);
    const std::vector<EndingSpan> endings = ending_spans(input);
    for (std::size_t n = 0; n < systems.size(); ++n) {
        const StaffSystem& system = systems[n];
        const std::vector<StaffFrame> frames = staff_frames(system, sp, input.staff_count);
        const std::vector<float> headers = place_system_marks(layout, input, system, n, frames, sp, endings);
        for (std::size_t i = 0; i < system.measures.size(); ++i) {
            const SystemMeasure& box = system.measures[i];
            const float header = i < headers.size() ? headers[i] : 10.0f * k;
            const SlotPrep* s = box.slot < prep.slots.size() ? &prep.slots[box.slot] : nullptr;
            if (s == nullptr || s->measure == nullptr) {
                if (box.slot < layout.slot_spacing.size()) layout.slot_spacing[box.slot] = placeholder_spacing(box.x0, box.x1);
                continue;
            }
            const score_core::ScoreMeasure& m = *s->measure;
            const float length = slot_length_divisions(m, input.slots[box.slot], input.ticks_per_quarter);
            SlotSpacing spacing = justify_spacing(scale_spacing(s->spacing_units, sp), box.x0, box.x1, header, length);
            std::vector<PlacedNote> notes =
                place_notes(m, box, system, n, frames, spacing, s->decisions, s->voicing);
            for (PlacedBeam& beam : place_beams(m, box, notes, frames)) layout.beams.push_back(beam);
            for (TupletBracket& t : place_tuplets(m, box, notes, frames, spacing, sp, s->groups)) {
                layout.tuplets.push_back(std::move(t));
            }
            for (const PlacedRest& r : place_rests(m, box, frames, spacing, notes)) layout.rests.push_back(r);
            layout.notes.insert(layout.notes.end(), notes.begin(), notes.end());
            layout.slot_spacing[box.slot] = std::move(spacing);
        }
    }
    if (input.part == nullptr) return;
    NoteIndex index;
    index.reserve(layout.notes.size());
    for (std::size_t i = 0; i < layout.notes.size(); ++i) index.emplace(NoteKey{layout.notes[i].slot, layout.notes[i].event_id}, i);
    for (const score_core::TieLink& tie : score_core::collect_tie_links(*input.part, input.slots)) {
        const auto from = index.find({tie.from_slot, tie.from_event});
        const auto to = index.find({tie.to_slot, tie.to_event});
        if (from != index.end() && to != index.end()) layout.ties.push_back({from->second, to->second});
    }
    layout.slurs = link_slurs(input, index);
}

void place_system(StaffLayout& layout, const EngravingInput& input, std::span<const StaffSystem> systems, float sp) {
    place_prepared_systems(layout, prepare_engraving(input), systems, sp);
}

}  // namespace tessix_notation_kit

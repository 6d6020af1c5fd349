// The placement driver: marks, spacing, notes, beams, tuplets and rests per
// system and measure, then ties and slurs between the placed notes.
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "components/staff/engraving_prep.hpp"
#include "score_core/tie_links.hpp"

namespace tessix_notation_kit {

namespace {

// Every placed note by (slot, event id), sorted; of notes with the same
// key the first placed comes first.
struct NoteKey {
    // The defaulted comparison goes by member order, slot before id, and NoteIndex sorts and
    // searches by it.
    std::uint64_t slot;
    std::uint64_t id;
    friend auto operator<=>(const NoteKey&, const NoteKey&) = default;
};
// Stores positions in the notes it was built from, not pointers. Reordering or removing notes
// afterwards would make the answers wrong.
class NoteIndex {
public:
    explicit NoteIndex(std::span<const PlacedNote> notes) {
        entries_.reserve(notes.size());
        for (std::size_t i = 0; i < notes.size(); ++i) entries_.push_back({{notes[i].slot, notes[i].event_id}, i});
        // The pair's second half, the position, breaks ties between equal keys, which puts the
        // first placed note in front.
        std::sort(entries_.begin(), entries_.end());
    }
    // The index of the first note placed with the key, if any.
    std::optional<std::uint64_t> find(const NoteKey& key) const {
        // Compares keys only, so the search lands on the first entry of a run of equal keys.
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                         [](const auto& e, const NoteKey& k) { return e.first < k; });
        if (it == entries_.end() || it->first != key) return std::nullopt;
        return it->second;
    }

private:
    std::vector<std::pair<NoteKey, std::uint64_t>> entries_;
};

// Slurs that differ in voice, staff or number can be open at the same time without closing each
// other.
struct OpenSlurKey {
    std::uint16_t voice;
    std::uint8_t staff;
    std::uint8_t number;
    friend bool operator==(const OpenSlurKey&, const OpenSlurKey&) = default;
};
struct OpenSlurKeyHash {
    std::size_t operator()(const OpenSlurKey& k) const noexcept {
        // Each field has its own bits, so different keys get different hashes where size_t has at
        // least 32 bits. Voice 1, staff 2, number 3 gives 65536 + 512 + 3 = 66051.
        return (static_cast<std::size_t>(k.voice) << 16) | (static_cast<std::size_t>(k.staff) << 8) | k.number;
    }
};

// Walks the slots in order with one table of open slurs, so a slur may start in one measure and
// stop in a later one. Starts still open at the end yield no link.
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
            // Marks on a note that was not placed are passed over, so neither its starts nor its
            // stops count.
            const auto placed = index.find({p, note->id});
            if (!placed) continue;
            for (const score_core::SlurMark& mark : marks->second) {
                const OpenSlurKey key{note->voice, staff_of_event(note->staff), mark.number};
                if (mark.kind == score_core::slur_start) {
                    // A second start with the same key replaces the first. A note that ends one
                    // slur and begins another of the same number therefore needs its stop listed
                    // before its start.
                    open[key] = *placed;
                } else if (const auto start = open.find(key); start != open.end()) {
                    // The entry is erased once linked, so a further stop with this key finds
                    // nothing and adds no link.
                    links.push_back({start->second, *placed});
                    open.erase(start);
                }
            }
        }
    }
    return links;
}

}  // namespace

// Rebuilds slot_spacing but appends notes, beams, tuplets, rests and ties to what the layout
// already holds. Links wait until all systems are placed, because their two notes may be in
// different systems.
void place_prepared_systems(StaffLayout& layout, const EngravingPrep& prep, std::span<const StaffSystem> systems,
                            float sp) {
    // A NaN or infinite size falls back to 8.5, and a finite one is raised to at least 1.
    sp = std::isfinite(sp) ? std::max(sp, 1.0f) : 8.5f;
    const float k = sp / 8.5f;
    const EngravingInput& input = prep.input;
    layout.slot_spacing.assign(input.slots.size(), SlotSpacing{});
    std::size_t events = 0;
    // Counts rests as well as notes, so it is an upper bound that spares the notes vector from
    // growing measure by measure.
    for (const SlotPrep& s : prep.slots) events += s.measure != nullptr ? s.measure->events.size() : 0;
    layout.notes.reserve(layout.notes.size() + events);
    const std::vector<EndingSpan> endings = ending_spans(input);
    PlacementScratch scratch;
    for (std::size_t n = 0; n < systems.size(); ++n) {
        const StaffSystem& system = systems[n];
        // The frames are refilled for each system, and the span below views that scratch storage,
        // so it holds only for this pass of the loop.
        staff_frames_into(scratch.frames, system, sp, input.staff_count);
        const std::span<const StaffFrame> frames = scratch.frames;
        const std::vector<float> headers = place_system_marks(layout, input, system, n, frames, sp, endings);
        for (std::size_t i = 0; i < system.measures.size(); ++i) {
            const SystemMeasure& box = system.measures[i];
            const float header = i < headers.size() ? headers[i] : 10.0f * k;
            // A box whose slot has no measure still gets placeholder spacing, but no notes or
            // rests.
            const SlotPrep* s = box.slot < prep.slots.size() ? &prep.slots[box.slot] : nullptr;
            if (s == nullptr || s->measure == nullptr) {
                if (box.slot < layout.slot_spacing.size()) layout.slot_spacing[box.slot] = placeholder_spacing(box.x0, box.x1);
                continue;
            }
            const score_core::ScoreMeasure& m = *s->measure;
            const float length = slot_length_divisions(m, input.slots[box.slot], input.ticks_per_quarter);
            SlotSpacing& spacing = layout.slot_spacing[box.slot];
            // Must come before the placing calls: notes, tuplets and rests all read their x from
            // this spacing.
            justify_units_into(spacing, s->spacing_units, sp, box.x0, box.x1, header, length);
            // Taken before the notes are appended, so that the span below covers this measure's
            // notes alone.
            const std::size_t first_note = layout.notes.size();
            place_notes_into(layout.notes, scratch, m, box, system, n, frames, spacing, s->decisions, s->voicing,
                             s->note_flags);
            const std::span<PlacedNote> notes = std::span<PlacedNote>(layout.notes).subspan(first_note);
            // Beams come before tuplets and rests because they move stem ends, may turn stems and
            // mark notes as beamed. Brackets are then stacked beyond the final stems, and rests
            // avoid the final stems and flags.
            place_beams_into(layout.beams, scratch, m, box, notes, frames);
            for (TupletBracket& t : place_tuplets(m, box, notes, frames, spacing, sp, s->groups)) {
                layout.tuplets.push_back(std::move(t));
            }
            place_rests_into(layout.rests, scratch, m, box, frames, spacing, notes);
        }
    }
    if (input.part == nullptr) return;
    const auto ties = score_core::collect_tie_links(*input.part, input.slots);
    bool slurred = false;
    for (std::size_t p = 0; p < input.slots.size() && !slurred; ++p) {
        const score_core::ScoreMeasure* m = input.measure_of(p);
        slurred = m != nullptr && !m->event_slurs.empty();
    }
    if (ties.empty() && !slurred) return;  // nothing links two notes: no index to sort
    // Links store positions in layout.notes, so the index is built once the last note has been
    // appended.
    const NoteIndex index(layout.notes);
    for (const score_core::TieLink& tie : ties) {
        const auto from = index.find({tie.from_slot, tie.from_event});
        const auto to = index.find({tie.to_slot, tie.to_event});
        // A tie with one end not placed is dropped whole.
        if (from && to) layout.ties.push_back({*from, *to});
    }
    layout.slurs = link_slurs(input, index);
}

void place_system(StaffLayout& layout, const EngravingInput& input, std::span<const StaffSystem> systems, float sp) {
    place_prepared_systems(layout, prepare_engraving(input), systems, sp);
}

}  // namespace tessix_notation_kit

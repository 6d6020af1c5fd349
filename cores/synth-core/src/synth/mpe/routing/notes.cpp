// The MPE receiver's note table: which identified note plays on which
// channel and key, and the skip counters that keep note-offs matched with
// their own notes.
#include <limits>

#include "synth_core/mpe.hpp"

namespace synth_core {

namespace {

// The test subtracts from the maximum because a + b itself could already have wrapped. A sum past
// the top stays at the top, which take_note_off reads as a counter that no longer runs down.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A zone of 2 marks a free slot. The new note parks the key's skip count in its entry and sets the
// live one to 0, so the next note-off reaches this note instead of paying an older debt. A full
// table returns false with the counter untouched.
bool MpeNoteTable::insert(MpeNoteEntry entry) {
    for (MpeNoteEntry& slot : entries_) {
        if (slot.zone == 2) {
            std::uint64_t& counter = skip(entry.channel, entry.key);
            entry.saved_skip = counter;
            counter = 0;
            slot = entry;
            return true;
        }
    }
    return false;
}

MpeNoteTable::NoteOff MpeNoteTable::take_note_off(std::uint8_t channel, std::uint8_t key) {
    std::uint64_t& counter = skip(channel, key);
    // A saturated counter has lost the exact number of note-offs owed, so it goes on swallowing
    // without being decremented.
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
        return {NoteOff::Swallowed};
    }
    if (counter > 0) {
        --counter;
        return {NoteOff::Swallowed};
    }
    MpeNoteEntry* newest = nullptr;
    for (MpeNoteEntry& entry : entries_) {
        if (entry.zone != 2 && entry.channel == channel && entry.key == key &&
            (newest == nullptr || entry.note_id >= newest->note_id)) {
            newest = &entry;
        }
    }
    if (newest == nullptr) {
        return {NoteOff::NotFound};
    }
    const NoteOff found{NoteOff::Found, newest->note_id, newest->row};
    // The debt parked by insert becomes live again once the note above it has gone.
    counter = newest->saved_skip;
    *newest = MpeNoteEntry{};
    return found;
}

void MpeNoteTable::prune_finished(MpeContext& context) {
    for (MpeNoteEntry& entry : entries_) {
        if (entry.zone == 2 ||
            (entry.row < context.track_count() && context.identified_note_active(entry.row, entry.note_id))) {
            continue;
        }
        // A finished note still has a note-off to come, plus those it had parked. With notes 5, 8
        // and 9 on one key, ending 5 adds 1 to the saved_skip of 8, the next newer note: note-offs
        // then find 9 and 8, and the third is swallowed. With no newer note the debt goes to the
        // live counter.
        const std::uint64_t debt = saturating_sum(entry.saved_skip, 1);
        MpeNoteEntry* heir = nullptr;
        for (MpeNoteEntry& other : entries_) {
            if (other.zone != 2 && &other != &entry && other.channel == entry.channel && other.key == entry.key &&
                other.note_id > entry.note_id && (heir == nullptr || other.note_id < heir->note_id)) {
                heir = &other;
            }
        }
        if (heir != nullptr) {
            heir->saved_skip = saturating_sum(heir->saved_skip, debt);
        } else {
            std::uint64_t& counter = skip(entry.channel, entry.key);
            counter = saturating_sum(counter, debt);
        }
        entry = MpeNoteEntry{};
    }
}

void MpeNoteTable::update_channel(std::uint8_t channel, const NoteExpression& expression, MpeContext& context) {
    for (const MpeNoteEntry& entry : entries_) {
        if (entry.zone != 2 && entry.channel == channel) {
            TrackMessage update;
            update.kind = 2;
            update.note_id = entry.note_id;
            update.values = expression;
            (void)context.send(entry.row, update);
        }
    }
}

void MpeNoteTable::release_channel(std::uint8_t channel, MpeContext& context) {
    for (MpeNoteEntry& entry : entries_) {
        if (entry.zone != 2 && entry.channel == channel) {
            (void)context.send(entry.row, TrackMessage::identified_release(entry.note_id));
            entry = MpeNoteEntry{};
        }
    }
    // The channel starts afresh: with no entries and no debt left, a late note-off here gives
    // NotFound.
    for (std::uint8_t key = 0; key < 128; ++key) {
        skip(channel, key) = 0;
    }
}

void MpeNoteTable::release_zone(std::uint8_t zone, MpeContext& context) {
    for (MpeNoteEntry& entry : entries_) {
        if (entry.zone == zone) {
            (void)context.send(entry.row, TrackMessage::identified_release(entry.note_id));
            entry = MpeNoteEntry{};
        }
    }
}

// Unlike release_zone, this drops the entries without sending their tracks a release.
void MpeNoteTable::forget_zone(std::uint8_t zone) {
    for (MpeNoteEntry& entry : entries_) {
        if (entry.zone == zone) {
            entry = MpeNoteEntry{};
        }
    }
}

void MpeNoteTable::clear() {
    entries_.fill(MpeNoteEntry{});
    std::fill(skips_.begin(), skips_.end(), 0);
}

std::uint16_t MpeNoteTable::occupied() const {
    std::uint16_t count = 0;
    for (const MpeNoteEntry& entry : entries_) {
        count += entry.zone != 2 ? 1 : 0;
    }
    return count;
}

}  // namespace synth_core

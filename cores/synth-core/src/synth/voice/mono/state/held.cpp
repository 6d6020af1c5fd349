// The mono voice's held-note table and its settings check.
#include "pcm_core/precondition.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/mono_voice.hpp"

namespace synth_core {

bool MonoSettings::valid() const { return glide_values_valid(glide_law, glide_rise, glide_fall); }

// Replaces the settings as a group: one bad glide value also resets the legato, glide application
// and note priority choices. Fields not assigned here keep the caller's values.
MonoSettings checked_mono_settings(const MonoSettings& settings) {
    if (settings.valid()) {
        return settings;
    }
    MonoSettings fallback = settings;
    fallback.glide_law = 0;
    fallback.legato = 1;
    fallback.legato_velocity = 0;
    fallback.glide_application = 1;
    fallback.note_priority = 0;
    return fallback;
}

// The pointer leads into the table and names another entry once remove has moved the later ones
// down.
HeldNote* HeldNotes::find(const NoteIdentity& identity) {
    for (std::size_t i = 0; i < count_; ++i) {
        pcm_core::require(entries_[i].expression_tag != 2, "occupied");
        if (entries_[i].identity.matches(identity)) {
            return &entries_[i];
        }
    }
    return nullptr;
}

// Moves the later entries down instead of swapping in the last, because the table's order is the
// order of pressing, which select relies on. The index must be below count_.
void HeldNotes::remove(std::size_t i) {
    for (std::size_t k = i; k + 1 < count_; ++k) {
        entries_[k] = entries_[k + 1];
    }
    entries_[--count_] = HeldNote{};
}

bool HeldNotes::press(const HeldNote& head) {
    // The old entry goes first, so a repeated note becomes the newest one and does not need a
    // further slot in a full table.
    if (HeldNote* same = find(head.identity)) {
        remove(static_cast<std::size_t>(same - entries_.data()));
    }
    if (count_ == capacity) {
        return false;
    }
    if (head.identity.kind == NoteIdentity::Identified) {
        std::size_t identified = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            identified += entries_[i].identity.kind == NoteIdentity::Identified ? 1 : 0;
        }
        if (identified >= identified_capacity) {
            return false;
        }
    }
    HeldNote& entry = entries_[count_++];
    entry = head;
    entry.key_held = 1;
    entry.hold = 0;
    return true;
}

// Returns whether the note was in the table, not whether it was removed. A second release of the
// same note changes nothing, so the first hold and group stand.
bool HeldNotes::release(const NoteIdentity& identity, bool sustain, std::uint8_t hold, std::uint8_t group) {
    HeldNote* entry = find(identity);
    if (entry == nullptr) {
        return false;
    }
    if (entry->key_held == 1) {
        entry->key_held = 0;
        entry->hold = hold;
        entry->hold_group = group;
        if (!sustain && hold == 0) {
            remove(static_cast<std::size_t>(entry - entries_.data()));
        }
    }
    return true;
}

const HeldNote* HeldNotes::select(std::uint8_t priority) const {
    bool any_held = false;
    for (std::size_t i = 0; i < count_; ++i) {
        // Keys still down take precedence; notes that only sustain or hold keeps are considered
        // when no key is down.
        any_held = any_held || entries_[i].key_held == 1;
    }
    const HeldNote* pick = nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
        const HeldNote& entry = entries_[i];
        if (any_held && entry.key_held != 1) {
            continue;
        }
        // Ties go to the later press. For keys 60, 64, 60 in that order, priority 1 picks 64,
        // priority 2 the second 60, and any other value the newest entry.
        const bool take = pick == nullptr || (priority == 1   ? entry.key >= pick->key
                                              : priority == 2 ? entry.key <= pick->key
                                                              : true);
        if (take) {
            pick = &entry;
        }
    }
    return pick;
}

void HeldNotes::drop_released() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].key_held == 0 && entries_[i].hold != 1) {
            continue;
        }
        // Packs the survivors in place and in order; kept never passes i, so no unread entry is
        // overwritten.
        entries_[kept++] = entries_[i];
    }
    for (std::size_t i = kept; i < count_; ++i) {
        entries_[i] = HeldNote{};
    }
    count_ = kept;
}

void HeldNotes::release_hold_group(std::uint8_t group, bool sustain) {
    std::size_t i = 0;
    while (i < count_) {
        HeldNote& entry = entries_[i];
        if (entry.hold != 0 && entry.hold_group == group) {
            entry.hold = 0;
            if (!sustain && entry.key_held != 1) {
                remove(i);
                // The next entry has moved into slot i, so i must not advance or that entry would
                // be skipped.
                continue;
            }
        }
        ++i;
    }
}

void HeldNotes::clear() {
    entries_.fill(HeldNote{});
    count_ = 0;
}

}  // namespace synth_core

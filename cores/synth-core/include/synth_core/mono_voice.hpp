// The mono voice: one modular voice played from a table of held notes.
// Every held note (plain keys and identified notes) is kept in the order of
// its latest press; the note priority picks the one that sounds, and the
// voice moves from note to note with or without legato and glide as the
// settings say. Nothing allocates; one owner, one thread.
//
// The voice type provides sounding(), gate_on(), cut_off(), release(),
// lifecycle_event(entry, flags), set_glide_law(settings),
// set_note_control_values(values), set_note_expression_targets(values) and
// set_note_control_targets(values).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "synth_core/voice_pool.hpp"

namespace synth_core {

struct MonoSettings {
    std::uint32_t glide_law = 0;  // 0 off, 1 linear rate, 2 exponential time constant
    float glide_rise = 24.0f;     // st/s for law 1, ms for law 2
    float glide_fall = 36.0f;
    std::uint8_t legato = 1;             // 0 off, 1 on
    std::uint8_t legato_velocity = 0;    // 0 keep first note, 1 follow each note
    std::uint8_t glide_application = 1;  // 0 every note, 1 overlapping notes only
    std::uint8_t note_priority = 0;      // 0 last played, 1 highest key, 2 lowest key

    // The glide law's rule for the rise and fall values; the option bytes
    // are not looked at.
    bool valid() const;
};

struct NoteIdentity {
    enum Kind : std::uint8_t { Plain = 0, Identified = 1, None = 2 };
    std::uint8_t kind = None;
    std::uint8_t key = 0;
    std::uint64_t note_id = 0;

    static NoteIdentity plain(std::uint8_t key) { return {Plain, key, 0}; }
    static NoteIdentity identified(std::uint64_t id) { return {Identified, 0, id}; }
    bool matches(const NoteIdentity& other) const {
        return kind == other.kind && (kind == Plain ? key == other.key : kind != Identified || note_id == other.note_id);
    }
};

struct HeldNote {
    std::uint32_t expression_tag = 2;  // 0 plain key, 1 with expression, 2 empty entry
    NoteExpression expression{};
    float cents = 0.0f;
    float velocity = 0.0f;
    std::uint8_t key = 0;
    NoteIdentity identity{};
    NoteExpression controls{};
    std::uint8_t key_held = 0;
    std::uint8_t hold = 0;
    std::uint8_t hold_group = 0;
};

// Flags of a lifecycle event.
inline constexpr std::uint32_t lifecycle_legato = 1;
inline constexpr std::uint32_t lifecycle_overlapping = 1 << 8;
inline constexpr std::uint32_t lifecycle_keep_velocity = 1 << 16;

class HeldNotes {
public:
    static constexpr std::size_t capacity = 192;
    static constexpr std::size_t identified_capacity = 64;

    std::size_t count() const { return count_; }
    const HeldNote& operator[](std::size_t i) const { return entries_[i]; }
    HeldNote* find(const NoteIdentity& identity);

    // The head's identity, expression tag, expression, cents, velocity, key
    // and controls entered at the end (an entry of the same identity moves
    // there); false when the table or its identified part is full.
    bool press(const HeldNote& head);
    bool release(const NoteIdentity& identity, bool sustain, std::uint8_t hold, std::uint8_t group);
    // Held entries first, else all; ties go to the later press.
    const HeldNote* select(std::uint8_t priority) const;
    void drop_released();
    void release_hold_group(std::uint8_t group, bool sustain);
    void clear();

private:
    void remove(std::size_t i);

    std::array<HeldNote, capacity> entries_{};
    std::size_t count_ = 0;
};

// Settings that fail the check replaced by the defaults (law off).
MonoSettings checked_mono_settings(const MonoSettings& settings);

template <class Voice>
class MonoVoice {
public:
    MonoVoice(Voice voice, const MonoSettings& settings)
        : voice_(std::move(voice)), settings_(checked_mono_settings(settings)) {
        voice_.set_glide_law(settings_);
    }

    Voice& voice() { return voice_; }
    const Voice& voice() const { return voice_; }
    const MonoSettings& settings() const { return settings_; }
    const NoteIdentity& current() const { return current_; }
    const HeldNotes& held() const { return held_; }
    std::uint8_t sounding_key() const { return sounding_key_; }
    bool sustain() const { return sustain_; }

    bool apply_settings(const MonoSettings& settings) {
        if (!settings.valid()) {
            return false;
        }
        const bool overlap = overlapping();
        settings_ = settings;
        voice_.set_glide_law(settings_);
        follow_held_notes(std::nullopt, overlap);
        return true;
    }

    void note_on(std::uint8_t key, float cents, float velocity) {
        key = std::min<std::uint8_t>(key, 127);
        if (velocity_byte(velocity) == 0) {
            (void)note_off(NoteIdentity::plain(key), 0, 0);
            return;
        }
        const bool overlap = overlapping();
        HeldNote head;
        head.expression_tag = 0;
        head.cents = cents;
        head.velocity = velocity;
        head.key = key;
        head.identity = NoteIdentity::plain(key);
        if (!held_.press(head)) {
            return;
        }
        follow_held_notes(head.identity, overlap);
    }

    bool note_on_identified(const IdentifiedNote& note, const NoteExpression& controls) {
        const NoteIdentity identity = NoteIdentity::identified(note.note_id);
        if (velocity_byte(note.velocity) == 0) {
            return note_off(identity, 0, 0);
        }
        if (held_.find(identity) != nullptr || (current_.matches(identity) && voice_.sounding())) {
            return false;
        }
        HeldNote head;
        head.expression_tag = 1;
        head.expression = sanitize_note_expression(note.expression);
        head.controls = sanitize_note_expression(controls);
        head.cents = note.cents;
        head.velocity = note.velocity;
        head.key = std::min<std::uint8_t>(note.key, 127);
        head.identity = identity;
        const bool overlap = overlapping();
        if (!held_.press(head)) {
            return false;
        }
        follow_held_notes(identity, overlap);
        return true;
    }

    bool note_off(const NoteIdentity& identity, std::uint8_t hold, std::uint8_t group) {
        const bool overlap = overlapping();
        if (held_.release(identity, sustain_, hold, group)) {
            follow_held_notes(std::nullopt, overlap);
            return true;
        }
        return current_.matches(identity) && voice_.sounding();
    }

    void set_sustain(bool on) {
        if (on == sustain_) {
            return;
        }
        sustain_ = on;
        if (on) {
            return;
        }
        const bool overlap = overlapping();
        held_.drop_released();
        follow_held_notes(std::nullopt, overlap);
    }

    void release_hold_group(std::uint8_t group) {
        const bool overlap = overlapping();
        held_.release_hold_group(group, sustain_);
        follow_held_notes(std::nullopt, overlap);
    }

    bool set_note_expression(std::uint64_t note_id, const NoteExpression& values) {
        return update_note(note_id, values, false);
    }
    bool set_note_controls(std::uint64_t note_id, const NoteExpression& values) {
        return update_note(note_id, values, true);
    }

    void clear() {
        held_.clear();
        current_ = NoteIdentity{};
        sustain_ = false;
    }

    // A checkpoint twin's copy: the voice through its own checkpoint copy
    // (true on a mismatch, nothing else copied), then the held notes, the
    // current note, the mode, the pedal and the sounding key.
    bool copy_checkpoint_from(const MonoVoice& source) {
        if (voice_.copy_checkpoint_state(source.voice_)) {
            return true;
        }
        settings_ = source.settings_;
        current_ = source.current_;
        held_ = source.held_;
        sustain_ = source.sustain_;
        sounding_key_ = source.sounding_key_;
        return false;
    }

private:
    bool voice_playing() const { return voice_.sounding() && voice_.gate_on() && !voice_.cut_off(); }

    bool overlapping() {
        return voice_playing() && current_.kind != NoteIdentity::None && held_.find(current_) != nullptr;
    }

    void follow_held_notes(std::optional<NoteIdentity> changed, bool overlap) {
        const HeldNote* chosen = held_.select(settings_.note_priority);
        if (chosen == nullptr) {
            if (voice_playing()) {
                voice_.release();
            }
            return;
        }
        if (chosen->identity.matches(current_) && (!changed || !changed->matches(chosen->identity))) {
            return;
        }
        std::uint32_t flags = 0;
        if (settings_.legato == 1 && overlap) {
            flags |= lifecycle_legato;
        }
        if (overlap) {
            flags |= lifecycle_overlapping;
        }
        if ((flags & lifecycle_legato) != 0 && settings_.legato_velocity == 0) {
            flags |= lifecycle_keep_velocity;
        }
        voice_.lifecycle_event(*chosen, flags);
        voice_.set_note_control_values(chosen->controls);
        current_ = chosen->identity;
        sounding_key_ = chosen->key;
    }

    bool update_note(std::uint64_t note_id, const NoteExpression& values, bool controls) {
        const NoteIdentity identity = NoteIdentity::identified(note_id);
        HeldNote* entry = held_.find(identity);
        const bool is_current = current_.matches(identity);
        if (entry == nullptr && !(is_current && voice_.sounding())) {
            return false;
        }
        const NoteExpression clean = sanitize_note_expression(values);
        if (entry != nullptr) {
            if (controls) {
                entry->controls = clean;
            } else {
                entry->expression_tag = 1;
                entry->expression = clean;
            }
        }
        if (is_current) {
            controls ? voice_.set_note_control_targets(clean) : voice_.set_note_expression_targets(clean);
        }
        return true;
    }

    Voice voice_;
    MonoSettings settings_;
    NoteIdentity current_{};
    HeldNotes held_;
    bool sustain_ = false;
    std::uint8_t sounding_key_ = 0;
};

}  // namespace synth_core

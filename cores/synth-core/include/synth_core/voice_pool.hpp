// VoicePool: the polyphonic note allocator, one algorithm over the voice
// type of a model. Beside the voices it keeps, per voice, the key that last
// started it, its note id (absent for key notes), a start serial that
// orders voices by age, and a hold record. Voice choice prefers the voice
// already playing the key, then the free voice started longest ago, then
// the releasing voice started longest ago, then the oldest voice; ties go
// to the lower index.
//
// A voice type provides sounding(), releasing(), releasable(),
// start(key, cents, velocity) and release(). The identified-note,
// checkpoint, mapping and broadcast operations serve modular voices and
// ask more of them (named at each); the built-in models never call those.
// Nothing allocates after construction; one owner, one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pcm_core/precondition.hpp"

namespace synth_core {

// Pitch offset in semitones, pressure, modulation, timbre.
using NoteExpression = std::array<float, 4>;

// Every lane finite (else 0), the pitch offset within -120..120 and the
// other lanes within 0..1.
inline NoteExpression sanitize_note_expression(const NoteExpression& values) {
    NoteExpression out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const float v = std::isfinite(values[i]) ? values[i] : 0.0f;
        out[i] = i == 0 ? std::clamp(v, -120.0f, 120.0f) : std::clamp(v, 0.0f, 1.0f);
    }
    return out;
}

// clamp(v, 0, 1) x 127 rounded half away from zero (non-finite v counts
// as 0); 0 means a release.
std::uint8_t velocity_byte(float velocity);

struct IdentifiedNote {
    NoteExpression expression{};
    std::uint64_t note_id = 0;
    float cents = 0.0f;
    float velocity = 0.0f;
    std::uint8_t key = 0;
};

// What find_voice looks for: the newest sounding voice, a voice index or a note id.
struct VoiceSelector {
    enum class Tag : std::uint8_t { Newest = 0, Index = 1, NoteId = 2 };
    Tag tag = Tag::Newest;
    std::uint8_t index = 0;
    std::uint64_t note_id = 0;
};

template <class Voice>
struct VoiceView {
    std::optional<std::uint64_t> note_id;
    bool releasing = false;
    std::uint8_t index = 0;
    std::uint8_t key = 0;
    Voice* voice = nullptr;
};

struct VoiceHold {
    std::uint8_t key_held = 0;
    std::uint8_t hold = 0;
    std::uint8_t hold_group = 0;
};

template <class Voice>
class VoicePool {
public:
    VoicePool(std::vector<Voice> voices, bool same_key_reuse)
        : voices_(std::move(voices)),
          keys_(voices_.size(), 0),
          note_ids_(voices_.size()),
          serials_(voices_.size(), 0),
          holds_(voices_.size()),
          same_key_reuse_(same_key_reuse) {}

    std::size_t size() const { return voices_.size(); }
    std::vector<Voice>& voices() { return voices_; }
    const std::vector<Voice>& voices() const { return voices_; }
    std::uint8_t key(std::size_t i) const { return keys_[i]; }
    std::uint64_t serial(std::size_t i) const { return serials_[i]; }
    const VoiceHold& hold(std::size_t i) const { return holds_[i]; }
    bool sustain() const { return sustain_; }

    std::optional<std::size_t> select_voice(std::uint8_t key, bool allow_same_key) const {
        std::optional<std::size_t> same_key, free, releasing, oldest;
        const auto older = [this](std::optional<std::size_t> candidate, std::size_t i) {
            return !candidate || serials_[i] < serials_[*candidate];
        };
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            const Voice& voice = voices_[i];
            if (!voice.sounding()) {
                if (older(free, i)) {
                    free = i;
                }
                continue;
            }
            if (allow_same_key && same_key_reuse_ && !note_ids_[i] && keys_[i] == key &&
                (!same_key || serials_[i] > serials_[*same_key])) {
                same_key = i;
            }
            if (voice.releasing() && older(releasing, i)) {
                releasing = i;
            }
            if (older(oldest, i)) {
                oldest = i;
            }
        }
        if (same_key) return same_key;
        if (free) return free;
        if (releasing) return releasing;
        return oldest;
    }

    void note_on(std::uint8_t key, float cents, float velocity) {
        const auto chosen = select_voice(key, true);
        if (!chosen) {
            return;
        }
        const std::size_t i = *chosen;
        serials_[i] = ++serial_counter_;
        keys_[i] = key;
        note_ids_[i].reset();
        holds_[i].key_held = 1;
        holds_[i].hold = 0;
        voices_[i].start(key, cents, velocity);
    }

    // Releases the newest held voice of the key.
    void note_off(std::uint8_t key) {
        std::optional<std::size_t> newest;
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (!note_ids_[i] && keys_[i] == key && voices_[i].releasable() && holds_[i].key_held == 1 &&
                (!newest || serials_[i] > serials_[*newest])) {
                newest = i;
            }
        }
        if (!newest) {
            return;
        }
        holds_[*newest].key_held = 0;
        holds_[*newest].hold = 0;
        if (!sustain_) {
            voices_[*newest].release();
        }
    }

    // Every releasable voice of the key, not only the newest.
    void release_key(std::uint8_t key) {
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (note_ids_[i] || keys_[i] != key || !voices_[i].releasable()) {
                continue;
            }
            if (sustain_) {
                if (holds_[i].key_held == 1) {
                    holds_[i].key_held = 0;
                    holds_[i].hold = 0;
                }
            } else if (holds_[i].key_held != 0) {
                holds_[i].key_held = 0;
                holds_[i].hold = 0;
                voices_[i].release();
            }
        }
    }

    void release_all() {
        sustain_ = false;
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            holds_[i] = VoiceHold{};
            if (voices_[i].releasable()) {
                voices_[i].release();
            }
        }
    }

    // Sustain and every hold record cleared; the voices are not released
    // (all sound off fades them instead).
    void clear_holds() {
        sustain_ = false;
        for (VoiceHold& hold : holds_) {
            hold = VoiceHold{};
        }
    }

    void set_sustain(bool on) {
        if (on == sustain_) {
            return;
        }
        sustain_ = on;
        if (on) {
            return;
        }
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (holds_[i].key_held == 0 && holds_[i].hold == 0 && voices_[i].releasable()) {
                voices_[i].release();
            }
        }
    }

    // A voice without a note id holds the key and sounds.
    bool key_is_active(std::uint8_t key) const {
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (!note_ids_[i] && keys_[i] == key && voices_[i].sounding()) {
                return true;
            }
        }
        return false;
    }

    // Identified start: refused (false, 0) when a sounding voice holds the
    // id. Asks the voice for start_identified(key, expression, cents, velocity).
    std::pair<bool, std::size_t> start_identified_voice(const IdentifiedNote& note) {
        if (sounding_with_id(note.note_id)) {
            return {false, 0};
        }
        const auto chosen = select_voice(note.key, false);
        if (!chosen) {
            return {false, 0};
        }
        const std::size_t i = *chosen;
        serials_[i] = ++serial_counter_;
        keys_[i] = std::min<std::uint8_t>(note.key, 127);
        note_ids_[i] = note.note_id;
        holds_[i].key_held = 1;
        holds_[i].hold = 0;
        voices_[i].start_identified(note.key, sanitize_note_expression(note.expression), note.cents, note.velocity);
        return {true, i};
    }

    // A start with note controls; velocity byte 0 releases the id instead.
    // Asks the voice for set_note_control_values(values).
    bool note_on_identified(const IdentifiedNote& note, const NoteExpression& controls) {
        if (velocity_byte(note.velocity) == 0) {
            return note_off_identified(note.note_id, 0, 0);
        }
        const auto [started, i] = start_identified_voice(note);
        if (!started) {
            return false;
        }
        if (voices_[i].sounding()) {
            voices_[i].set_note_control_values(sanitize_note_expression(controls));
        }
        return true;
    }

    // Release of the id's voice, under a hold group when hold is 1; true
    // when a sounding voice holds the id.
    bool note_off_identified(std::uint64_t note_id, std::uint8_t hold, std::uint8_t group) {
        const auto found = first_sounding_with_id(note_id);
        if (!found) {
            return false;
        }
        const std::size_t i = *found;
        if (voices_[i].releasing() || holds_[i].key_held == 0) {
            return true;
        }
        holds_[i].key_held = 0;
        holds_[i].hold = hold;
        holds_[i].hold_group = group;
        if (hold == 0 && !sustain_) {
            voices_[i].release();
        }
        return true;
    }

    void release_hold_group(std::uint8_t group) {
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (holds_[i].hold != 1 || holds_[i].hold_group != group) {
                continue;
            }
            holds_[i].hold = 0;
            if (!sustain_ && holds_[i].key_held == 0 && voices_[i].releasable()) {
                voices_[i].release();
            }
        }
    }

    // Targets of the id's note-expression (or note-control) lanes; asks the
    // voice for set_note_expression_targets / set_note_control_targets.
    bool set_note_expression(std::uint64_t note_id, const NoteExpression& values) {
        const auto found = first_sounding_with_id(note_id);
        if (found) {
            voices_[*found].set_note_expression_targets(sanitize_note_expression(values));
        }
        return found.has_value();
    }
    bool set_note_controls(std::uint64_t note_id, const NoteExpression& values) {
        const auto found = first_sounding_with_id(note_id);
        if (found) {
            voices_[*found].set_note_control_targets(sanitize_note_expression(values));
        }
        return found.has_value();
    }

    std::optional<std::uint64_t> note_id(std::size_t i) const { return note_ids_[i]; }

    std::optional<VoiceView<Voice>> find_voice(const VoiceSelector& selector) {
        std::optional<std::size_t> found;
        switch (selector.tag) {
            case VoiceSelector::Tag::Newest:
                for (std::size_t i = 0; i < voices_.size(); ++i) {
                    if (voices_[i].sounding() && (!found || serials_[i] >= serials_[*found])) {
                        found = i;
                    }
                }
                break;
            case VoiceSelector::Tag::Index:
                if (selector.index < voices_.size()) {
                    found = selector.index;
                }
                break;
            case VoiceSelector::Tag::NoteId: found = first_sounding_with_id(selector.note_id); break;
        }
        if (!found || !voices_[*found].sounding()) {
            return std::nullopt;
        }
        const std::size_t i = *found;
        return VoiceView<Voice>{note_ids_[i], voices_[i].releasing(), static_cast<std::uint8_t>(i), keys_[i],
                                &voices_[i]};
    }

    // Checkpoint twins. Asks the voice for copy_checkpoint_state(source)
    // (true on failure), bound_like(other) and, for idle voices of a full
    // copy, copy_idle_state(source).
    void copy_from_twin(const VoicePool& twin) {
        pcm_core::require(twin.voices_.size() == voices_.size(), "checkpoint bookkeeping must match the voice count");
        pcm_core::require(bookkeeping_fits() && twin.bookkeeping_fits(),
                          "checkpoint bookkeeping must match the voice count");
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            pcm_core::require(!voices_[i].copy_checkpoint_state(twin.voices_[i]),
                              "all voices admitted before copying any state");
        }
        keys_ = twin.keys_;
        note_ids_ = twin.note_ids_;
        serials_ = twin.serials_;
        serial_counter_ = twin.serial_counter_;
        same_key_reuse_ = twin.same_key_reuse_;
        holds_ = twin.holds_;
        sustain_ = twin.sustain_;
    }
    bool checkpoint_matches(const VoicePool& twin) const {
        if (twin.voices_.size() != voices_.size() || !bookkeeping_fits() || !twin.bookkeeping_fits()) {
            return false;
        }
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (!voices_[i].bound_like(twin.voices_[i])) {
                return false;
            }
        }
        return true;
    }
    // The pool's voices into a frame of twins; activity bit i set for a sounding voice i.
    void copy_checkpoint_voices(std::span<Voice> frame, std::uint64_t& activity, bool full) const {
        pcm_core::require(frame.size() == voices_.size(), "cold frame voice counts");
        pcm_core::require(voices_.size() <= 64, "cold frame voice counts");
        activity = 0;
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (voices_[i].sounding()) {
                activity |= std::uint64_t{1} << i;
                pcm_core::require(!frame[i].copy_checkpoint_state(voices_[i]),
                                  "private frame twins retain exact resources");
            } else if (full) {
                frame[i].copy_idle_state(voices_[i]);
            }
        }
    }
    // The frame's voices back, driven by the stored activity flags.
    void copy_checkpoint_frame(std::span<const Voice> frame, std::uint64_t activity, bool full) {
        pcm_core::require(frame.size() == voices_.size(), "cold frame voice counts");
        pcm_core::require(voices_.size() <= 64, "cold frame voice counts");
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if ((activity >> i & 1) != 0) {
                pcm_core::require(!voices_[i].copy_checkpoint_state(frame[i]),
                                  "private frame twins retain exact resources");
            } else if (full) {
                voices_[i].copy_idle_state(frame[i]);
            }
        }
    }
    // Every voice fits the plan's record for it (voice.fits_mapping(plan, i)).
    template <class Plan>
    bool mapping_matches(const Plan& plan) const {
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (!voices_[i].fits_mapping(plan, i)) {
                return false;
            }
        }
        return true;
    }
    // Performance controls to every voice (store_performance_controls).
    void broadcast_controls(const std::array<float, 4>& values) {
        for (Voice& voice : voices_) {
            voice.store_performance_controls(values);
        }
    }
    // New envelope settings to every voice (update_envelope).
    template <class Settings>
    void update_envelopes(const Settings& settings) {
        for (Voice& voice : voices_) {
            voice.update_envelope(settings);
        }
    }

    // Bookkeeping back to its initial state; the voices are the model's.
    void clear() {
        serial_counter_ = 0;
        sustain_ = false;
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            keys_[i] = 0;
            note_ids_[i].reset();
            serials_[i] = 0;
            holds_[i] = VoiceHold{};
        }
    }

private:
    bool sounding_with_id(std::uint64_t id) const {
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (note_ids_[i] == id && voices_[i].sounding()) {
                return true;
            }
        }
        return false;
    }
    std::optional<std::size_t> first_sounding_with_id(std::uint64_t id) const {
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            if (note_ids_[i] == id && voices_[i].sounding()) {
                return i;
            }
        }
        return std::nullopt;
    }
    bool bookkeeping_fits() const {
        const std::size_t n = voices_.size();
        return keys_.size() == n && note_ids_.size() == n && serials_.size() == n && holds_.size() == n;
    }

    std::vector<Voice> voices_;
    std::vector<std::uint8_t> keys_;
    std::vector<std::optional<std::uint64_t>> note_ids_;
    std::vector<std::uint64_t> serials_;
    std::vector<VoiceHold> holds_;
    std::uint64_t serial_counter_ = 0;
    bool same_key_reuse_ = true;
    bool sustain_ = false;
};

}  // namespace synth_core

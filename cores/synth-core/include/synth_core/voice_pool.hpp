// VoicePool: the polyphonic note allocator, one algorithm over the voice
// type of a model. Beside the voices it keeps, per voice, the key that last
// started it, its note id (absent for key notes), a start serial that
// orders voices by age, and a hold record. Voice choice prefers the voice
// already playing the key, then the free voice started longest ago, then
// the releasing voice started longest ago, then the oldest voice; ties go
// to the lower index.
//
// A voice type provides sounding(), releasing(), releasable(),
// start(key, cents, velocity) and release(). Nothing allocates after
// construction; one owner, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace synth_core {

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

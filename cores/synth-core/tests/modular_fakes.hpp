// Test stand-ins for the modular instrument and its voice: an instrument
// that takes identified notes, mappings and capacity demands and rings out
// for a set number of frames after its notes end, and a voice that records
// every lifecycle event (flags and pitch) the mono voice hands it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "synth_core/instrument.hpp"
#include "synth_core/mono_voice.hpp"

namespace synth_core::fakes {

// A constant level while a note is held and for `tail` frames after the
// last one ends; frees itself on whatever thread drops it, recorded in
// `freed_on` when given.
class FakeModularInstrument final : public SynthInstrument {
public:
    // With the default tail of 0 the instrument falls silent on the frame after its last note
    // ends.
    explicit FakeModularInstrument(float level = 0.25f, std::uint64_t tail = 0) : level_(level), tail_(tail) {}
    ~FakeModularInstrument() override {
        // The destructor writes through this pointer, so the thread id it names must outlive the
        // instrument.
        if (freed_on != nullptr) {
            *freed_on = std::this_thread::get_id();
        }
    }

    std::optional<CapacityDemand> demand;
    std::optional<std::uint32_t> refused_mapping;  // preflight refuses this address
    // Addresses in the order they were installed. Null turns recording off, and a successful
    // preflight adds nothing here.
    std::vector<std::uint32_t>* installed = nullptr;
    std::thread::id* freed_on = nullptr;
    bool sustain_down = false;
    std::optional<NoteExpression> performance;

    std::optional<CapacityDemand> voice_capacity_demand() const override { return demand; }
    std::expected<void, MappingInstallError> preflight_mapping(const ControlMapping& m) override {
        if (refused_mapping && *refused_mapping == m.address) {
            return std::unexpected(MappingInstallError{MappingInstallError::StaleProgram{}});
        }
        return {};
    }
    // Does not repeat the check of preflight_mapping, so a caller that skips the preflight gets
    // refused_mapping recorded like another address.
    std::expected<void, MappingInstallError> install_mapping(const ControlMapping& m) override {
        if (installed != nullptr) {
            installed->push_back(m.address);
        }
        return {};
    }
    bool accepts_latched_control() const override { return true; }
    bool set_performance_controls(const std::array<float, 4>& values) override {
        performance = values;
        return true;
    }
    bool accepts_identified_notes() const override { return true; }
    // A start with velocity byte 0 is not taken as a note and returns false. An id started twice
    // is held twice, but one end message erases both copies, and ending an unknown id still
    // returns true.
    bool identified_note_event(const TrackMessage& m) override {
        if (m.kind == 0 && velocity_byte(m.note.velocity) != 0) {
            ids_.push_back(m.note.note_id);
            return true;
        }
        if (m.kind == 1) {
            std::erase(ids_, m.note_id);
            return true;
        }
        return false;
    }
    bool identified_note_active(std::uint64_t id) const override {
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }
    // The key indexes a 128-entry array without a check, so it must be below 128.
    void note_on(std::uint8_t key, float, float) override {
        held_[key] = true;
        remaining_ = tail_;
    }
    void note_off(std::uint8_t key) override {
        held_[key] = false;
        remaining_ = tail_;
    }
    void set_sustain(bool down) override { sustain_down = down; }
    void all_notes_off() override {
        // The tail is reloaded only if a key was held, so a second call during the ring-out does
        // not lengthen it. Identified notes stay active.
        if (held()) {
            remaining_ = tail_;
        }
        held_.fill(false);
    }
    // Also serves reset(), so sound_offs counts resets as well as direct calls.
    void all_sound_off() override {
        held_.fill(false);
        ids_.clear();
        remaining_ = 0;
        ++sound_offs;
    }
    void handle_event(const InstrumentEvent&) override {}
    void render(std::span<float> left, std::span<float> right) override {
        // Output is added to what the buffers hold, over the length of the shorter one.
        const std::size_t n = std::min(left.size(), right.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (!held() && ids_.empty() && remaining_ == 0) {
                break;
            }
            left[i] += level_;
            right[i] += level_;
            // The tail counts down only once no key or id is held. The break above has already
            // ruled out 0 here, so the unsigned count cannot wrap: a tail of 2 gives two more
            // frames and the third one breaks.
            if (!held() && ids_.empty()) {
                --remaining_;
            }
        }
    }
    bool is_idle() const override { return !held() && ids_.empty() && remaining_ == 0; }
    std::uint64_t active_voice_count() const override { return is_idle() ? 0 : 1; }
    bool key_is_active(std::uint8_t key) const override { return held_[key]; }
    void reset() override { all_sound_off(); }

    int sound_offs = 0;

private:
    bool held() const { return std::any_of(held_.begin(), held_.end(), [](bool h) { return h; }); }

    std::array<bool, 128> held_{};
    std::vector<std::uint64_t> ids_;
    float level_;
    std::uint64_t tail_;
    std::uint64_t remaining_ = 0;
};

// What the mono voice handed the voice at one lifecycle event.
struct LifecycleRecord {
    std::uint32_t flags = 0;
    std::uint8_t key = 0;
    float cents = 0.0f;
    float velocity = 0.0f;
};

// A modular voice reduced to its gate, envelope stage and lanes; records
// lifecycle events and glide laws.
struct RecordingVoice {
    // Holds the velocity as it was handed over, before lifecycle_event clamps it for the voice.
    std::vector<LifecycleRecord> events;
    std::vector<MonoSettings> glide_laws;
    bool gate = false;
    bool cut = false;
    std::uint8_t stage = 0;  // 0 idle .. 4 release
    float velocity = 0.0f;
    double pitch = 0.0;
    NoteExpression expression_targets{};
    NoteExpression control_values{};
    NoteExpression control_targets{};
    bool controls_present = false;

    int layout = 0;  // the storage a checkpoint copy needs to match

    bool sounding() const { return stage != 0; }
    bool gate_on() const { return gate; }
    bool cut_off() const { return cut; }
    // A cut voice counts as releasing even with its gate up. While the voice sounds, exactly one
    // of releasing and releasable is true.
    bool releasing() const { return sounding() && (!gate || cut); }
    bool releasable() const { return sounding() && gate && !cut; }
    void start(std::uint8_t key, float cents, float v) {
        gate = true;
        cut = false;
        stage = 1;
        velocity = v;
        // Pitch is in fractional keys: key 60 with 50 cents gives 60.5.
        pitch = key + cents / 100.0;
    }
    void start_identified(std::uint8_t key, const NoteExpression& expression, float cents, float v) {
        start(key, cents, v);
        expression_targets = expression;
    }
    // Returns true when the layouts differ and nothing was copied, false after a copy.
    bool copy_checkpoint_state(const RecordingVoice& source) {
        if (source.layout != layout) {
            return true;
        }
        // The whole-object assignment below would replace this voice's own event log, so the log
        // is set aside and put back. The glide laws do come from the source.
        const auto keep_events = std::move(events);
        *this = source;
        events = keep_events;
        return false;
    }
    bool bound_like(const RecordingVoice& other) const { return other.layout == layout; }
    void copy_idle_state(const RecordingVoice& source) { stage = source.stage; }
    // An idle voice stays at stage 0, so releasing it does not make it sound.
    void release() {
        gate = false;
        if (stage != 0) {
            stage = 4;
        }
    }
    void lifecycle_event(const HeldNote& entry, std::uint32_t flags) {
        events.push_back({flags, entry.key, entry.cents, entry.velocity});
        // Without the legato flag the envelope restarts. With it, only velocity and pitch follow
        // the new note, and lifecycle_keep_velocity leaves just the pitch.
        if ((flags & lifecycle_legato) == 0) {
            gate = true;
            cut = false;
            stage = 1;
            // The finite test comes first because clamp would pass a NaN through. An infinite
            // velocity therefore becomes 0, not 1.
            velocity = std::clamp(std::isfinite(entry.velocity) ? entry.velocity : 0.0f, 0.0f, 1.0f);
        } else if ((flags & lifecycle_keep_velocity) == 0) {
            velocity = std::clamp(std::isfinite(entry.velocity) ? entry.velocity : 0.0f, 0.0f, 1.0f);
        }
        pitch = entry.key + entry.cents / 100.0;
    }
    void set_glide_law(const MonoSettings& settings) { glide_laws.push_back(settings); }
    void set_note_control_values(const NoteExpression& values) {
        for (std::size_t i = 0; i < 4; ++i) {
            // A lane that is not finite keeps its earlier value and target.
            if (std::isfinite(values[i])) {
                control_values[i] = control_targets[i] = values[i];
            }
        }
        // All-zero values leave the flag as it was. A NaN lane compares unequal to 0 and so sets
        // it, although the loop above skipped that lane.
        if (std::any_of(values.begin(), values.end(), [](float v) { return v != 0.0f; })) {
            controls_present = true;
        }
    }
    void set_note_expression_targets(const NoteExpression& values) { expression_targets = values; }
    // Unlike set_note_control_values, this stores the lanes unfiltered and marks controls present
    // even when they are all zero.
    void set_note_control_targets(const NoteExpression& values) {
        control_targets = values;
        controls_present = true;
    }
};

}  // namespace synth_core::fakes

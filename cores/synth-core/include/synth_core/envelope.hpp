// AdsrEnvelope: the attack-decay-sustain-release envelope of the model
// voices. Every stage is a one-pole approach to a target beyond its end
// value, with a coefficient chosen so that the stage lasts its nominal time:
// the attack aims at 1.3 and ends at 1, the decay aims 0.001 below the
// sustain, the release aims at -0.0001 and ends (idle, level 0) at 0.0001.
#pragma once

#include <cstdint>
#include <vector>

namespace synth_core {

// The rise and fall values of a glide law: law 1 (rate) both finite within
// 0..1e9, law 2 (time in ms) both within 0.01..60000; laws 0 and 3 take any.
bool glide_values_valid(std::uint32_t law, float rise, float fall);

// The glide and reference-pitch settings checked before performance
// settings are accepted.
struct GlideSettings {
    bool has_reference = false;
    double reference_hz = 440.0;
    std::uint32_t law = 3;  // 0 default glide, 1 rate-based, 2 time-based, 3 not given
    float rise = 0.0f;
    float fall = 0.0f;
    float law_extra = 0.0f;
    bool has_rates = false;
    float rise_rate = 24.0f;
    float fall_rate = 36.0f;
    bool has_times = false;
    float rise_ms = 80.0f;
    float fall_ms = 120.0f;

    // Bounds inclusive; the reference finite within 1e-6..1e6 Hz.
    bool validate() const;
};

// The segment engine of the modular function generator: up to 64 segments
// (duration, target, curvature), traversed sample by sample from a gate or
// trigger, with an optional hold point, loop and release segment. A segment
// runs from the current value to its target over L samples along
// p(n) = (exp(c n / L) - 1) / (exp(c) - 1) (n / L for c = 0), here in a
// compensated binary64 recurrence over binary32 rows. Nothing allocates
// after construction; one owner, one thread.
struct MsegSegment {
    float duration_ms = 100.0f;  // [0, 60000], non-finite 100
    float target = 0.0f;         // [-1e6, 1e6], non-finite 0
    float curvature = 0.0f;      // [-8, 8], non-finite 0

    MsegSegment clamped() const;
    friend bool operator==(const MsegSegment&, const MsegSegment&) = default;
};

enum class MsegState : std::uint8_t { Idle = 0, Running = 1, Holding = 2, Stalled = 3, Finished = 4 };

// The engine's controls as stored (clamped against the segment count).
template <class Level>
struct MsegControlsOf {
    Level initial_level = 0;
    Level time_multiplier = 1;
    std::uint8_t loop_first = 0;
    std::uint8_t loop_last = 0;
    std::uint8_t release_segment = 0;
    std::uint8_t loop_mode = 0;  // 0 off, 1 while gate, 2 always
    bool hold_enabled = false;
    std::uint8_t hold_segment = 0;  // the hold happens at the end of this segment
    bool restart_at_initial = false;

    MsegControlsOf clamped(std::size_t count) const;
    friend bool operator==(const MsegControlsOf&, const MsegControlsOf&) = default;
};
using MsegControls = MsegControlsOf<float>;

struct MsegFlags {
    bool gate = false;
    bool trigger = false;
    bool reset = false;
    bool freeze = false;
};

struct MsegReport {
    double value = 0.0;
    double progress = 0.0;
    bool has_segment = false;
    std::uint8_t index = 0;
    bool active = false;
    bool segment_ended = false;
    bool looped = false;
    bool finished = false;
    bool stalled = false;
};

struct MsegEngine {
    // The running segment's curve.
    double curve_start = 0.0;
    double curve_target = 0.0;
    double progress = 0.0;
    double compensation = 0.0;
    double growth = 0.0;     // M = expm1(c / L')
    double increment = 0.0;  // N = M / expm1(c), or 1 / L'
    std::vector<MsegSegment> segments;  // fixed length after construction
    double sample_rate = 48000.0;
    double value = 0.0;
    std::uint64_t elapsed = 0;
    std::uint64_t length = 0;
    MsegControls controls;
    MsegState state = MsegState::Idle;
    std::uint8_t index = 0;
    std::uint8_t mode = 0;  // 0 one-shot, 1 gated
    bool previous_gate = false;
    bool previous_trigger = false;
    bool previous_reset = false;
    bool released = false;

    // Rate clamped to [8000, 1536000] (non-finite 48000); rows clamped;
    // idle at the initial level.
    static MsegEngine create(std::uint8_t mode, std::vector<MsegSegment> rows, float sample_rate,
                             const MsegControls& requested);
    // L = ceil(m x d x r / 1000) in binary64, saturating; 0 for d = 0.
    std::uint64_t segment_length(std::size_t k) const;
    void set_controls(const MsegControls& requested);
    // False (and nothing changed) past the last segment.
    bool set_segment(std::size_t k, const MsegSegment& row);
    MsegReport tick(const MsegFlags& flags);
    // The start edge: from segment 0 (from the initial level when the
    // controls ask for it).
    void restart();
    // Every field of the twin (segment tables of one length).
    void copy_checkpoint(const MsegEngine& source);

    // The state machine's hooks.
    std::size_t segment_count() const { return segments.size(); }
    double row_target(std::size_t k) const { return segments[k].target; }
    void enter_segment(std::size_t k);
    void resolve(std::uint64_t samples);
    double step_curve();
    void zero_curve();
};

struct AdsrSettings {
    float attack_ms = 5.0f;     // 0.5 .. 20000
    float decay_ms = 150.0f;    // 1 .. 20000
    float sustain = 0.7f;       // 0 .. 1
    float release_ms = 250.0f;  // 2 .. 30000

    // Non-finite values take the defaults above, then each is clamped.
    void sanitize();
};

enum class EnvelopeStage : std::uint8_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

struct AdsrEnvelope {
    float sample_rate = 48000.0f;
    float attack_ms = 5.0f;
    float decay_ms = 150.0f;
    float sustain = 0.7f;
    float release_ms = 250.0f;
    // May lie up to 0.001 below the sustain at the end of the decay; read it
    // through output().
    float level = 0.0f;
    float attack_coefficient = 1.0f;
    float decay_coefficient = 1.0f;
    float release_coefficient = 1.0f;
    EnvelopeStage stage = EnvelopeStage::Idle;

    // Idle at level 0. The rate becomes 48000 when not finite and is raised to
    // at least 8000; the settings are sanitised and written back.
    static AdsrEnvelope create(AdsrSettings& settings, float sample_rate);
    // New settings (sanitised, written back) and coefficients; level and
    // stage are kept.
    void update_coefficients(AdsrSettings& settings);

    // A note start keeps the level: the attack resumes from where it is.
    void start() { stage = EnvelopeStage::Attack; }
    void release() {
        if (stage != EnvelopeStage::Idle) {
            stage = EnvelopeStage::Release;
        }
    }
    bool idle() const { return stage == EnvelopeStage::Idle; }
    bool held() const {
        return stage == EnvelopeStage::Attack || stage == EnvelopeStage::Decay || stage == EnvelopeStage::Sustain;
    }
    // One sample of the stage machine (inline: every voice steps it per sample).
    void step();
    float output() const { return level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level); }
};

inline void AdsrEnvelope::step() {
    switch (stage) {
        case EnvelopeStage::Idle:
            break;
        case EnvelopeStage::Attack:
            level += (1.3f - level) * attack_coefficient;
            if (level >= 1.0f) {
                level = 1.0f;
                stage = EnvelopeStage::Decay;
            }
            break;
        case EnvelopeStage::Decay:
            level += ((sustain - 0.001f) - level) * decay_coefficient;
            if (level <= sustain) {
                stage = EnvelopeStage::Sustain;
            }
            break;
        case EnvelopeStage::Sustain:
            level += (sustain - level) * decay_coefficient;
            break;
        case EnvelopeStage::Release:
            level += (-0.0001f - level) * release_coefficient;
            if (level <= 0.0001f) {
                level = 0.0f;
                stage = EnvelopeStage::Idle;
            }
            break;
    }
}

}  // namespace synth_core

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

// The segment envelope of a modular voice: the fields its restart sets.
struct MsegSegment {
    float duration_ms = 0.0f;
    float target = 0.0f;
    float curvature = 0.0f;
};
struct MsegEngine {
    double segment_start = 0.0;
    double segment_target = 0.0;
    double progress = 0.0;
    double progress_step = 0.0;
    double curve_step = 0.0;   // expm1(c / n), 0 for a straight segment
    double curve_first = 0.0;  // expm1(c / n) / expm1(c), or 1 / n
    std::vector<MsegSegment> segments;
    double time_multiplier = 1.0;
    double level = 0.0;
    std::uint64_t sample_index = 0;
    std::uint64_t segment_samples = 0;
    float initial_value = 0.0f;
    float sample_rate = 48000.0f;
    std::uint8_t restart_level = 0;  // 0 from the current level, 1 from the initial value
    std::uint8_t state = 4;          // 1 running a segment, 4 finished
    std::uint8_t segment = 0;
    bool restarted = false;
    bool runner_flag = false;

    // Restarts the envelope for a new note at its first segment.
    void retrigger();
    // The whole state of the twin (segment tables of one length).
    void copy_checkpoint(const MsegEngine& source);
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

// The studio processors: build, parameter hand-over, frames, reset, silence
// and storage layout, each one dispatch on the kind to its kernel.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/graph/studio_records.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

using K = StudioEffectKind;
using filter_core::StereoFrame;

// The largest count in facts, that of the pattern delay. apply_parameters writes into a stack
// array of this size without a further check, so a kind with more parameters needs this raised
// first.
constexpr std::size_t kMaxStudioValues = 38;

// What build needs to know about a kind before it makes a kernel: the exact number of values, the
// message when the number differs, and the tag written to the storage layout.
struct KindFacts {
    std::size_t parameters;
    const char* shape_message;
    std::uint8_t layout_tag;
};

// Both rooms share tag 12 and are told apart by the layout's byte, which build sets to 1 for the
// acoustic room. The switch has no default, so a compiler can warn about a kind left out; a value
// outside the enum reaches the failure at the end.
KindFacts facts(K kind) {
    switch (kind) {
    case K::StereoDelay:
        return {15, "stereo delay descriptor shape", 10};
    case K::PatternDelay:
        return {38, "pattern delay descriptor shape", 11};
    case K::Room:
        return {13, "room descriptor shape", 12};
    case K::AcousticRoom:
        return {18, "acoustic room descriptor shape", 12};
    case K::DeEsser:
        return {13, "de-esser descriptor shape", 13};
    case K::TransientShaper:
        return {8, "transient shaper descriptor shape", 14};
    case K::StereoMotion:
        return {7, "stereo motion descriptor shape", 15};
    case K::Flanger:
        return {8, "flanger descriptor shape", 16};
    case K::StereoChorus:
        return {15, "stereo chorus descriptor shape", 17};
    case K::Saturation:
        return {8, "saturation descriptor shape", 18};
    case K::HarmonicDrive:
        return {21, "harmonic drive descriptor shape", 19};
    case K::Resonance:
        return {11, "resonance descriptor shape", 20};
    case K::Octave:
        return {15, "octave descriptor shape", 21};
    case K::StereoDetune:
        return {17, "stereo detune descriptor shape", 22};
    case K::HarmonicTremolo:
        return {17, "harmonic tremolo descriptor shape", 23};
    case K::EnvelopeFilter:
        return {18, "envelope filter descriptor shape", 24};
    case K::Limiter:
        return {8, "limiter descriptor shape", 25};
    case K::DynamicEq:
        return {13, "dynamic EQ descriptor shape", 26};
    case K::Multiband:
        return {32, "multiband descriptor shape", 27};
    case K::Expander:
        return {16, "expander descriptor shape", 28};
    case K::RotarySpeaker:
        return {18, "rotary speaker descriptor shape", 29};
    case K::StereoPhaser:
        return {16, "stereo phaser descriptor shape", 30};
    }
    pcm_core::precondition_failed("studio processor kind");
}

// The node kind (12 .. 34) that runs a studio kind and variant.
std::uint8_t node_kind_of(K kind, std::uint8_t variant) {
    static constexpr std::array<std::uint8_t, 22> kNodeKinds{12, 28, 13, 27, 14, 15, 16, 18, 20, 19, 29,
                                                             30, 31, 32, 33, 34, 21, 22, 23, 24, 25, 26};
    // Stereo motion is one studio kind behind two node kinds: variant 1 is node kind 17, anything
    // else 16. The table can hold only one number per kind, so this case comes first.
    if (kind == K::StereoMotion) {
        return variant == 1 ? 17 : 16;
    }
    // Indexed by the enum's numeric value, so the table must be changed together with the order of
    // the enumerators.
    return kNodeKinds[static_cast<std::size_t>(kind)];
}

// The head is copied into the record, so its layout must be complete before this call; a later
// write to the caller's head does not reach the processor.
template <class Kernel, class... Args>
StudioProcessorPtr make_record(StudioProcessor head, Args&&... args) {
    return StudioProcessorPtr(new StudioRecord<Kernel>{head, Kernel(std::forward<Args>(args)...)});
}

// The motion state has no settings type: it keeps the seven raw values and reads them by index on
// each frame. Variant and rate are copied in because its process_frame sees only the state, not
// the head.
StudioProcessorPtr make_motion(StudioProcessor head, std::span<const double> v, float rate) {
    StereoMotionState state;
    std::copy_n(v.begin(), 7, state.values.begin());
    state.sample_rate_hz = rate;
    state.variant = head.variant;
    return StudioProcessorPtr(new StudioRecord<StereoMotionState>{head, state});
}

// The reference comes from the config, so the config has to outlive its use.
const HistoryLinePlan& history_of(const StudioProcessorConfig& config) {
    const HistoryLinePlan* plan = config.history();
    pcm_core::require(plan != nullptr, "a history kind has a history config");
    return *plan;
}

// The slot's target for a key, 0 without one.
double target_of(std::span<const ParameterSlot> slots, std::uint8_t key) {
    for (const ParameterSlot& slot : slots) {
        if (slot.descriptor.key == key) {
            return slot.target;
        }
    }
    return 0.0;
}

}  // namespace

std::size_t StudioProcessor::parameter_count(StudioEffectKind kind) { return facts(kind).parameters; }

// Makes the record for the config's kind. The config is taken by value because the room case takes
// its line lengths out of it. The value count must match exactly; a longer list is refused just
// like a shorter one.
StudioProcessorPtr StudioProcessor::build(StudioProcessorConfig config, std::span<const double> v) {
    pcm_core::require(!config.is_error(), "a studio processor needs a config without error");
    const K kind = config.kind();
    const KindFacts f = facts(kind);
    pcm_core::require(v.size() == f.parameters, f.shape_message);
    const float rate = config.sample_rate_hz();

    StudioProcessor head;
    head.kind = kind;
    // The variant is read only for the two kinds that have one; for the others it is 0, so it
    // cannot affect the later comparison of node kinds.
    head.variant = (kind == K::StereoMotion || kind == K::Expander) ? config.variant() : 0;
    // A reference into head: the cases below complete the layout through it before make_record
    // copies the head.
    ProcessorStorageLayout& layout = head.layout;
    layout.tag = f.layout_tag;
    layout.sample_rate_hz = rate;
    // A history plan has a single length, entered for the first two lines alike. Kinds without one
    // leave these at their initial values here, and some set them in their own case.
    if (const HistoryLinePlan* plan = config.history()) {
        layout.lengths[0] = plan->length;
        layout.lengths[1] = plan->length;
    }

    switch (kind) {
    case K::StereoDelay: {
        const HistoryLinePlan& h = history_of(config);
        return make_record<StereoDelayKernel>(head, h.length, h.sample_rate_hz, StereoDelaySettings::from_parameters(v));
    }
    case K::PatternDelay: {
        const HistoryLinePlan& h = history_of(config);
        return make_record<PatternDelayKernel>(head, h.length, h.sample_rate_hz,
                                               PatternDelaySettings::from_parameters(v));
    }
    case K::Room:
    case K::AcousticRoom: {
        // Ownership moves here, so the lengths are freed on return, once the kernel has been built
        // from them.
        const std::unique_ptr<RoomLayout> lines = config.take_room();
        pcm_core::require(lines != nullptr, "a room has its line lengths");
        layout.byte = kind == K::AcousticRoom ? 1 : 0;
        // 2 predelay, 2 early, 6 diffuser and 8 tank lengths make 18. The first four go to lengths
        // and the other 14 to tail, the same split as for the plate reverb.
        std::array<std::uint64_t, 18> all{};
        std::copy_n(lines->predelay.lengths.begin(), 2, all.begin());
        std::copy_n(lines->early.lengths.begin(), 2, all.begin() + 2);
        std::copy_n(lines->diffusers.lengths.begin(), 6, all.begin() + 4);
        std::copy_n(lines->tank.lengths.begin(), 8, all.begin() + 10);
        std::copy_n(all.begin(), 4, layout.lengths.begin());
        std::copy_n(all.begin() + 4, 14, layout.tail.begin());
        if (kind == K::Room) {
            return make_record<RoomKernel>(head, *lines, RoomSettings::from_parameters(v));
        }
        // The acoustic room also lives in a RoomKernel record; only its creation and its parameter
        // hand-over differ. From here on the kind, not the kernel type, tells the two rooms apart.
        return StudioProcessorPtr(new StudioRecord<RoomKernel>{
            head, AcousticRoomKernel::create(*lines, AcousticRoomSettings::from_parameters(v))});
    }
    case K::DeEsser:
        return make_record<DeEsserKernel>(head, v, rate);
    case K::TransientShaper:
        return make_record<TransientShaperKernel>(head, v, rate);
    case K::StereoMotion:
        layout.byte = head.variant;
        return make_motion(head, v, rate);
    case K::Flanger: {
        const HistoryLinePlan& h = history_of(config);
        return make_record<FlangerKernel>(head, h.length, h.sample_rate_hz, FlangerSettings::from_parameters(v));
    }
    case K::StereoChorus: {
        const HistoryLinePlan& h = history_of(config);
        return make_record<StereoChorusKernel>(head, h.length, h.sample_rate_hz,
                                               StereoChorusSettings::from_parameters(v));
    }
    case K::Saturation:
        return make_record<SaturationKernel>(head, SaturationSettings::from_parameters(v), rate);
    case K::HarmonicDrive:
        return make_record<HarmonicDriveKernel>(head, HarmonicDriveSettings::from_parameters(v), rate);
    case K::Resonance: {
        const ResonanceAnalysisConfig* resonance = config.resonance();
        pcm_core::require(resonance != nullptr, "resonance has its analysis config");
        return make_record<ResonanceKernel>(head, *resonance, ResonanceSettings::from_parameters(v));
    }
    case K::Octave:
        return make_record<OctaveKernel>(head, OctaveSettings::from_parameters(v), rate);
    case K::StereoDetune:
        return make_record<StereoDetuneKernel>(head, history_of(config).length, rate,
                                               StereoDetuneSettings::from_parameters(v));
    case K::HarmonicTremolo:
        return make_record<HarmonicTremoloKernel>(head, HarmonicTremoloSettings::from_parameters(v), rate);
    case K::EnvelopeFilter:
        return make_record<EnvelopeFilterKernel>(head, EnvelopeFilterSettings::from_parameters(v), rate);
    case K::Limiter:
        return make_record<LimiterKernel>(head, v, rate);
    case K::DynamicEq:
        return make_record<DynamicEqKernel>(head, v, rate);
    case K::Multiband:
        return make_record<MultibandKernel>(head, v, rate);
    case K::Expander:
        // The lookahead depends on the variant alone, and it has to be in the layout before the
        // head is copied on the next line.
        layout.lengths[0] = ExpanderKernel::lookahead_frames(head.variant);
        return make_record<ExpanderKernel>(head, v, head.variant, rate);
    case K::RotarySpeaker: {
        const RotaryLinePlan* plan = config.rotary();
        pcm_core::require(plan != nullptr, "the rotary speaker has its line plan");
        std::copy_n(plan->lengths.begin(), 4, layout.lengths.begin());
        return make_record<RotarySpeakerKernel>(head, *plan, rate, RotarySettings::from_parameters(v));
    }
    case K::StereoPhaser:
        return make_record<StereoPhaserKernel>(head, StereoPhaserSettings::from_parameters(v), rate);
    }
    pcm_core::precondition_failed("studio processor kind");
}

void StudioProcessorDelete::operator()(StudioProcessor* processor) const noexcept {
    if (processor == nullptr) {
        return;
    }
    // The record must be deleted as the type it was created with, so the kernel type is first
    // recovered from the processor. The kernel passed to the lambda is part of the record being
    // deleted, so nothing may touch it afterwards.
    with_studio_kernel(*processor, [processor](auto& kernel) {
        using Kernel = std::remove_cvref_t<decltype(kernel)>;
        delete static_cast<StudioRecord<Kernel>*>(processor);
    });
}

// Moves each slot one glide step, then hands the kernel the whole set of current values, even if
// none changed. How often this is called therefore sets the speed of the glide. Slots beyond the
// kind's count are left alone.
void StudioProcessor::apply_parameters(std::span<ParameterSlot> slots) noexcept {
    const std::size_t n = facts(kind).parameters;
    pcm_core::require(slots.size() >= n, "a studio node has its kind's parameter slots");
    std::array<double, kMaxStudioValues> values;  // NOLINT: the first n are written below
    for (std::size_t i = 0; i < n; ++i) {
        ParameterSlot& s = slots[i];
        glide_toward(s.current, s.target, s.coefficient);
        values[i] = s.current;
    }
    const std::span<const double> v(values.data(), n);
    // Handled before the dispatch, which goes by kernel type and would treat this record as a
    // plain room, with the wrong reading of its values.
    if (kind == K::AcousticRoom) {
        AcousticRoomKernel::set_parameters(static_cast<StudioRecord<RoomKernel>&>(*this).kernel, v);
        return;
    }
    with_studio_kernel(*this, [v](auto& kernel) {
        using Kernel = std::remove_cvref_t<decltype(kernel)>;
        // The motion state has nothing to derive, so the raw values are copied and take effect in
        // its next frame.
        if constexpr (std::is_same_v<Kernel, StereoMotionState>) {
            std::copy_n(v.begin(), 7, kernel.values.begin());
        } else if constexpr (std::is_same_v<Kernel, RoomKernel>) {
            kernel.set_parameters(v);
        } else if constexpr (std::is_same_v<Kernel, DeEsserKernel> || std::is_same_v<Kernel, TransientShaperKernel> ||
                             std::is_same_v<Kernel, LimiterKernel> || std::is_same_v<Kernel, DynamicEqKernel> ||
                             std::is_same_v<Kernel, MultibandKernel> || std::is_same_v<Kernel, ExpanderKernel>) {
            kernel.apply_settings(v);  // the kernel takes the values as they are
        } else if constexpr (std::is_same_v<Kernel, StereoDelayKernel>) {
            kernel.apply_settings(StereoDelaySettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, PatternDelayKernel>) {
            kernel.apply_settings(PatternDelaySettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, FlangerKernel>) {
            kernel.apply_settings(FlangerSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, StereoChorusKernel>) {
            kernel.apply_settings(StereoChorusSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, SaturationKernel>) {
            kernel.apply_settings(SaturationSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, HarmonicDriveKernel>) {
            kernel.apply_settings(HarmonicDriveSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, ResonanceKernel>) {
            kernel.apply_settings(ResonanceSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, OctaveKernel>) {
            kernel.apply_settings(OctaveSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, StereoDetuneKernel>) {
            kernel.apply_settings(StereoDetuneSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, HarmonicTremoloKernel>) {
            kernel.apply_settings(HarmonicTremoloSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, EnvelopeFilterKernel>) {
            kernel.apply_settings(EnvelopeFilterSettings::from_parameters(v));
        } else if constexpr (std::is_same_v<Kernel, RotarySpeakerKernel>) {
            kernel.apply_settings(RotarySettings::from_parameters(v));
        } else {
            // The stereo phaser is what remains. A new kernel type without its own branch also
            // lands here, and compiles only if it accepts the phaser's settings.
            kernel.apply_settings(StereoPhaserSettings::from_parameters(v));
        }
    });
}

// The branches exist because the kernels differ in how they take input: two floats or a frame,
// with or without the tempo. For a kernel outside the tempo branches, tempo_bpm has no effect.
StereoFrame StudioProcessor::process_frame(float left, float right, double tempo_bpm) noexcept {
    return with_studio_kernel(*this, [=](auto& kernel) -> StereoFrame {
        using Kernel = std::remove_cvref_t<decltype(kernel)>;
        if constexpr (std::is_same_v<Kernel, StereoMotionState>) {
            const auto [l, r] = kernel.process_frame(left, right, tempo_bpm);
            return {l, r};
        } else if constexpr (std::is_same_v<Kernel, StereoDelayKernel> || std::is_same_v<Kernel, PatternDelayKernel> ||
                             std::is_same_v<Kernel, StereoPhaserKernel>) {
            return kernel.process_frame(left, right, tempo_bpm);
        } else if constexpr (std::is_same_v<Kernel, HarmonicTremoloKernel>) {
            return kernel.process_frame(StereoFrame{left, right}, tempo_bpm);
        } else if constexpr (std::is_same_v<Kernel, StereoChorusKernel>) {
            // The chorus takes the tempo through a separate call, which must come first for this
            // frame to use it.
            kernel.set_tempo(tempo_bpm);
            return kernel.process_frame(left, right);
        } else if constexpr (std::is_same_v<Kernel, FlangerKernel> || std::is_same_v<Kernel, StereoDetuneKernel> ||
                             std::is_same_v<Kernel, RotarySpeakerKernel>) {
            return kernel.process_frame(left, right);
        } else {
            return kernel.process_frame(StereoFrame{left, right});
        }
    });
}

void StudioProcessor::reset() noexcept {
    with_studio_kernel(*this, [](auto& kernel) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(kernel)>, StereoMotionState>) {
            // Only the phase is running state; the values are settings and survive a reset.
            kernel.phase = 0.0;
        } else {
            kernel.reset();
        }
    });
}

bool StudioProcessor::is_silent(std::span<const ParameterSlot> slots) const noexcept {
    return with_studio_kernel(*this, [slots](const auto& kernel) {
        using Kernel = std::remove_cvref_t<decltype(kernel)>;
        if constexpr (std::is_same_v<Kernel, StereoMotionState>) {
            // The motion only scales its input and stores no audio, so nothing can ring on after
            // the input stops.
            return true;
        } else if constexpr (std::is_same_v<Kernel, EnvelopeFilterKernel>) {
            // This filter's answer also depends on three parameters, looked up by descriptor key
            // rather than by position. It gets their targets, not the gliding currents, and 0 for
            // a key that no slot has.
            return kernel.is_silent(target_of(slots, 7), target_of(slots, 48), target_of(slots, 208));
        } else {
            return kernel.is_silent();
        }
    });
}

// Gives an empty layout when the processor does not belong to the node kind asked for. For
// example, a motion processor of variant 1 answers to 17 but not to 16.
ProcessorStorageLayout StudioProcessor::storage_layout(std::uint8_t node_kind) const noexcept {
    if (node_kind_of(kind, variant) != node_kind) {
        return {};
    }
    return layout;
}

std::pair<float, float> StereoMotionState::process_frame(float left, float right, double tempo_bpm) {
    // A nonzero values[6] is a cycle length in beats: 120 bpm and 4 beats give 120 / 60 / 4 = 0.5
    // Hz. Only this tempo-based rate is limited to 0.02 to 30; values[0] is used as it is.
    const double rate_hz = values[6] != 0.0 ? std::clamp(tempo_bpm / 60.0 / values[6], 0.02, 30.0) : values[0];
    // The frame uses the phase from before the step, so the first frame after a reset sits at
    // phase 0. The single subtraction below keeps the phase under 1 as long as the rate stays
    // below the sample rate.
    const double p = phase;
    double next = p + rate_hz / static_cast<double>(sample_rate_hz);
    if (next >= 1.0) {
        next -= 1.0;
    }
    phase = next;
    const double depth = values[1];
    const double shape = values[2];
    const double symmetry = values[3];
    const auto shaped = [shape, symmetry](double x) {
        // Bends the phase so that the first half of the cosine fills the part up to symmetry. With
        // symmetry 0.25, x = 0.125 gives w = 0.25 and x = 0.625 gives 0.75. At symmetry 0 or 1,
        // the branch that would divide by zero is not taken for x from 0 to below 1.
        const double w = x < symmetry ? 0.5 * x / symmetry : 0.5 + 0.5 * (x - symmetry) / (1.0 - symmetry);
        const double c = std::cos(2.0 * std::numbers::pi * w);
        // Shape blends the cosine with a squarer curve that keeps its ends at 1 and -1 but rises
        // faster between them: c = 0.5 becomes 3.5 / 4 = 0.875 at shape 1.
        return c + shape * (7.0 * c / (6.0 * std::abs(c) + 1.0) - c);
    };
    double gain_left = 1.0;
    double gain_right = 1.0;
    if (variant == 0) {
        // In this variant values[4] is the right side's phase offset in degrees: p = 0.9 with 90
        // gives 1.15, wrapped to 0.15. Using floor also wraps negative offsets.
        double q = p + values[4] / 360.0;
        q -= std::floor(q);
        // The gain runs from 1 at the top of the wave down to 1 - depth at the bottom, so the
        // modulation only ever lowers the level for a depth from 0 to 1.
        gain_left = 1.0 + 0.5 * depth * (shaped(p) - 1.0);
        gain_right = 1.0 + 0.5 * depth * (shaped(q) - 1.0);
    } else {
        // Here values[4] is the centre position instead. The squares of the two gains add up to 2
        // at any position: pan 0 leaves both at 1, and pan 1 gives 0 on the left and about 1.414
        // on the right.
        const double pan = std::clamp(values[4] + depth * shaped(p), -1.0, 1.0);
        gain_left = std::sqrt(1.0 - pan);
        gain_right = std::sqrt(1.0 + pan);
    }
    const auto m = static_cast<float>(values[5]);
    // With no wet share the input is returned bit for bit. The phase has already moved on, so the
    // motion is not held back while the mix is at 0.
    if (m == 0.0f) {
        return {left, right};
    }
    return {m * static_cast<float>(gain_left) * left + (1.0f - m) * left,
            m * static_cast<float>(gain_right) * right + (1.0f - m) * right};
}

}  // namespace fx_core

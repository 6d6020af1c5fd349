// The record behind each studio processor: the processor's common part and
// the kernel of its kind, in one allocation. with_studio_kernel() calls a
// function with the kernel of whatever kind a processor is.
#pragma once

#include "fx_core/delay/stereo_delay_kernel.hpp"
#include "fx_core/distortion/saturation.hpp"
#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/envelope_filter.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/studio_processor.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/modulation/harmonic_tremolo.hpp"
#include "fx_core/multiband/harmonic_drive.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/octave/octave_kernel.hpp"
#include "fx_core/resonance/suppressor.hpp"
#include "fx_core/spatial/flanger_kernel.hpp"
#include "fx_core/spatial/pattern_delay_kernel.hpp"
#include "fx_core/spatial/room.hpp"
#include "fx_core/spatial/rotary_speaker_kernel.hpp"
#include "fx_core/spatial/stereo_chorus_kernel.hpp"
#include "fx_core/spatial/stereo_detune_kernel.hpp"
#include "fx_core/spatial/stereo_phaser_kernel.hpp"

namespace fx_core {

// Kernel and common part form one object, with the common part as base class, so code can hold a
// plain StudioProcessor reference and still get back to the kernel by a downcast. That downcast is
// unchecked: the kind stored in the base must name the kernel type the record was built with, for
// as long as the record lives.
template <class Kernel>
struct StudioRecord : StudioProcessor {
    Kernel kernel;
};

// f(kernel) for the processor's kind; the room and the acoustic room share
// the room kernel.
template <class P, class F>
decltype(auto) with_studio_kernel(P& processor, F&& f) {
    using K = StudioEffectKind;
    // A const processor must yield a const kernel, because static_cast cannot drop const.
    constexpr bool kConst = std::is_const_v<P>;
    // The empty type_identity argument carries the kernel type, so the lambda's template parameter
    // is deduced at the call. The auto& return hands f the kernel inside the record, not a copy,
    // so state changes persist.
    const auto as = [&processor]<class Kernel>(std::type_identity<Kernel>) -> auto& {
        using Record = std::conditional_t<kConst, const StudioRecord<Kernel>, StudioRecord<Kernel>>;
        return static_cast<Record&>(processor).kernel;
    };
    // f is compiled for every kernel type listed here, whatever the kind is at run time, and
    // decltype(auto) requires all these calls to return the same type.
    switch (processor.kind) {
    case K::StereoDelay:
        return f(as(std::type_identity<StereoDelayKernel>{}));
    case K::PatternDelay:
        return f(as(std::type_identity<PatternDelayKernel>{}));
    case K::Room:
    case K::AcousticRoom:
        return f(as(std::type_identity<RoomKernel>{}));
    case K::DeEsser:
        return f(as(std::type_identity<DeEsserKernel>{}));
    case K::TransientShaper:
        return f(as(std::type_identity<TransientShaperKernel>{}));
    case K::StereoMotion:
        return f(as(std::type_identity<StereoMotionState>{}));
    case K::Flanger:
        return f(as(std::type_identity<FlangerKernel>{}));
    case K::StereoChorus:
        return f(as(std::type_identity<StereoChorusKernel>{}));
    case K::Saturation:
        return f(as(std::type_identity<SaturationKernel>{}));
    case K::HarmonicDrive:
        return f(as(std::type_identity<HarmonicDriveKernel>{}));
    case K::Resonance:
        return f(as(std::type_identity<ResonanceKernel>{}));
    case K::Octave:
        return f(as(std::type_identity<OctaveKernel>{}));
    case K::StereoDetune:
        return f(as(std::type_identity<StereoDetuneKernel>{}));
    case K::HarmonicTremolo:
        return f(as(std::type_identity<HarmonicTremoloKernel>{}));
    case K::EnvelopeFilter:
        return f(as(std::type_identity<EnvelopeFilterKernel>{}));
    case K::Limiter:
        return f(as(std::type_identity<LimiterKernel>{}));
    case K::DynamicEq:
        return f(as(std::type_identity<DynamicEqKernel>{}));
    case K::Multiband:
        return f(as(std::type_identity<MultibandKernel>{}));
    case K::Expander:
        return f(as(std::type_identity<ExpanderKernel>{}));
    case K::RotarySpeaker:
        return f(as(std::type_identity<RotarySpeakerKernel>{}));
    case K::StereoPhaser:
    // A kind without a case of its own lands here and is cast to the phaser's record, so a new
    // kind needs its case above.
    default:
        return f(as(std::type_identity<StereoPhaserKernel>{}));
    }
}

// The kernel when the processor is of that kernel's kind, else null.
template <class Kernel, class P>
auto* studio_kernel(P& processor) {
    using Out = std::conditional_t<std::is_const_v<P>, const Kernel, Kernel>;
    Out* out = nullptr;
    with_studio_kernel(processor, [&out](auto& kernel) {
        // The test runs at compile time because the assignment would not compile for the other
        // kernel types; remove_cvref_t lets a const kernel match too. Asking for LimiterKernel on
        // a Room processor reaches the RoomKernel instance, which assigns nothing, so the result
        // stays null. Asking for RoomKernel succeeds for both Room and AcousticRoom.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(kernel)>, Kernel>) {
            out = &kernel;
        }
    });
    // The pointer refers into the processor's own record and is valid only while that record
    // lives.
    return out;
}

}  // namespace fx_core

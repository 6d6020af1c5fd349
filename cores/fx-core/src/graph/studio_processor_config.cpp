/*
 * Turns an effect node's kind number, variant and sample rate into a studio config, and works out
 * how much memory such effects need. studio_processor_config checks the number, picks the effect
 * kind and stores the sizing plan that kind requires, or an error value that later calls pass on.
 * studio_history_footprint reads the plan back as bytes and line counts, and
 * studio_processor_footprint adds the effect's own record. effect_history_footprint walks a list
 * of nodes, studio and other, and holds a running byte total under a fixed cap.
 */
#include "fx_core/graph/studio_processor_config.hpp"

#include <algorithm>
#include <cmath>

#include "fft_core/prepared_fft.hpp"
#include "fx_core/delay/stereo_delay_kernel.hpp"
#include "fx_core/distortion/saturation.hpp"
#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/envelope_filter.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/effect_parameters.hpp"
#include "fx_core/graph/studio_records.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/modulation/harmonic_tremolo.hpp"
#include "fx_core/multiband/harmonic_drive.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/octave/octave_kernel.hpp"
#include "fx_core/oversample/oversampler.hpp"
#include "fx_core/resonance/suppressor.hpp"
#include "fx_core/reverb/plate_reverb_layout.hpp"
#include "fx_core/spatial/flanger_kernel.hpp"
#include "fx_core/spatial/pattern_delay_kernel.hpp"
#include "fx_core/spatial/room.hpp"
#include "fx_core/spatial/rotary_speaker_kernel.hpp"
#include "fx_core/spatial/stereo_chorus_kernel.hpp"
#include "fx_core/spatial/stereo_detune_kernel.hpp"
#include "fx_core/spatial/stereo_phaser_kernel.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

using K = StudioEffectKind;

// History times of the history-form kinds, in ms.
constexpr double kStereoDelayMs = 2006.0;
constexpr double kPatternDelayMs = 6000.0;
constexpr double kFlangerMs = 20.0;
constexpr double kStereoChorusMs = 78.0;
constexpr double kStereoDetuneMs = 147.0;
constexpr double kRotaryLineMs = 7.49271137026239;
constexpr std::uint64_t kLimiterHistoryBytes = 10272;

// Both room kinds use the same record type, so they cost the same. A value that matches no case
// falls through to 0; studio_processor_footprint rules out error configs before asking.
std::uint64_t record_bytes(K kind) {
    switch (kind) {
    case K::StereoDelay:
        return sizeof(StudioRecord<StereoDelayKernel>);
    case K::PatternDelay:
        return sizeof(StudioRecord<PatternDelayKernel>);
    case K::Room:
    case K::AcousticRoom:
        return sizeof(StudioRecord<RoomKernel>);
    case K::DeEsser:
        return sizeof(StudioRecord<DeEsserKernel>);
    case K::TransientShaper:
        return sizeof(StudioRecord<TransientShaperKernel>);
    case K::StereoMotion:
        return sizeof(StudioRecord<StereoMotionState>);
    case K::Flanger:
        return sizeof(StudioRecord<FlangerKernel>);
    case K::StereoChorus:
        return sizeof(StudioRecord<StereoChorusKernel>);
    case K::Saturation:
        return sizeof(StudioRecord<SaturationKernel>);
    case K::HarmonicDrive:
        return sizeof(StudioRecord<HarmonicDriveKernel>);
    case K::Resonance:
        return sizeof(StudioRecord<ResonanceKernel>);
    case K::Octave:
        return sizeof(StudioRecord<OctaveKernel>);
    case K::StereoDetune:
        return sizeof(StudioRecord<StereoDetuneKernel>);
    case K::HarmonicTremolo:
        return sizeof(StudioRecord<HarmonicTremoloKernel>);
    case K::EnvelopeFilter:
        return sizeof(StudioRecord<EnvelopeFilterKernel>);
    case K::Limiter:
        return sizeof(StudioRecord<LimiterKernel>);
    case K::DynamicEq:
        return sizeof(StudioRecord<DynamicEqKernel>);
    case K::Multiband:
        return sizeof(StudioRecord<MultibandKernel>);
    case K::Expander:
        return sizeof(StudioRecord<ExpanderKernel>);
    case K::RotarySpeaker:
        return sizeof(StudioRecord<RotarySpeakerKernel>);
    case K::StereoPhaser:
        return sizeof(StudioRecord<StereoPhaserKernel>);
    }
    return 0;
}

// Bytes and lines are added separately, and an overflow in either one fails the whole sum, so a
// wrapped total is never returned.
std::expected<StorageFootprint, StorageError> plus(StorageFootprint a, StorageFootprint b) {
    StorageFootprint sum;
    if (__builtin_add_overflow(a.bytes, b.bytes, &sum.bytes) || __builtin_add_overflow(a.lines, b.lines, &sum.lines)) {
        return std::unexpected(StorageError::CapacityOverflow);
    }
    return sum;
}

// The rate comes in twice because the two may differ: rate sizes the history plan, while
// sample_rate_hz is what the config stores. The stereo chorus relies on this to size from a held
// rate.
StudioProcessorConfig history_config(K kind, double ms, double rate, float sample_rate_hz) {
    const auto plan = stereo_history_plan(ms, rate);
    if (!plan) {
        return StudioProcessorConfig::error(plan.error());
    }
    return {kind, 0, sample_rate_hz, *plan};
}

}  // namespace

// The constructor takes a real kind, so an ordinary config is built first and kind_ is then
// overwritten with the error marker. The zero rate and Plain form carry no meaning, so test
// is_error before reading them.
StudioProcessorConfig StudioProcessorConfig::error(StorageError e) {
    StudioProcessorConfig config(K::StereoDelay, 0, 0.0f, Plain{});
    config.kind_ = kStudioConfigError;
    config.error_ = e;
    return config;
}

StudioProcessorConfig::StudioProcessorConfig(StudioEffectKind kind, std::uint8_t variant, float sample_rate_hz,
                                             Form form)
    : kind_(static_cast<std::uint8_t>(kind)), variant_(variant), sample_rate_hz_(sample_rate_hz),
      form_(std::move(form)) {}
// A move hands over the heap-held room layout, so a moved-from room config keeps its room form but
// room() gives null.
StudioProcessorConfig::StudioProcessorConfig(StudioProcessorConfig&&) noexcept = default;
StudioProcessorConfig& StudioProcessorConfig::operator=(StudioProcessorConfig&&) noexcept = default;
StudioProcessorConfig::~StudioProcessorConfig() = default;

// Null has two meanings here: the config has another form, or its room layout was already taken or
// moved away.
const RoomLayout* StudioProcessorConfig::room() const {
    const auto* room = std::get_if<std::unique_ptr<RoomLayout>>(&form_);
    return room != nullptr ? room->get() : nullptr;
}

// Ownership of the layout passes to the caller and the config keeps an empty pointer, so a second
// call returns null. Ask for footprints before taking the room: afterwards
// studio_history_footprint finds no layout and falls to its default case.
std::unique_ptr<RoomLayout> StudioProcessorConfig::take_room() {
    auto* room = std::get_if<std::unique_ptr<RoomLayout>>(&form_);
    return room != nullptr ? std::move(*room) : nullptr;
}

// Maps 23 node tags onto 22 kinds: tremolo and auto pan share StereoMotion, so the tag is still
// needed to tell them apart. Callers must pass a studio tag, as others fail the precondition at
// the end.
StudioEffectKind studio_kind_of(EffectKindTag tag) {
    switch (tag) {
    case EffectKindTag::StereoDelay:
        return K::StereoDelay;
    case EffectKindTag::PatternDelay:
        return K::PatternDelay;
    case EffectKindTag::Room:
        return K::Room;
    case EffectKindTag::AcousticRoom:
        return K::AcousticRoom;
    case EffectKindTag::DeEsser:
        return K::DeEsser;
    case EffectKindTag::TransientShaper:
        return K::TransientShaper;
    case EffectKindTag::Tremolo:
    case EffectKindTag::AutoPan:
        return K::StereoMotion;
    case EffectKindTag::Flanger:
        return K::Flanger;
    case EffectKindTag::StereoChorus:
        return K::StereoChorus;
    case EffectKindTag::Saturation:
        return K::Saturation;
    case EffectKindTag::HarmonicDrive:
        return K::HarmonicDrive;
    case EffectKindTag::Resonance:
        return K::Resonance;
    case EffectKindTag::Octave:
        return K::Octave;
    case EffectKindTag::StereoDetune:
        return K::StereoDetune;
    case EffectKindTag::HarmonicTremolo:
        return K::HarmonicTremolo;
    case EffectKindTag::EnvelopeFilter:
        return K::EnvelopeFilter;
    case EffectKindTag::Limiter:
        return K::Limiter;
    case EffectKindTag::DynamicEq:
        return K::DynamicEq;
    case EffectKindTag::Multiband:
        return K::Multiband;
    case EffectKindTag::Expander:
        return K::Expander;
    case EffectKindTag::RotarySpeaker:
        return K::RotarySpeaker;
    case EffectKindTag::StereoPhaser:
        return K::StereoPhaser;
    default:
        break;
    }
    pcm_core::require(false, "studio kinds are node kinds 12 .. 34");
    return K::StereoDelay;
}

StudioProcessorConfig studio_processor_config(std::uint8_t node_kind, std::uint8_t variant, float sample_rate_hz) {
    // The range test comes before the cast and studio_kind_of, so a bad number gives an
    // InvalidShape config instead of tripping that function's precondition.
    if (node_kind < 12 || node_kind >= kEffectKindCount) {
        return StudioProcessorConfig::error(StorageError::InvalidShape);
    }
    const auto tag = static_cast<EffectKindTag>(node_kind);
    const K kind = studio_kind_of(tag);
    const double rate = sample_rate_hz;
    switch (kind) {
    case K::StereoDelay:
        return history_config(kind, kStereoDelayMs, rate, sample_rate_hz);
    case K::PatternDelay:
        return history_config(kind, kPatternDelayMs, rate, sample_rate_hz);
    case K::Flanger:
        return history_config(kind, kFlangerMs, rate, sample_rate_hz);
    case K::StereoDetune:
        return history_config(kind, kStereoDetuneMs, rate, sample_rate_hz);
    case K::StereoChorus: {
        // The chorus sizes its history from a held rate: 4000 Hz counts as 8000 Hz, where 78 ms
        // spans 624 frames, and a NaN or infinite rate counts as 48000 Hz. The finite test is
        // needed because clamp would let NaN through.
        const double held = std::isfinite(rate) ? std::clamp(rate, 8000.0, 384000.0) : 48000.0;
        return history_config(kind, kStereoChorusMs, held, sample_rate_hz);
    }
    case K::Room:
    case K::AcousticRoom: {
        auto layout = room_line_lengths(sample_rate_hz);
        if (!layout) {
            return StudioProcessorConfig::error(layout.error());
        }
        // The layout is copied to the heap, and the config owns it until take_room.
        return {kind, 0, sample_rate_hz, std::make_unique<RoomLayout>(*layout)};
    }
    case K::RotarySpeaker: {
        // All four lines get the same time. The plan covers half of what is counted, and
        // studio_history_footprint doubles it.
        const auto plan = rotary_line_lengths({kRotaryLineMs, kRotaryLineMs, kRotaryLineMs, kRotaryLineMs}, rate);
        if (!plan) {
            return StudioProcessorConfig::error(plan.error());
        }
        return {kind, 0, sample_rate_hz, *plan};
    }
    case K::Resonance:
        // There is no error branch here: an analysis size too large to count is refused later, by
        // studio_history_footprint.
        return {kind, 0, sample_rate_hz, resonance_analysis_config(rate)};
    case K::StereoMotion:
        // The caller's variant is ignored, and the slot records which tag was merged: 1 for auto
        // pan, 0 for tremolo.
        return {kind, static_cast<std::uint8_t>(tag == EffectKindTag::AutoPan ? 1 : 0), sample_rate_hz,
                StudioProcessorConfig::Plain{}};
    case K::Expander:
        // The expander alone keeps the caller's variant, its lookahead choice. It is stored
        // unchecked, and sizing refuses values past 3.
        return {kind, variant, sample_rate_hz, StudioProcessorConfig::Plain{}};
    default:
        return {kind, 0, sample_rate_hz, StudioProcessorConfig::Plain{}};
    }
}

// Tries each form in turn, relying on accessors that give null when the config holds a different
// one. Plain configs reach the switch, where the limiter and expander have sizes of their own.
std::expected<StorageFootprint, StorageError> studio_history_footprint(const StudioProcessorConfig& config) {
    if (config.is_error()) {
        return std::unexpected(config.error_code());
    }
    if (const HistoryLinePlan* plan = config.history()) {
        return StorageFootprint{plan->total_bytes, plan->lines};
    }
    if (const RoomLayout* room = config.room()) {
        return StorageFootprint::add_lines({room->predelay.total, room->early.total, room->diffusers.total,
                                            room->tank.total});
    }
    if (const RotaryLinePlan* rotary = config.rotary()) {
        // Doubling a count of 2^63 or more would wrap, so it is refused: 2 x 2^63 is 2^64, which a
        // 64-bit value stores as 0.
        if (rotary->total_bytes >= (std::uint64_t{1} << 63) || rotary->lines >= (std::uint64_t{1} << 63)) {
            return std::unexpected(StorageError::CapacityOverflow);
        }
        return StorageFootprint{2 * rotary->total_bytes, 2 * rotary->lines};
    }
    if (const ResonanceAnalysisConfig* resonance = config.resonance()) {
        // The largest size let through gives 16 x 2^59 = 2^63 bytes, which still fits in 64 bits.
        if (resonance->fft_size > (std::uint64_t{1} << 59)) {
            return std::unexpected(StorageError::CapacityOverflow);
        }
        // A transform size of 2048 takes 16 x 2048 = 32768 bytes in one line. A size of 0 takes no
        // bytes and therefore no line.
        const std::uint64_t bytes = 16 * resonance->fft_size;
        return StorageFootprint{bytes, bytes != 0 ? 1u : 0u};
    }
    switch (config.kind()) {
    case K::Limiter:  // a fixed history, whatever the rate
        return StorageFootprint{kLimiterHistoryBytes, 1};
    case K::Expander: {
        // Documents are not checked for the lookahead choice: one past 3 has
        // no line to size.
        if (config.variant() > 3) {
            return std::unexpected(StorageError::InvalidShape);
        }
        // A lookahead of 64 frames would take 16 x 64 = 1024 bytes in one line, and a choice with
        // no lookahead frames reports zero lines rather than one empty line.
        const std::uint64_t bytes = 16 * ExpanderKernel::lookahead_frames(config.variant());
        return StorageFootprint{bytes, bytes != 0 ? 1u : 0u};
    }
    default:
        return StorageFootprint{};
    }
}

// Gives the cost of one effect: its record plus what is counted beside it. Four kinds answer early
// with their own sums, and the others add their history footprint to one line for the record.
std::expected<StorageFootprint, StorageError> studio_processor_footprint(const StudioProcessorConfig& config) {
    if (config.is_error()) {
        return std::unexpected(config.error_code());
    }
    const std::uint64_t record = record_bytes(config.kind());
    const std::uint64_t fir_bytes = oversampler_fir_shape().bytes;
    switch (config.kind()) {
    case K::Saturation:  // the record and each channel's decimation taps
        // One record and two tap blocks make 3 lines here, and one record and six tap blocks make
        // 7 for the harmonic drive.
        return StorageFootprint{record + 2 * fir_bytes, 3};
    case K::HarmonicDrive:  // the record and the taps of three bands' two channels
        return StorageFootprint{record + 6 * fir_bytes, 7};
    case K::Limiter:
        // The limiter's fixed history is not added here; it is counted in
        // studio_history_footprint.
        return StorageFootprint{record, 1};
    case K::Resonance: {
        // The resonance effect is charged for its prepared transform's layout instead of the 16
        // bytes per point used in history totals. The unchecked pointer relies on
        // studio_processor_config giving this kind its analysis form.
        const auto layout = fft_core::PreparedFft::layout(config.resonance()->fft_size);
        if (!layout) {
            return std::unexpected(StorageError::CapacityOverflow);
        }
        return plus({record, 1}, {layout->bytes, layout->allocations});
    }
    default:
        break;
    }
    // An expander with a variant past 3 fails here, and its error is passed on unchanged.
    const auto history = studio_history_footprint(config);
    if (!history) {
        return history;
    }
    return plus({record, 1}, *history);
}

// Adds each node's history to start_bytes and stops at the first node that fails. Studio records
// and line counts are left out. With no nodes, start_bytes comes back as given.
std::expected<std::uint64_t, EffectGraphError> effect_history_footprint(std::span<const EffectNode> nodes,
                                                                        std::uint64_t start_bytes,
                                                                        float sample_rate_hz) {
    if (!is_effect_sample_rate(sample_rate_hz)) {
        return std::unexpected(EffectGraphError::invalid_sample_rate());
    }
    std::uint64_t total = start_bytes;
    for (const EffectNode& node : nodes) {
        std::uint64_t bytes = 0;
        switch (node.kind.tag) {
        case EffectKindTag::Echo:
            // The sum comes to 8 bytes per line frame, with 4 of the frames written out as the
            // fixed 32: a length of 1004 gives 1000 x 8 + 32 = 8032.
            bytes = (echo_line_length(sample_rate_hz, node.kind.capacity_ms) - 4) * 8 + 32;
            break;
        case EffectKindTag::PlateReverb: {
            const auto layout = PlateReverbLayout::for_sample_rate(sample_rate_hz);
            // A missing layout counts as a broken assumption rather than an input error, because
            // the rate was already checked above.
            pcm_core::require(layout.has_value(), "reverb histories must have addressable storage layouts");
            bytes = layout->total.bytes;
            break;
        }
        case EffectKindTag::Chorus: {
            // Sixty milliseconds are rounded up to whole frames: at 48000 Hz that is 2880, and
            // with 8 extra frames the line takes 8 x 2880 + 64 = 23104 bytes.
            const float c = std::ceil(60.0f * sample_rate_hz / 1000.0f);
            // Negating the comparison makes a NaN fail as well. The check must stay ahead of the
            // integer cast, which is undefined for values that do not fit.
            if (!(c + 8.0f <= static_cast<float>(kMaxLineLength))) {
                return std::unexpected(EffectGraphError::storage(StorageError::CapacityOverflow));
            }
            bytes = 8 * static_cast<std::uint64_t>(c) + 64;
            break;
        }
        case EffectKindTag::Phaser:
            // Each stage counts 32 bytes, so the allowed 2 to 12 stages give 64 to 384 bytes.
            if (node.kind.stages < 2 || node.kind.stages > 12) {
                return std::unexpected(EffectGraphError::storage(StorageError::InvalidShape));
            }
            bytes = 32 * std::uint64_t{node.kind.stages};
            break;
        default:
            // A kind that is neither handled above nor a studio effect adds nothing to the total.
            if (node.kind.is_studio()) {
                const StudioProcessorConfig config =
                    studio_processor_config(node.kind.number(), node.kind.variant, sample_rate_hz);
                const auto history = studio_history_footprint(config);
                if (!history) {
                    return std::unexpected(EffectGraphError::storage(history.error()));
                }
                bytes = history->bytes;
            }
            break;
        }
        // The overflow test runs first, so the comparison with the cap never sees a wrapped total.
        // A total exactly at the cap is accepted.
        if (__builtin_add_overflow(total, bytes, &total) || total > kMaxHistoryBytes) {
            return std::unexpected(EffectGraphError::too_large());
        }
    }
    return total;
}

}  // namespace fx_core

/*
 * Ties each effect kind to a function that gives its parameter rows and a builder that turns
 * values into a runnable effect; fx_kinds() hands out the table. Rows come from the graph's own
 * descriptors through graph_parameters(), or from literal tables here for the strip, pitch shifter
 * and plate. A builder reads its values by row position, so row order and builder indices must
 * change together. It wraps an fx_core kernel in an FxRun, which then processes one stereo frame
 * per call. Some wrappers fix the values at build time, others hand them to the kernel again
 * before each frame.
 */
#include "fx_kinds.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "filter_core/filter_band.hpp"
#include "fx_core/distortion/saturation.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/envelope_filter.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/effect_parameters.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/graph/stereobus.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/modulation/harmonic_tremolo.hpp"
#include "fx_core/multiband/harmonic_drive.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/octave/octave_kernel.hpp"
#include "fx_core/resonance/suppressor.hpp"
#include "fx_core/reverb/dattorro.hpp"
#include "fx_core/spatial/room.hpp"
#include "fx_core/stretch/vocoder.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "fx_delay_kinds.hpp"

namespace analysis_probe {
namespace {

using filter_core::StereoFrame;

// Marks an open end of a range: a row from -kAny to kAny has no finite limit in its table, so the
// table itself rules out no finite value.
constexpr double kAny = std::numeric_limits<double>::infinity();

// ---- eq-band: the graph's filter-band node (variant = FilterBandType) ----


bool is_pass_type(unsigned variant) {
    // Decides how build_band() reads its values: these two types carry no gain value, so their
    // list is one shorter than that of the other types.
    return variant == static_cast<unsigned>(filter_core::FilterBandType::LowPass) ||
           variant == static_cast<unsigned>(filter_core::FilterBandType::HighPass);
}

// The row list depends on the variant, and graph_parameters() keeps a separate table for each, so
// rows fetched for one band type must not be paired with values meant for another.
std::span<const FxParameter> band_parameters(unsigned variant) {
    return graph_parameters(fx_core::EffectNodeKind::filter_band(static_cast<std::uint8_t>(variant)));
}

// The band gets its settings in the constructor only, so a run keeps one setting from its first
// frame to its last.
class BandRun final : public FxRun {
public:
    BandRun(const filter_core::FilterBandSettings& s, float rate) : band_(s, rate) {}
    StereoFrame process_frame(StereoFrame f, double) override { return band_.process_frame(f.left, f.right); }
    std::optional<bool> is_silent() const override { return band_.is_silent(); }

private:
    filter_core::FilterBand band_;
};

// The value positions shift with the type. For a pass type, values {a, b} become the record {a,
// 0.0, b, variant}; for the others, {a, b, c} become {a, b, c, variant}. Reading v[2] for a pass
// type would run past its two values.
std::expected<std::unique_ptr<FxRun>, std::string> build_band(std::span<const double> v, unsigned variant, float rate) {
    // Low-pass and high-pass bands are built with gain 0.
    const filter_core::FilterBandSettings s = is_pass_type(variant)
                                                  ? filter_core::FilterBandSettings{v[0], 0.0, v[1], static_cast<std::uint8_t>(variant)}
                                                  : filter_core::FilterBandSettings{v[0], v[1], v[2], static_cast<std::uint8_t>(variant)};
    return std::make_unique<BandRun>(s, rate);
}

// ---- strip: the track effects strip, parameters by record field ----

constexpr std::array<FxParameter, 12> kStripRows{{
    {"schema_version", 1.0, 0.0, 4294967295.0, true},
    {"low_shelf_gain", 0.0, -kAny, kAny},
    {"middle_gain", 0.0, -kAny, kAny},
    {"high_shelf_gain", 0.0, -kAny, kAny},
    {"threshold", -18.0, -kAny, kAny},
    {"ratio", 4.0, -kAny, kAny},
    {"attack", 10.0, -kAny, kAny},
    {"release", 120.0, -kAny, kAny},
    {"knee", 6.0, -kAny, kAny},
    {"makeup_gain", 0.0, -kAny, kAny},
    {"enabled", 0.0, 0.0, 1.0, true},
    {"bypass", 1.0, 0.0, 1.0, true},
}};

// A row's position is the index build_strip() uses: row 0 is the schema version, rows 1 to 3 the
// gains, 4 to 10 the compressor and 11 the bypass. At the defaults the compressor's enabled flag
// is false and bypass is true, so both have to be set to change that.
std::span<const FxParameter> strip_parameters(unsigned) { return kStripRows; }

// Overrides neither is_silent() nor latency_frames(), so both answers are the FxRun defaults.
class StripRun final : public FxRun {
public:
    explicit StripRun(fx_core::TrackEffects strip) : strip_(std::move(strip)) {}
    StereoFrame process_frame(StereoFrame f, double) override { return strip_.process_frame(f); }

private:
    fx_core::TrackEffects strip_;
};

// Fails with the strip's own error text when create() refuses the settings; since most rows are
// unbounded, that is where a finite but unusable value can be turned down.
std::expected<std::unique_ptr<FxRun>, std::string> build_strip(std::span<const double> v, unsigned, float rate) {
    const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
    fx_core::TrackEffectsSettings s;
    // The row's range, 0 to 4294967295, is exactly that of a 32-bit unsigned integer, so a value
    // within it converts without overflow; a fraction is cut off.
    s.schema_version = static_cast<std::uint32_t>(v[0]);
    s.low_shelf_gain = f(1);
    s.middle_gain = f(2);
    s.high_shelf_gain = f(3);
    // Filled by position: threshold, ratio, attack, release, knee, makeup gain, enabled. The order
    // has to match both the rows 4 to 10 and the members of the compressor record.
    s.compressor = {f(4), f(5), f(6), f(7), f(8), f(9), v[10] != 0.0};
    s.bypass = v[11] != 0.0;
    auto strip = fx_core::TrackEffects::create(s, rate);
    if (!strip) {
        return std::unexpected(fx_core::to_string(strip.error()));
    }
    return std::make_unique<StripRun>(std::move(*strip));
}

// ---- bus-compressor: the graph's bus compressor node ----


std::span<const FxParameter> bus_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::BusCompressor));
}

// Unlike DynamicsRun, this passes no values between frames: the kernel works from what
// from_parameters() gave it at build time.
class BusRun final : public FxRun {
public:
    explicit BusRun(fx_core::BusCompressorKernel kernel) : kernel_(kernel) {}
    StereoFrame process_frame(StereoFrame f, double) override { return kernel_.process_frame(f); }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::BusCompressorKernel kernel_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_bus(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<BusRun>(fx_core::BusCompressorKernel::from_parameters(v, rate));
}

// ---- pitch-shifter: one output pitch shifter per channel ----

constexpr std::array<FxParameter, 1> kShifterRows{{{"semitones", 0.0, -kAny, kAny}}};

std::span<const FxParameter> shifter_parameters(unsigned) { return kShifterRows; }

// One shifter per channel, because each processes a single stream of samples; sharing one would
// interleave left and right in its state. Both get the same shift, so the channels are transposed
// alike.
class ShifterRun final : public FxRun {
public:
    ShifterRun(float semitones, float rate) : left_(rate), right_(rate) {
        left_.set_semitones(semitones);
        right_.set_semitones(semitones);
    }
    StereoFrame process_frame(StereoFrame f, double) override {
        return {left_.process_sample(f.left), right_.process_sample(f.right)};
    }

private:
    fx_core::OutputPitchShifter left_;
    fx_core::OutputPitchShifter right_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_shifter(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<ShifterRun>(static_cast<float>(v[0]), rate);
}

// ---- the dynamics nodes: built from their values in descriptor order, and
// handed the same values before every frame as the graph does ----

template <class Kernel>
class DynamicsRun final : public FxRun {
public:
    // Copies the values into a vector of its own, since process_frame() needs them long after the
    // builder's span may have ended.
    DynamicsRun(Kernel kernel, std::span<const double> values) : kernel_(std::move(kernel)), values_(values.begin(), values.end()) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        // Comes before the frame is processed so that the kernel sees the same order of calls as
        // in the graph, even though the values never change during a run.
        kernel_.apply_settings(values_);
        return kernel_.process_frame(f);
    }
    // Takes the latency from whatever the kernel offers, chosen at compile time: a const
    // latency_frames() first, then a static kLatencyFrames, else 0. The order matters for a kernel
    // with both, where the function wins over the constant. A kernel that names its latency in
    // some other way would compile and report 0.
    std::uint64_t latency_frames() const override {
        if constexpr (requires(const Kernel& k) { k.latency_frames(); }) {
            return kernel_.latency_frames();
        } else if constexpr (requires { Kernel::kLatencyFrames; }) {
            return Kernel::kLatencyFrames;
        } else {
            return 0;
        }
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    Kernel kernel_;
    std::vector<double> values_;
};

// Serves any kernel that can be constructed from (values, rate) and has apply_settings(),
// process_frame() and is_silent(). The same values go to the constructor and to the wrapper, so
// the first apply_settings() repeats what the kernel was built with.
template <class Kernel>
std::expected<std::unique_ptr<FxRun>, std::string> build_dynamics(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<DynamicsRun<Kernel>>(Kernel(v, rate), v);
}


std::span<const FxParameter> compressor_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Compressor));
}


std::span<const FxParameter> multiband_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Multiband));
}


std::span<const FxParameter> expander_parameters(unsigned variant) {
    return graph_parameters(fx_core::EffectNodeKind::expander(static_cast<std::uint8_t>(variant)));
}

// The variant is the node's lookahead choice.
std::expected<std::unique_ptr<FxRun>, std::string> build_expander(std::span<const double> v, unsigned variant,
                                                                   float rate) {
    // Does not go through build_dynamics() because this kernel's constructor takes the variant
    // between the values and the rate. From here on it runs like the other dynamics kernels.
    return std::make_unique<DynamicsRun<fx_core::ExpanderKernel>>(
        fx_core::ExpanderKernel(v, static_cast<std::uint8_t>(variant), rate), v);
}


std::span<const FxParameter> dynamic_eq_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::DynamicEq));
}


std::span<const FxParameter> de_esser_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::DeEsser));
}


std::span<const FxParameter> transient_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::TransientShaper));
}


std::span<const FxParameter> limiter_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Limiter));
}

// ---- room and acoustic-room ----



std::span<const FxParameter> room_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Room));
}
std::span<const FxParameter> acoustic_room_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::AcousticRoom));
}

// The rooms, drives and listening kernels are built from their values in
// descriptor order and handed the same values again before every frame, as
// the graph does (the kernels derive nothing for values that did not change).

class RoomRun final : public FxRun {
public:
    // Shared by both room kinds, which differ in how the kernel was created and in which setter
    // process_frame() calls.
    RoomRun(fx_core::RoomKernel kernel, std::span<const double> values)
        : kernel_(std::move(kernel)), values_(values.begin(), values.end()) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        // Both kinds are held as a RoomKernel, so the kernel itself has to tell which setter fits.
        // The values are in the order of the kind that built it, and the other kind's setter would
        // read them by the wrong descriptor list.
        if (kernel_.acoustic()) {
            fx_core::AcousticRoomKernel::set_parameters(kernel_, values_);
        } else {
            kernel_.set_parameters(values_);
        }
        return kernel_.process_frame(f);
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::RoomKernel kernel_;
    std::vector<double> values_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_room(std::span<const double> v, unsigned, float rate) {
    auto layout = fx_core::room_line_lengths(rate);
    // The line lengths depend on the rate and can be refused; the check has to come before the
    // layout is dereferenced below.
    if (!layout) {
        return std::unexpected(std::string(dsp_core::to_string(layout.error())));
    }
    return std::make_unique<RoomRun>(fx_core::RoomKernel(*layout, fx_core::RoomSettings::from_parameters(v)), v);
}

std::expected<std::unique_ptr<FxRun>, std::string> build_acoustic_room(std::span<const double> v, unsigned,
                                                                      float rate) {
    auto layout = fx_core::room_line_lengths(rate);
    if (!layout) {
        return std::unexpected(std::string(dsp_core::to_string(layout.error())));
    }
    // create() gives a kernel that RoomRun can hold as a RoomKernel. The values are passed a
    // second time, unparsed, because the setter called before each frame takes the raw list and
    // not the settings record.
    return std::make_unique<RoomRun>(
        fx_core::AcousticRoomKernel::create(*layout, fx_core::AcousticRoomSettings::from_parameters(v)), v);
}

// ---- plate: the plate reverb by its fields ----

constexpr std::array<FxParameter, 9> kPlateRows{{
    {"decay", 0.8, 0.0, 0.999},
    {"damping", 0.4, 0.0, 0.999},
    {"mix", 0.3, 0.0, 1.0},
    {"predelay_ms", 20.0, 0.0, 200.0},
    {"input_diffusion", 1.0, 0.0, 1.0},
    {"tank_diffusion", 1.0, 0.0, 1.0},
    {"low_cut_hz", 0.0, 0.0, 2400.0},
    {"high_cut_hz", 0.0, 0.0, 20000.0},
    {"width", 1.0, 0.0, 2.0},
}};

// build_plate() reads these rows by index, 0 for decay up to 8 for width, so a row inserted in the
// middle would shift each later value into the wrong setting.
std::span<const FxParameter> plate_parameters(unsigned) { return kPlateRows; }

// Holds no copy of the values: build_plate() has set the kernel up completely, and nothing is
// applied again between frames.
class PlateRun final : public FxRun {
public:
    explicit PlateRun(fx_core::PlateReverbKernel kernel) : kernel_(std::move(kernel)) {}
    StereoFrame process_frame(StereoFrame f, double) override { return kernel_.process_frame(f.left, f.right); }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::PlateReverbKernel kernel_;
};

// Configured once, as the graph does before its first frame: the smoothed
// diffusions start at their targets and the cuts without glide.
std::expected<std::unique_ptr<FxRun>, std::string> build_plate(std::span<const double> v, unsigned, float rate) {
    auto layout = fx_core::PlateReverbLayout::for_sample_rate(rate);
    if (!layout) {
        return std::unexpected(std::string(dsp_core::to_string(layout.error())));
    }
    // The kernel is configured as a local object and moved into the run only when complete, so no
    // frame can be processed with half of the settings.
    fx_core::PlateReverbKernel kernel(*layout);
    const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
    kernel.set_decay(f(0));
    kernel.set_damping(f(1));
    kernel.mix = f(2);
    kernel.predelay_ms = f(3);
    // The current value and its target are set together. With the target alone, the first frames
    // would run with the diffusion still moving from the kernel's initial value.
    kernel.input_diffusion = kernel.input_diffusion_target = f(4);
    kernel.tank_diffusion = kernel.tank_diffusion_target = f(5);
    kernel.cut_filters.set_cutoffs(v[6], v[7], false);
    kernel.cut_filters.set_width(v[8]);
    return std::make_unique<PlateRun>(std::move(kernel));
}

// ---- bus-imager: the stereo bus imager by its descriptor names ----

std::span<const FxParameter> imager_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::StereoBusImager));
}

// The values are stored first and the kernel is then built from the stored copy, the same one that
// is applied before each frame.
class ImagerRun final : public FxRun {
public:
    ImagerRun(std::span<const double> values, float rate)
        : values_(values.begin(), values.end()), kernel_(values_, rate) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        kernel_.apply_settings(values_);
        return kernel_.process_frame(f.left, f.right);
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    // Must stay declared before kernel_: members are initialised in declaration order, and the
    // kernel's constructor reads this vector.
    std::vector<double> values_;
    fx_core::StereoBusImagerKernel kernel_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_imager(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<ImagerRun>(v, rate);
}

// A kernel with a settings record (Settings::from_parameters), built by
// `make` and handed the record by apply_settings() before every frame.
template <class Kernel, class Settings>
class SettingsRun final : public FxRun {
public:
    // `make` is called once, inside this constructor, with the stored settings. The builders'
    // lambdas can therefore capture the rate by reference, as they are not kept after
    // construction.
    template <class Make>
    SettingsRun(std::span<const double> v, Make&& make)
        : settings_(Settings::from_parameters(v)), kernel_(make(settings_)) {}
    StereoFrame process_frame(StereoFrame f, double tempo_bpm) override {
        kernel_.apply_settings(settings_);
        // Only a kernel whose process_frame() accepts a tempo receives it; for the others the
        // tempo is dropped. The choice is made at compile time, so one wrapper serves both forms.
        if constexpr (requires { kernel_.process_frame(f, tempo_bpm); }) {
            return kernel_.process_frame(f, tempo_bpm);
        } else {
            return kernel_.process_frame(f);
        }
    }
    std::uint64_t latency_frames() const override {
        // Here only a latency_frames() member counts. Unlike DynamicsRun, a static kLatencyFrames
        // is not looked for, and a kernel without the member reports 0.
        if constexpr (requires { kernel_.latency_frames(); }) {
            return kernel_.latency_frames();
        } else {
            return 0;
        }
    }
    std::optional<bool> is_silent() const override {
        // The branch not taken is discarded at compile time, so the other settings records need
        // not have the three fields used here.
        if constexpr (std::is_same_v<Kernel, fx_core::EnvelopeFilterKernel>) {
            // The graph asks with the node's "Dry/wet", "Listen to sidechain"
            // and "Low-end protection" values.
            return kernel_.is_silent(settings_.dry_wet, settings_.listen_to_sidechain,
                                     settings_.low_end_protection_hz);
        } else {
            return kernel_.is_silent();
        }
    }

private:
    // Must stay declared before kernel_, since the constructor passes the finished settings to
    // `make` to build the kernel.
    Settings settings_;
    Kernel kernel_;
};

// ---- saturation ----


std::span<const FxParameter> saturation_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Saturation));
}


std::expected<std::unique_ptr<FxRun>, std::string> build_saturation(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::SaturationKernel, fx_core::SaturationSettings>>(
        v, [&](const fx_core::SaturationSettings& s) { return fx_core::SaturationKernel(s, rate); });
}

// ---- harmonic-drive ----


std::span<const FxParameter> drive_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::HarmonicDrive));
}


std::expected<std::unique_ptr<FxRun>, std::string> build_drive(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::HarmonicDriveKernel, fx_core::HarmonicDriveSettings>>(
        v, [&](const fx_core::HarmonicDriveSettings& s) { return fx_core::HarmonicDriveKernel(s, rate); });
}

// ---- resonance: the resonance suppressor ----


std::span<const FxParameter> resonance_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Resonance));
}


std::expected<std::unique_ptr<FxRun>, std::string> build_resonance(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::ResonanceKernel, fx_core::ResonanceSettings>>(
        v, [&](const fx_core::ResonanceSettings& s) {
            // The rate reaches this kernel only through the analysis configuration, which comes
            // first; the settings follow, unlike the (settings, rate) order of its neighbours.
            return fx_core::ResonanceKernel(fx_core::resonance_analysis_config(rate), s);
        });
}

// ---- octave ----


std::span<const FxParameter> octave_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Octave));
}


std::expected<std::unique_ptr<FxRun>, std::string> build_octave(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::OctaveKernel, fx_core::OctaveSettings>>(
        v, [&](const fx_core::OctaveSettings& s) { return fx_core::OctaveKernel(s, rate); });
}

// ---- harmonic-tremolo ("Timing division" is the graph's index 0 .. 7) ----


std::span<const FxParameter> tremolo_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::HarmonicTremolo));
}


std::expected<std::unique_ptr<FxRun>, std::string> build_tremolo(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::HarmonicTremoloKernel, fx_core::HarmonicTremoloSettings>>(
        v, [&](const fx_core::HarmonicTremoloSettings& s) { return fx_core::HarmonicTremoloKernel(s, rate); });
}

// ---- envelope-filter ----


std::span<const FxParameter> envelope_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::EnvelopeFilter));
}


std::expected<std::unique_ptr<FxRun>, std::string> build_envelope(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::EnvelopeFilterKernel, fx_core::EnvelopeFilterSettings>>(
        v, [&](const fx_core::EnvelopeFilterSettings& s) { return fx_core::EnvelopeFilterKernel(s, rate); });
}

// The number after the name is an upper bound that the variant stays below: the phaser's 13 allows
// 12 as its largest, and eq-band's 5 allows 4. The last two numbers, given for the phaser alone,
// are its smallest variant and its default. Rows and builder must belong to the same kind, because
// the builder trusts the row order.
constexpr FxKind kKinds[] = {
    {"eq-band", 5, band_parameters, build_band},
    {"strip", 1, strip_parameters, build_strip},
    {"bus-compressor", 1, bus_parameters, build_bus},
    {"pitch-shifter", 1, shifter_parameters, build_shifter},
    {"compressor", 1, compressor_parameters, build_dynamics<fx_core::CompressorKernel>},
    {"multiband", 1, multiband_parameters, build_dynamics<fx_core::MultibandKernel>},
    {"expander", 4, expander_parameters, build_expander},
    {"dynamic-eq", 1, dynamic_eq_parameters, build_dynamics<fx_core::DynamicEqKernel>},
    {"de-esser", 1, de_esser_parameters, build_dynamics<fx_core::DeEsserKernel>},
    {"transient-shaper", 1, transient_parameters, build_dynamics<fx_core::TransientShaperKernel>},
    {"limiter", 1, limiter_parameters, build_dynamics<fx_core::LimiterKernel>},
    {"room", 1, room_parameters, build_room},
    {"acoustic-room", 1, acoustic_room_parameters, build_acoustic_room},
    {"plate", 1, plate_parameters, build_plate},
    {"bus-imager", 1, imager_parameters, build_imager},
    {"saturation", 1, saturation_parameters, build_saturation},
    {"harmonic-drive", 1, drive_parameters, build_drive},
    {"resonance", 1, resonance_parameters, build_resonance},
    {"octave", 1, octave_parameters, build_octave},
    {"harmonic-tremolo", 1, tremolo_parameters, build_tremolo},
    {"envelope-filter", 1, envelope_parameters, build_envelope},
    {"echo", 1, echo_parameters, build_echo},
    {"stereo-delay", 1, stereo_delay_parameters, build_stereo_delay},
    {"pattern-delay", 1, pattern_delay_parameters, build_pattern_delay},
    {"chorus", 1, chorus_parameters, build_chorus},
    {"stereo-chorus", 1, stereo_chorus_parameters, build_stereo_chorus},
    {"flanger", 1, flanger_parameters, build_flanger},
    // The variant is the all-pass stage count, 2 .. 12; 4 without --variant.
    {"phaser", 13, phaser_parameters, build_phaser, 2, 4},
    {"stereo-phaser", 1, stereo_phaser_parameters, build_stereo_phaser},
    {"stereo-detune", 1, stereo_detune_parameters, build_stereo_detune},
    {"rotary", 1, rotary_parameters, build_rotary},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const FxKind> fx_kinds() { return kKinds; }

// Builds the rows on the first request for a kind and payload and returns the stored table
// afterwards. The span points into the static map: std::map does not move its elements when others
// are added, and a filled table is not changed again, so spans handed out earlier stay valid.
std::span<const FxParameter> graph_parameters(const fx_core::EffectNodeKind& kind) {
    // One table per kind and payload, kept for the run.
    static std::map<std::tuple<std::uint8_t, std::uint8_t, float, std::uint32_t>, std::vector<FxParameter>> tables;
    // The key holds the payload as well as the kind number, since the descriptors may differ
    // between variants, capacities or stage counts. Looking up a new key inserts an empty table,
    // which the next test takes as not yet filled.
    auto& rows = tables[{kind.number(), kind.variant, kind.capacity_ms, kind.stages}];
    if (rows.empty()) {
        for (const fx_core::EffectParameterDescriptor& d : kind.descriptors()) {
            // The graph's cap at 8000 Hz of an unbounded row gives its share
            // of the rate.
            fx_core::EffectParameterDescriptor unbounded = d;
            // The row's own maximum is replaced for this test only. Left in place, a maximum of
            // 1000 would hide a cap of 3600, and the row would wrongly look independent of the
            // rate.
            unbounded.maximum = std::numeric_limits<double>::max();
            // For example, a cap of 3600 at 8000 Hz gives 3600 / 8000 = 0.45 of the rate, which is
            // 21600 at 48000 Hz. A row that comes back with its huge maximum unchanged has no such
            // cap.
            const double capped = fx_core::parameter_domain_at_rate(unbounded, 8000.0f)->maximum;
            const bool at_rate = capped < unbounded.maximum;
            // Keeps the descriptor's original maximum beside the share, so whoever brings the row
            // to a rate has both limits. For a row without a cap the flag is false and 0.45 is
            // only a filler.
            rows.push_back({d.name, d.default_value, d.minimum, d.maximum, d.discrete, at_rate,
                            at_rate ? capped / 8000.0 : 0.45});
        }
    }
    return rows;
}

}  // namespace analysis_probe

// A wavetable bank: band-limited versions (levels, richest first) of one
// morphing wavetable, each level a list of frames of one period (f32
// samples, a power-of-two length), with one gain per level and the data the
// validated moment road reads (per frame its harmonic series and derivative
// bounds, per level its cell polynomials, frame grid and fallbacks, moment
// trees for the first levels, and the bank's error coefficients).
//
// `build_wavetable_bank` (synth_core/wavetable_bank.hpp) makes banks from
// frames; `create` checks every shape the reads rely on and refuses the
// rest with a reason. A bank is immutable once created and shared read-only
// by every node and voice that names it (any thread); the reads allocate
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp_core/enclosure.hpp"
#include "dsp_core/periodic/frames.hpp"
#include "dsp_core/periodic/moment_tree.hpp"
#include "dsp_core/periodic/taylor.hpp"

namespace synth_core::wavetable {

inline constexpr std::size_t maximum_wavetable_frames = 256;
inline constexpr std::size_t smallest_cell_table = 8;
inline constexpr std::size_t largest_cell_table = 65536;
inline constexpr std::size_t derivative_bound_count = 25;

struct WavetableLevel {
    std::vector<std::vector<float>> frames;  // one period each, a power-of-two length
    std::uint64_t harmonics = 0;             // the highest harmonic the level holds
};

// One frame's waveform as a harmonic series: f(x) = sum over h of
// 2 (re_h cos 2 pi h x - im_h sin 2 pi h x), entry h - 1 for harmonic h,
// and bounds B_k >= |f^(k)(x)| / k! for every phase x (B_0 = 0: silent).
struct FrameSeries {
    std::vector<dsp_core::HarmonicCoefficient> coefficients;
    std::array<double, derivative_bound_count> bounds{};
    bool zero = false;  // the series is identically zero
};

// A frame's moment tree with its node storage and the two quadrature
// constants of its cells (the tree's value and slope bounds).
struct FrameReader {
    std::vector<dsp_core::BernsteinMoments> nodes;
    std::uint64_t cells = 0;
    std::array<double, 2> quadrature{};

    // A view on the nodes; valid while the reader lives.
    dsp_core::MomentTree tree() const;
};

// Everything of one level the moment road reads.
struct LevelReconstruction {
    std::vector<FrameSeries> series;                      // one per frame
    std::vector<std::vector<dsp_core::FrameCell>> cells;  // one table per frame, a cell per sample
    dsp_core::FrameGrid grid;                             // over the level's cell tables
    std::uint64_t grid_harmonics = 0;                     // the level's harmonic count
    std::vector<dsp_core::Enclosure> fallbacks;           // per frame, its value range
    std::vector<FrameReader> readers;                     // empty, or one per frame
};

struct WavetableErrorCoefficients {
    double magnitude = 0.0;  // M >= max |f| over every frame
    double phase = 0.0;      // read error per turn of phase error
    double position = 0.0;   // read error per unit of morph error
    double constant = 0.0;   // read error of any read
    double cell = 0.0;       // epsilon: |cell polynomial - f| within a cell
};

struct WavetableReconstruction {
    std::vector<LevelReconstruction> levels;              // one per bank level
    std::vector<dsp_core::PeriodicFactorEntry> factors;   // harmonics 1..the first level's
    dsp_core::Enclosure rotor_rate{};                     // encloses 2 pi
    WavetableErrorCoefficients errors;
};

enum class WavetableBankFault : std::uint8_t {
    NoLevel,
    EmptyLevel,
    EmptyFrame,
    LengthNotPowerOfTwo,
    FrameCount,
    UnequalFrameCounts,
    GainCount,
    CellTables,
    SeriesAboveHarmonics,
    GridMismatch,
    TreeMismatch,
    FallbackMismatch,
};

struct WavetableBankError {
    WavetableBankFault fault = WavetableBankFault::NoLevel;
    std::string reason;  // names the level and frame
};

class WavetableBank {
public:
    // The bank, or why its shape is refused. Bounds and gains are taken as
    // given (the reads and the moment road check their own values).
    [[nodiscard]] static std::expected<std::shared_ptr<const WavetableBank>, WavetableBankError> create(
        std::vector<WavetableLevel> levels, std::vector<double> gains, WavetableReconstruction reconstruction);

    WavetableBank(const WavetableBank&) = delete;
    WavetableBank& operator=(const WavetableBank&) = delete;

    std::span<const WavetableLevel> levels() const { return levels_; }
    std::span<const double> gains() const { return gains_; }
    const WavetableReconstruction& reconstruction() const { return reconstruction_; }
    std::size_t frame_count() const { return levels_.front().frames.size(); }

    // Frame `frame` of level `level` as the periodic series of the Taylor
    // batches (views into this bank).
    dsp_core::PeriodicSeries periodic_series(std::size_t level, std::size_t frame) const;

    // One sample at |f| = `frequency` Hz: the richest level whose highest
    // harmonic stays at or below 0.45 x rate, crossfaded towards the next
    // level near its limit, each level morphed between two frames at
    // `morph` and read at phase `phase` (turns) by Catmull-Rom
    // interpolation. The caller checked that the phase is finite and the
    // rate a positive finite number.
    float render_sample(float frequency, float rate, double phase, float morph) const;

    // One level's frames morphed at m (non-finite 0, clamped to [0, 1]) and
    // read at phase r. An empty frame list stops the program.
    static float read_level(std::span<const std::vector<float>> frames, double phase, float morph);

private:
    WavetableBank(std::vector<WavetableLevel> levels, std::vector<double> gains,
                  WavetableReconstruction reconstruction)
        : levels_(std::move(levels)), gains_(std::move(gains)), reconstruction_(std::move(reconstruction)) {}

    std::vector<WavetableLevel> levels_;
    std::vector<double> gains_;
    WavetableReconstruction reconstruction_;
};

using SharedWavetableBank = std::shared_ptr<const WavetableBank>;

}  // namespace synth_core::wavetable

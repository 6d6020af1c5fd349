// Building a wavetable bank for the modular synthesizer's Wavetable nodes:
// from single-cycle frames or from harmonic amplitudes, the band-limited
// mip levels (each frame's harmonic series cut at the level's limit and
// sampled once per period), the level gains and everything the validated
// Moment20 road reads (per frame its series and derivative bounds, per
// level its cell polynomials, frame grid and fallbacks, and the bank's error
// coefficients), every bound derived with outward rounding so that it holds
// for the frames and cells as they are stored.
//
// A frame's waveform is the series it defines: the harmonics given, or
// those of the single cycle's discrete Fourier transform (its mean and, for
// an even length, its Nyquist term are dropped). Building allocates and takes
// time proportional to the frames, levels and frame lengths (fast Fourier
// transforms); do it off the audio thread. Any thread; the bank is
// immutable and shared read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace synth_core::wavetable {

class WavetableBank;

inline constexpr std::size_t maximum_bank_frames = 256;
inline constexpr std::uint64_t maximum_bank_harmonics = 4096;
inline constexpr std::size_t maximum_cycle_samples = 65536;
// Samples over every level and frame, about 136 bytes each once built (the
// sample beside its two 64-byte cells): 2^23 keeps a built bank near
// 1.1 GB, the most a patch may ask for one bank, refused before anything
// is built. At the default lengths (16 samples per period of each level's
// top harmonic, halving levels) that is some 255 frames of 1024 harmonics,
// or 63 frames of the full 4096.
inline constexpr std::uint64_t maximum_bank_samples = std::uint64_t{1} << 23;

// One frame of the morph: one period of samples, or the sine amplitudes of
// its harmonics (entry h - 1 for harmonic h, a sin(2 pi h x + phase)) with
// optional phases in radians (empty: all 0).
struct WavetableFrameSource {
    std::vector<float> cycle;
    std::vector<double> amplitudes;
    std::vector<double> phases;
};

struct WavetableBankRequest {
    std::vector<WavetableFrameSource> frames;  // 1 to 256, morphed in order
    // The highest harmonic of each level, richest first and falling from
    // level to level; empty: the frames' harmonic count, then halved down
    // to 1.
    std::vector<std::uint64_t> level_harmonics;
    // Samples per frame at every level (a power of two from 8 to 65536,
    // above twice the level's harmonics); none: 16 per period of the
    // level's highest harmonic, rounded up to a power of two (64 to 65536).
    std::optional<std::uint32_t> frame_length;
};

struct WavetableBuildError {
    std::string reason;  // names the frame, level or field at fault
};

class WavetableBankPlan;

// A request checked and measured: every refusal of its shape given, each
// frame's harmonic series worked out (a transform of a cycle), the levels
// and frame lengths chosen, nothing of the bank itself allocated. What a
// caller holding several banks to a total sizes them with before it builds
// any; the build from a plan does not work the series out again.
[[nodiscard]] std::expected<WavetableBankPlan, WavetableBuildError> plan_wavetable_bank(
    const WavetableBankRequest& request);

[[nodiscard]] std::expected<std::shared_ptr<const WavetableBank>, WavetableBuildError> build_wavetable_bank(
    const WavetableBankPlan& plan);
// plan_wavetable_bank, then the build.
[[nodiscard]] std::expected<std::shared_ptr<const WavetableBank>, WavetableBuildError> build_wavetable_bank(
    const WavetableBankRequest& request);

class WavetableBankPlan {
public:
    // The samples over every level and frame that the bank holds (about
    // 136 bytes each once built).
    std::uint64_t samples() const;

private:
    struct Shape;
    explicit WavetableBankPlan(std::shared_ptr<const Shape> shape) : shape_(std::move(shape)) {}
    friend std::expected<WavetableBankPlan, WavetableBuildError> plan_wavetable_bank(const WavetableBankRequest&);
    friend std::expected<std::shared_ptr<const WavetableBank>, WavetableBuildError> build_wavetable_bank(
        const WavetableBankPlan&);

    std::shared_ptr<const Shape> shape_;
};

}  // namespace synth_core::wavetable

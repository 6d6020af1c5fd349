// The partial nodes: Additive (sine partials, each with its own contour
// envelope, at ratios of the tuning frequency) and SpectralMorph (partials
// whose ratios and coefficients come from a spectral bank's frames, mixed
// at a scan position). Partial phases are binary64 cycles; partials at or
// above 0.45 cycles per sample are silenced, those above 0.4 faded. The
// ticks read binary32 inputs and controls, sum in binary64 and allocate
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth/modular/nodes/envelope/contour.hpp"

namespace synth_core::modular {

// Controls per partial: the kind's four, the nine contour settings and the
// reset flag.
inline constexpr std::size_t partial_control_block = 14;
inline constexpr std::size_t additive_partial_head = 7;
inline constexpr std::size_t spectral_partial_head = 11;

struct PartialEntry {
    double phase = 0.0;  // cycles in [0, 1)
    ContourLaw law;
};

// The fade of a partial stepping `step` cycles per sample: 1 up to 0.4, a
// smoothstep down to 0 at 0.45, 0 from there on.
double partial_band_fade(double step);
// p wrapped into [0, 1); a non-finite phase restarts at 0.
double wrap_partial_phase(double p);
// sin(2 pi t) for a phase t in cycles: t reduced exactly, then a series
// within a few units of the last place (0 for a non-finite t).
double partial_sine(double t);

struct PartialAdapter {
    std::vector<PartialEntry> partials;
    std::optional<ContourCurveCache> cache;
    TuningCache tuning;
    double sample_rate = 48000.0;
    std::size_t head = additive_partial_head;  // the first partial control
    bool gate_connected = false;

    // The partial entries (at least 14 controls per partial past `head`:
    // "compiled partial controls match storage layout" otherwise), each
    // contour law built from its controls, the cache empty when asked for.
    static PartialAdapter create(std::uint8_t count, std::size_t head, std::span<const float> controls,
                                 float sample_rate, bool curve_cache, bool gate_connected);
    // The partials a tick runs: min((controls - head) / 14, count).
    std::size_t active_partials(std::size_t controls) const;
    // Additive's start phases: frac(ratio_i x `start_phase`), the ratios
    // from `controls`.
    void set_additive_phases(double start_phase, std::span<const float> controls);
    // Phase step, envelope refresh (when `changed`) and step, the envelope
    // factor and fade of partial i; returns the fade (0: skip) and sets
    // `g` and `p_old`.
    double advance(std::size_t i, double ratio, double f0, float gate, bool changed, std::span<const float> controls,
                   double& g, double& p_old);
    // Additive's tick: inputs 0-2 pitch, 3 phase modulation, 4 gate.
    void tick(std::span<const float> inputs, std::span<const float> controls, bool changed, std::span<float> outputs);
    // Every entry and the cache into a twin of the same shape ("checkpoint
    // construction shape" otherwise).
    void copy_checkpoint(const PartialAdapter& source);
    // Note start of the envelopes: a gate-on when the gate input is not
    // connected.
    void note_start(std::span<const float> controls);
    // Every partial envelope back to idle at level 0.
    void clear_envelopes();
};

struct SpectralAdapter {
    PartialAdapter partials;
    std::shared_ptr<const ModularSpectralBank> bank;
    float note_start_phase = 0.0f;
    SpectralInterpolation interpolation = SpectralInterpolation::Polar;
    bool restart_pending = true;

    static SpectralAdapter create(const GraphNode& node, std::span<const float> controls, float sample_rate,
                                  bool curve_cache);
    // Inputs 0-2 pitch, 3 phase modulation, 4 gate, 5 morph CV.
    void tick(std::span<const float> inputs, std::span<const float> controls, bool changed, std::span<float> outputs);
    void copy_checkpoint(const SpectralAdapter& source);
};

// The scan position s of a SpectralMorph tick: the morph between scan start
// and scan end, clamped to [0, 1] (non-finite 0).
double spectral_scan_position(std::span<const float> inputs, std::span<const float> controls);

// The bytes the partial entries of `count` partials take (one allocation).
std::uint64_t partial_entry_bytes(std::uint8_t count);

}  // namespace synth_core::modular

// The source nodes and their laws: the sine source (FmOperator with binary32
// FM arithmetic), the wavetable source (Wavetable) and the native FM node
// (FmOperator with binary64 FM arithmetic). A law is bound once, when the
// voice's node states are built: LegacyPoint, a wrapped phase read once per
// output sample, or Reconstructed20 (sine and native FM only), the phase
// trajectory rebuilt from the last 20 samples' controls, read at 32
// sub-samples and decimated. Rendering allocates nothing; one owner, one
// thread. Checkpoint copies go into a twin of the same law and layout.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>

#include "dsp_core/memory.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth/modular/nodes/oscillators/oscillator_nodes.hpp"
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"
#include "synth/wavetable/bank.hpp"

namespace synth_core::modular {

// The per-voice kernel state of a reconstructed source in one allocation.
// Copying constructs a second state on the same plan (it allocates);
// assigning is the checkpoint copy (decimator, phase, history, primed,
// rate), which allocates nothing.
class ReconstructedKernel {
public:
    ReconstructedKernel(dsp_core::SharedBacking plan, float rate, double start);
    ReconstructedKernel(const ReconstructedKernel& other);
    ReconstructedKernel& operator=(const ReconstructedKernel& other);
    ReconstructedKernel(ReconstructedKernel&&) noexcept = default;
    ReconstructedKernel& operator=(ReconstructedKernel&&) noexcept = default;
    ~ReconstructedKernel() = default;

    phase_reconstruction::SharedSourceState& state() { return *state_; }
    const phase_reconstruction::SharedSourceState& state() const { return *state_; }

private:
    std::unique_ptr<phase_reconstruction::SharedSourceState> state_;
};

// A fresh tuning cache: the exponent's bits all ones (NaN), so the first
// frame computes its power.
inline TuningCache fresh_tuning_cache() { return TuningCache{0xffffffffu, 1.0f}; }

struct SineSourceRuntime {
    std::uint32_t law_flag = 0;  // 1 Reconstructed20, 0 LegacyPoint
    double phase = 0.0;          // LegacyPoint: turns in [0, 1)
    std::optional<ReconstructedKernel> kernel;
    TuningCache tuning = fresh_tuning_cache();
    float rate = 48000.0f;  // the rate the node renders at

    SineSourceRuntime() = default;
    SineSourceRuntime(const SineSourceRuntime&) = default;
    SineSourceRuntime(SineSourceRuntime&&) noexcept = default;
    SineSourceRuntime& operator=(SineSourceRuntime&&) noexcept = default;
    // The checkpoint copy; another law stops the program.
    SineSourceRuntime& operator=(const SineSourceRuntime& other);
};

// The wavetable source: LegacyPoint keeps its bank (never null) and a
// plain phase; Moment20 keeps no bank, only its moment state.
struct WavetableSourceRuntime {
    wavetable::SharedWavetableBank bank;
    double phase = 0.0;
    TuningCache tuning = fresh_tuning_cache();
    float rate = 48000.0f;
    std::unique_ptr<phase_reconstruction::MomentSourceState> moment;  // Moment20 only

    WavetableSourceRuntime() = default;
    // A second state on the same handles with this one's values (it allocates).
    WavetableSourceRuntime(const WavetableSourceRuntime& other);
    WavetableSourceRuntime(WavetableSourceRuntime&&) noexcept = default;
    WavetableSourceRuntime& operator=(WavetableSourceRuntime&&) noexcept = default;
    // The checkpoint copy: LegacyPoint the phase and tuning cache, Moment20
    // the moment state's checkpoint copy; laws that differ stop the program.
    WavetableSourceRuntime& operator=(const WavetableSourceRuntime& other);
};

// The native binary64 FM source.
struct Fm64SourceRuntime {
    std::uint32_t law_flag = 0;
    double phase = 0.0;
    std::optional<ReconstructedKernel> kernel;
    Binary64Tuning tuning;
    float rate = 48000.0f;

    Fm64SourceRuntime() = default;
    Fm64SourceRuntime(const Fm64SourceRuntime&) = default;
    Fm64SourceRuntime(Fm64SourceRuntime&&) noexcept = default;
    Fm64SourceRuntime& operator=(Fm64SourceRuntime&&) noexcept = default;
    Fm64SourceRuntime& operator=(const Fm64SourceRuntime& other);
};

// Law 0: the plain phase (start wrapped); law 1: a reconstructed kernel
// state on the plan, which must be present ("prepared reconstructed phase
// source plan"). Any other law stops the program.
SineSourceRuntime bind_reconstructed_law(std::uint8_t law, const dsp_core::SharedBacking* plan, float start,
                                         float rate);
// What a Moment20 source is bound with: the reconstructed phase plan, the
// prefilter kernels and the source's compiled moment bank.
struct MomentSourceResources {
    const dsp_core::SharedBacking* reconstruction = nullptr;
    const dsp_core::SharedBacking* prefilter = nullptr;
    const phase_reconstruction::MomentBank* moment_bank = nullptr;
};

// What a voice hands a Moment20 wavetable source besides the reconstructed
// phase plan: the program's prefilter kernels and the compiled moment bank
// of the source's template slot.
struct MomentBinding {
    const dsp_core::SharedBacking* prefilter = nullptr;
    const phase_reconstruction::MomentBank* moment_bank = nullptr;
};

// Law 0 keeps the bank; law 2 builds the moment state from the resources,
// each of which must be present ("prepared source reconstruction",
// "prepared moment prefilter", "compiled moment bank"), with the Moment20
// integrator settings, and releases the bank; any other law stops the
// program.
WavetableSourceRuntime bind_moment_law(wavetable::SharedWavetableBank bank, std::uint8_t law,
                                       const MomentSourceResources& resources, float start, float rate);
WavetableSourceRuntime bind_moment_law(wavetable::SharedWavetableBank bank, std::uint8_t law, float start,
                                       float rate);
Fm64SourceRuntime bind_native_fm_law(std::uint8_t law, const dsp_core::SharedBacking* plan, float rate,
                                     double start);

// One frame each; inputs and parameters in the node's fixed order.
float render_sine_source(SineSourceRuntime& state, std::span<const float> inputs,
                         std::span<const float> parameters, float rate);
// LegacyPoint only: a Moment20 state stops the program (it renders through
// the checked dispatch alone).
float render_wavetable_source(WavetableSourceRuntime& state, std::span<const float> inputs,
                              std::span<const float> parameters, float rate);
double render_native_fm(Fm64SourceRuntime& state, std::span<const double> inputs,
                        std::span<const double> parameters);

void reset_sine_source_phase(SineSourceRuntime& state, float phase);
void reset_wavetable_source_phase(WavetableSourceRuntime& state, float phase);
// The checked road's frame: Moment20 through the moment source (its work
// added to `totals`), LegacyPoint through the plain read.
std::expected<float, SourceRenderFailure> render_checked_wavetable_source(WavetableSourceRuntime& state,
                                                                          std::span<const float> inputs,
                                                                          std::span<const float> parameters,
                                                                          float rate, RenderWorkTotals& totals);
void reset_native_fm_phase(Fm64SourceRuntime& state, double phase);

// The plain phase advance: inc = frequency / rate, the sum wrapped into
// [0, 1); a NaN increment leaves the phase as it is.
double advance_plain_phase(double phase, double frequency, double rate);

}  // namespace synth_core::modular

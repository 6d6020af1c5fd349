// The graph return: a voice's output stage. Each output sample it takes the
// graph's n = 1, 2 or 4 left and right sub-samples (return mode 0, 1 or 2),
// applies the voice gain through a gain delay line of L sub-samples,
// decimates each side to one output sample (mode 1: a 79-tap low-pass;
// mode 2: a 47-tap half-band stage, then the low-pass) and keeps a hold-off
// counter that says how long the voice still sounds once its gain is 0.
// While both sides carry the same signal only the left side is computed.
//
// A program whose sources all use LegacyPoint has no return kernels and
// keeps the plain pair of half-band oversamplers instead. Built with the
// voice (it allocates there); rendering allocates nothing. One owner, one
// thread; the kernels are shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth_core/generator_return.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/nodes/modulation/stereo_history.hpp"

namespace synth_core::modular {

// The gain delay the voice builds its return with: the reconstructed
// sources' own lag is left uncompensated, so the gain is not delayed.
inline constexpr std::uint64_t voice_gain_delay_subsamples = 0;

struct ReturnStageState {
    double ring128[128];       // the low-pass stage's input
    double ring64[64];         // the half-band stage's input
    std::uint64_t position64;  // slot of the newest ring64 value
    std::uint64_t position128; // slot of the newest ring128 value
};

// The return law's state.
struct ReturnLawState {
    dsp_core::SharedBacking left_kernels;
    ReturnStageState left;
    std::uint32_t left_mode;
    dsp_core::SharedBacking right_kernels;
    ReturnStageState right;
    std::uint32_t right_mode;
    std::vector<float> gain_history;  // L values
    std::uint64_t gain_position;
    std::uint64_t subsamples;  // n
    std::uint64_t hold_reload;
    std::uint64_t hold_counter;
    bool lockstep;
};

class GraphReturn {
public:
    // The return law when `kernels` (a GeneratorReturnPlan) are given, which
    // must be exactly when some source's law is not LegacyPoint; else the
    // plain pair.
    static GraphReturn prepare(const ValidatedModularGraph& graph,
                               const std::optional<dsp_core::SharedBacking>& kernels,
                               std::uint64_t gain_delay = voice_gain_delay_subsamples);
    // What `prepare` allocates for the graph: the plain pair's two
    // decimation filters, or the return law's gain line of L values.
    static StorageSize storage_size(const ValidatedModularGraph& graph,
                                    std::uint64_t gain_delay = voice_gain_delay_subsamples);
    // The return law alone, for a mode (0, 1 or 2) and a gain delay of L
    // sub-samples.
    static GraphReturn prepare_law(std::uint8_t mode, const dsp_core::SharedBacking& kernels, std::uint64_t gain_delay);

    // The sub-samples decimated to one frame, times the gain g (delayed) and
    // then b.
    std::pair<float, float> render_frame(std::span<const float, 4> left, std::span<const float, 4> right, float g,
                                         float b);
    // Rings, gain line and hold-off cleared; the sides in lockstep again.
    void clear();
    // False (nothing copied) when the forms or the decimator modes differ;
    // gain lines of unequal lengths stop the program.
    bool checkpoint_copy(const GraphReturn& source);
    // Output samples the voice still sounds; 0 for the plain pair.
    std::uint64_t hold_off() const;
    const ReturnLawState* law() const { return std::get_if<ReturnLawState>(&state_); }

    static double decimate_frame(ReturnStageState& stage, const GeneratorReturnPlan& kernels, std::uint32_t mode,
                                 std::span<const double> x);
    static double halfband_stage(ReturnStageState& stage, const GeneratorReturnPlan& kernels, double a, double c);
    // d: 0 for mode 0, j for mode 1, f + 2j for mode 2 (j the last non-zero
    // low-pass tap, f twice the last non-zero half-band tap from 12 on, or
    // 23 when those are all zero).
    static std::uint64_t filter_reach(const GeneratorReturnPlan& kernels, std::uint32_t mode);

private:
    explicit GraphReturn(LegacyStereoHistory history) : state_(std::move(history)) {}
    explicit GraphReturn(ReturnLawState law) : state_(std::move(law)) {}
    std::variant<LegacyStereoHistory, ReturnLawState> state_;
};

}  // namespace synth_core::modular

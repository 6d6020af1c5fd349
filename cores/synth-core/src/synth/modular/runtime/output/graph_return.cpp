// The graph return law and the plain pair beside it.
#include "synth/modular/runtime/output/graph_return.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Turns one frame of oversampled stereo lanes into a single output pair. A graph with at least one
// node whose source law is not LegacyPoint gets the binary64 law: a delayed gain on each lane,
// then FIR decimation. Other graphs keep the legacy stereo history. prepare makes that choice
// once, and rendering, clearing and checkpointing follow the alternative held in state_. Both
// sides share one filter state until their samples first differ.
constexpr std::uint64_t return_subsamples[3] = {1, 2, 4};

// The cast holds only for a backing whose data starts with a GeneratorReturnPlan; the reference
// must not outlive that backing.
const GeneratorReturnPlan& return_kernels_of(const dsp_core::SharedBacking& backing) {
    return *static_cast<const GeneratorReturnPlan*>(backing.data());
}

bool uses_return_law(const ValidatedModularGraph& graph) {
    return std::any_of(graph.nodes.begin(), graph.nodes.end(),
                       [](const GraphNode& n) { return n.laws.source != SourceLaw::LegacyPoint; });
}

void zero_stage(ReturnStageState& stage) { std::memset(&stage, 0, sizeof(stage)); }

}  // namespace

// How many input lanes back a frame can still hear, found from the last nonzero tap of each
// kernel. In mode 2 the lowpass runs at half the lane rate, so its reach counts double: a halfband
// reach of 46 and a last lowpass tap at 10 give 46 + 20 = 66.
std::uint64_t GraphReturn::filter_reach(const GeneratorReturnPlan& kernels, std::uint32_t mode) {
    std::uint64_t j = 0;
    for (std::uint64_t i = kernels.lowpass.size(); i-- > 0;) {
        if (kernels.lowpass[i] != 0.0) {
            j = i;
            break;
        }
    }
    // The halfband's centre tap sits at delay 23 and tap k at delay 2k, so only taps from k = 12
    // on can reach further.
    std::uint64_t f = 23;
    for (std::uint64_t k = kernels.halfband.size(); k-- > 12;) {
        if (kernels.halfband[k] != 0.0) {
            f = 2 * k;
            break;
        }
    }
    return mode == 0 ? 0 : mode == 1 ? j : f + 2 * j;
}

GraphReturn GraphReturn::prepare_law(std::uint8_t mode, const dsp_core::SharedBacking& kernels,
                                     std::uint64_t gain_delay) {
    pcm_core::require(mode <= 2, "graph return mode");
    // Starting in lockstep (the final true) is valid because both stages are zeroed just below and
    // so hold equal state.
    ReturnLawState law{kernels.clone_strong(), {}, mode, kernels.clone_strong(), {}, mode, {}, 0, 0, 0, 0, true};
    zero_stage(law.left);
    zero_stage(law.right);
    law.gain_history.assign(gain_delay, 0.0f);
    law.subsamples = return_subsamples[mode];
    const std::uint64_t d = filter_reach(return_kernels_of(kernels), mode);
    // Converts lanes to whole frames: a gain delay of 10 and a reach of 66 in mode 2 give 76 >> 2
    // = 19. Rounding down is enough because a frame's output is taken at its last lane.
    law.hold_reload = (gain_delay + d) >> std::countr_zero(law.subsamples);
    return GraphReturn(std::move(law));
}

StorageSize GraphReturn::storage_size(const ValidatedModularGraph& graph, std::uint64_t gain_delay) {
    if (!uses_return_law(graph)) {
        const std::uint64_t filter = fx_core::oversampler_fir_shape().bytes;
        return StorageSize{2 * filter, filter > 0 ? 2u : 0u};
    }
    return StorageSize{gain_delay * sizeof(float), gain_delay > 0 ? 1u : 0u};
}

GraphReturn GraphReturn::prepare(const ValidatedModularGraph& graph,
                                 const std::optional<dsp_core::SharedBacking>& kernels, std::uint64_t gain_delay) {
    pcm_core::require(graph.oversampling <= 2, "graph oversampling code");
    // Kernels must be present exactly when the graph uses the return law; either mismatch stops
    // the program.
    if (uses_return_law(graph) != kernels.has_value()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: resources and output layout share one program");
    }
    if (!kernels) {
        return GraphReturn(make_legacy_stereo_history(std::uint64_t{1} << graph.oversampling));
    }
    return prepare_law(graph.oversampling, *kernels, gain_delay);
}

// Takes two samples, the older first, and returns one. Besides the centre tap of 0.5 at delay 23,
// only even delays carry taps, so the loop reads every second sample. The largest delay must stay
// below the ring's 64 entries.
double GraphReturn::halfband_stage(ReturnStageState& s, const GeneratorReturnPlan& kernels, double a, double c) {
    s.ring64[(s.position64 + 1) % 64] = a;
    s.position64 = (s.position64 + 2) % 64;
    s.ring64[s.position64] = c;
    const std::uint64_t p = s.position64;
    const auto back = [&](std::uint64_t k) { return s.ring64[(p + 64 - k) % 64]; };
    double y = kernels.halfband[0] * back(0) + 0.5 * back(23);
    for (std::uint64_t k = 1; k < kernels.halfband.size(); ++k) {
        y += kernels.halfband[k] * back(2 * k);
    }
    return y;
}

double GraphReturn::decimate_frame(ReturnStageState& s, const GeneratorReturnPlan& kernels, std::uint32_t mode,
                                   std::span<const double> x) {
    // Mode 0 leaves the rings untouched. Mode 1 feeds its two lanes straight to the lowpass, while
    // mode 2 first halves four lanes to two.
    if (mode == 0) {
        return x[0];
    }
    double y0 = x[0];
    double y1 = x[1];
    if (mode == 2) {
        y0 = halfband_stage(s, kernels, x[0], x[1]);
        y1 = halfband_stage(s, kernels, x[2], x[3]);
    }
    s.ring128[(s.position128 + 1) % 128] = y0;
    s.position128 = (s.position128 + 2) % 128;
    s.ring128[s.position128] = y1;
    const std::uint64_t p = s.position128;
    // Negative zero is the neutral start of a sum: starting from +0.0 would turn a result of -0.0
    // into +0.0.
    double y = -0.0;
    for (std::uint64_t j = 0; j < kernels.lowpass.size(); ++j) {
        y += kernels.lowpass[j] * s.ring128[(p + 128 - j) % 128];
    }
    return y;
}

std::pair<float, float> GraphReturn::render_frame(std::span<const float, 4> left, std::span<const float, 4> right,
                                                  float g, float b) {
    auto* law = std::get_if<ReturnLawState>(&state_);
    if (law == nullptr) {
        return legacy_stereo_history(std::get<LegacyStereoHistory>(state_), left, right, g * b);
    }
    const std::uint64_t n = law->subsamples;
    pcm_core::require(n <= 4, "graph return sub-samples");
    double l[4];
    double r[4];
    bool equal = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        float gain = g;
        // Reading the slot before overwriting it delays the gain by exactly the line's length,
        // counted in lanes: with three entries, a gain written at lane 0 is applied at lane 3. An
        // empty line applies g at once.
        if (!law->gain_history.empty()) {
            gain = law->gain_history[law->gain_position];
            law->gain_history[law->gain_position] = g;
            law->gain_position = law->gain_position + 1 == law->gain_history.size() ? 0 : law->gain_position + 1;
        }
        l[i] = static_cast<double>(left[i]) * static_cast<double>(gain);
        r[i] = static_cast<double>(right[i]) * static_cast<double>(gain);
        // Comparing bits rather than values keeps +0.0 and -0.0 apart and lets identical NaNs
        // match, so one filter run can stand for both sides.
        equal = equal && std::bit_cast<std::uint64_t>(l[i]) == std::bit_cast<std::uint64_t>(r[i]);
    }
    // A nonzero gain rearms the counter, and each frame with zero gain takes one off, so it
    // reaches 0 once the last gained lane has left the delay line and the filters.
    if (g != 0.0f) {  // a NaN gain counts as not 0
        law->hold_counter = law->hold_reload;
    } else if (law->hold_counter > 0) {
        --law->hold_counter;
    }
    const GeneratorReturnPlan& kernels = return_kernels_of(law->left_kernels);
    if (equal && law->lockstep) {
        const float y = static_cast<float>(decimate_frame(law->left, kernels, law->left_mode, std::span(l, n)));
        return {y * b, y * b};
    }
    // In lockstep only the left stage advances, so the right one is stale and must take the left's
    // history before either side filters this frame. Later equal input does not restore lockstep,
    // since the rings may still differ.
    if (law->lockstep) {
        law->right = law->left;
        law->lockstep = false;
    }
    const float yl = static_cast<float>(decimate_frame(law->left, kernels, law->left_mode, std::span(l, n)));
    const float yr = static_cast<float>(
        decimate_frame(law->right, return_kernels_of(law->right_kernels), law->right_mode, std::span(r, n)));
    return {yl * b, yr * b};
}

// Kernels, modes, the gain line's length and hold_reload survive, so rendering can resume without
// another prepare. With both stages zero, lockstep holds again.
void GraphReturn::clear() {
    if (auto* law = std::get_if<ReturnLawState>(&state_)) {
        zero_stage(law->left);
        zero_stage(law->right);
        std::fill(law->gain_history.begin(), law->gain_history.end(), 0.0f);
        law->gain_position = 0;
        law->hold_counter = 0;
        law->lockstep = true;
        return;
    }
    LegacyStereoHistory& history = std::get<LegacyStereoHistory>(state_);
    history.first.clear();
    history.second.clear();
    history.shared = true;
}

// Differing modes or samples per frame return false before anything is copied, whereas differing
// state kinds stop the program. The law's kernels stay as they are, and the equal line lengths let
// the gains go into existing storage.
bool GraphReturn::checkpoint_copy(const GraphReturn& source) {
    if (state_.index() != source.state_.index()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: same program and resources bind return law");
    }
    if (auto* law = std::get_if<ReturnLawState>(&state_)) {
        const ReturnLawState& s = std::get<ReturnLawState>(source.state_);
        if (law->left_mode != s.left_mode || law->right_mode != s.right_mode) {
            return false;
        }
        pcm_core::require(law->gain_history.size() == s.gain_history.size(), "graph return gain lines of one length");
        law->left = s.left;
        law->right = s.right;
        std::copy(s.gain_history.begin(), s.gain_history.end(), law->gain_history.begin());
        law->gain_position = s.gain_position;
        law->subsamples = s.subsamples;
        law->hold_reload = s.hold_reload;
        law->hold_counter = s.hold_counter;
        law->lockstep = s.lockstep;
        return true;
    }
    LegacyStereoHistory& history = std::get<LegacyStereoHistory>(state_);
    const LegacyStereoHistory& from = std::get<LegacyStereoHistory>(source.state_);
    if (history.samples_per_frame != from.samples_per_frame) {
        return false;
    }
    const bool copied = history.first.copy_state(from.first) && history.second.copy_state(from.second);
    history.shared = from.shared;
    return copied;
}

// Counted in output frames, not lanes; the legacy path keeps no such count and answers 0.
std::uint64_t GraphReturn::hold_off() const {
    const auto* law = std::get_if<ReturnLawState>(&state_);
    return law ? law->hold_counter : 0;
}

}  // namespace synth_core::modular

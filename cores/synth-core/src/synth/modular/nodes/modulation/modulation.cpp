// The modulation overlay: construction, the shape test, the twin copy, the
// evaluation laws, the binary32 and binary64 passes and their restores.
#include "modulation.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Applies modulation to a parameter array in place and later puts the unmodulated bases back. An
// overlay is built once from a plan and its layout, which size its arrays; a pass then evaluates
// expressions, saves each base it replaces and writes the clamped sum. Each pass must be followed
// by its restore before the next one, or modulated values would be saved as bases. Binary32
// parameters have one pass, binary64 parameters a compensated or a double-double pass chosen by
// the plan. Targets, domains and saved bases are tied together by position.
constexpr std::size_t inline_chunk = 64;

constexpr std::array<std::uint64_t, inline_chunk> make_identity_indices() {
    std::array<std::uint64_t, inline_chunk> indices{};
    for (std::size_t i = 0; i < inline_chunk; ++i) {
        indices[i] = i;
    }
    return indices;
}
// The dense kernels look values up through an index array. This table maps k to k, so a buffer
// already in target order can use the same kernels.
constexpr std::array<std::uint64_t, inline_chunk> identity_indices = make_identity_indices();

// A slot table pays off only when targets share expressions: 3 expressions for 8 targets give 3
// slots, while 8 for 8 give 0 and each target evaluates its own.
std::uint64_t expected_offset_slots(const ModulationPlan& plan) {
    const std::uint64_t sources = plan.sources.size();
    return sources != 0 && sources < plan.target_count() ? sources : 0;
}

// The round trip through float rounds a binary64 depth or offset to binary32 precision, so the
// plain and compensated laws use the same coefficients whichever width the plan stores.
double narrowed(const ParameterValue& value) {
    return static_cast<double>(static_cast<float>(widen(value)));
}

template <class Signal>
double signal_at(std::span<const Signal> signals, std::uint64_t source) {
    pcm_core::require(source < signals.size(), "modulation source within the signal values");
    return static_cast<double>(signals[source]);
}

// Depth 0.5, signal 0.5 and offset 0.25 give 0.5; the arithmetic itself is binary64.
template <class Signal>
double plain_term(const ModulationTerm& term, std::span<const Signal> signals) {
    return narrowed(term.depth) * signal_at(signals, term.source) + narrowed(term.offset);
}

template <class Signal>
double evaluate_plain(const ModulationExpression& expression, std::span<const Signal> signals) {
    if (const auto* term = std::get_if<ModulationTerm>(&expression)) {
        return plain_term(*term, signals);
    }
    // Negative zero is the neutral start for addition: a sum of only -0.0 terms stays -0.0, where
    // a start of 0.0 would turn it positive. An empty list also yields -0.0.
    double sum = -0.0;
    for (const ModulationTerm& term : std::get<1>(expression)) {
        sum = sum + plain_term(term, signals);
    }
    return sum;
}

const ModulationExpression& expression_at(const ModulationPlan& plan, std::uint64_t index) {
    pcm_core::require(index < plan.sources.size(), "modulation target expression");
    return plan.sources[index];
}

void apply_dense(KernelSimdLevel level, const DenseRunView& run) {
    switch (level) {
        case KernelSimdLevel::Portable:
            apply_dense_scalar(run);
            return;
        case KernelSimdLevel::Wide256:
            apply_dense_avx2(run);
            return;
        case KernelSimdLevel::Wide512:
            apply_dense_avx512(run);
            return;
    }
    pcm_core::precondition_failed("internal error: entered unreachable code: dense kernel level");
}

// The walk of the runs over the saved bases and domains: run r starts after
// the entries of runs 0 to r-1.
template <class Visit>
void for_each_run(const ModulationOverlay& overlay, std::size_t saved, std::size_t parameters,
                  const ModulationPlan& plan, Visit&& visit) {
    // The running offset is the position in the saved bases and domains: runs of 5 and 3 entries
    // start at 0 and 5.
    std::size_t offset = 0;
    for (const DenseRun& run : plan.dense_runs) {
        const std::size_t length = run.expressions.size();
        pcm_core::require(offset + length <= saved && offset + length <= overlay.domains.size(),
                          "modulation run within the saved bases");
        // Testing the base first keeps the subtraction from wrapping, and avoids a sum of base and
        // length that could overflow.
        pcm_core::require(run.base <= parameters && length <= parameters - run.base,
                          "modulation run within the parameters");
        visit(run, offset);
        offset += length;
    }
}

// The binary32 passes; `Signal` is the width of the voice's signals.
template <class Signal>
void binary32_pass(ModulationOverlay& overlay, std::span<float> parameters, const ModulationPlan& plan,
                   std::span<const Signal> signals, const char* table_message) {
    // This pass stores one double per slot. The double-double law uses two, so its table would be
    // read at the wrong positions.
    if (overlay.offset_law != OffsetLaw::Binary64) {
        pcm_core::precondition_failed("internal error: entered unreachable code: compiled legacy offset owner");
    }
    const bool slots = overlay.has_offset_slots;
    if (slots) {
        pcm_core::require(overlay.offset_slots.size() == plan.sources.size(), table_message);
        // Every shared expression is evaluated once, before a parameter changes, and targets then
        // refer to it by index.
        for (std::size_t i = 0; i < plan.sources.size(); ++i) {
            overlay.offset_slots[i] = evaluate_plain(plan.sources[i], signals);
        }
    }
    // Runs are read from position 0 of the domains, although the overlay places the domains of
    // direct targets first. This branch therefore relies on a plan with runs having no direct
    // targets.
    if (!plan.dense_runs.empty()) {
        for_each_run(overlay, overlay.saved_bases.size(), parameters.size(), plan,
                     [&](const DenseRun& run, std::size_t offset) {
                         const std::size_t length = run.expressions.size();
                         float* first = parameters.data() + run.base;
                         // The kernel overwrites the parameters in place, so the bases must be
                         // saved before it runs.
                         std::copy(first, first + length, overlay.saved_bases.begin() + offset);
                         if (slots) {
                             // The kernel picks values through the run's expression indices. Those
                             // were checked against the number of expressions at build time, and
                             // the table has one slot for each.
                             apply_dense(overlay.kernel_level, {first, overlay.domains.data() + offset,
                                                                overlay.offset_slots.data(),
                                                                run.expressions.data(), length});
                             return;
                         }
                         // Without a slot table the values go through a stack buffer of 64
                         // entries: a run of 150 is handled as 64, 64 and 22.
                         std::array<double, inline_chunk> values;
                         for (std::size_t done = 0; done < length; done += inline_chunk) {
                             const std::size_t chunk = std::min(inline_chunk, length - done);
                             for (std::size_t k = 0; k < chunk; ++k) {
                                 values[k] = evaluate_plain(expression_at(plan, run.expressions[done + k]), signals);
                             }
                             apply_dense(overlay.kernel_level, {first + done, overlay.domains.data() + offset + done,
                                                                values.data(), identity_indices.data(), chunk});
                         }
                     });
    } else {
        // Direct targets are scattered, so they go one by one through the scalar formula and no
        // vector level is accepted.
        if (overlay.kernel_level != KernelSimdLevel::Portable) {
            pcm_core::precondition_failed("cold-selected dense targets");
        }
        // The smallest of the three sizes keeps the shared index k valid in each array.
        const std::size_t count =
            std::min({plan.targets.size(), overlay.saved_bases.size(), overlay.domains.size()});
        for (std::size_t k = 0; k < count; ++k) {
            const ModulationTarget& target = plan.targets[k];
            pcm_core::require(target.parameter < parameters.size(), "modulation target within the parameters");
            const float base = parameters[target.parameter];
            overlay.saved_bases[k] = base;
            const double value = slots ? overlay.offset_slots.at(target.expression)
                                       : evaluate_plain(expression_at(plan, target.expression), signals);
            parameters[target.parameter] = modulated_value(base, value, overlay.domains[k]);
        }
    }
    // Tells the restore that the saved bases are current and may be copied back.
    overlay.applied = true;
}

// Both comparisons are false for NaN, so a NaN value passes through unclamped.
double clamp_wide(double value, ParameterDomain domain) {
    if (value < static_cast<double>(domain.minimum)) {
        value = static_cast<double>(domain.minimum);
    }
    if (value > static_cast<double>(domain.maximum)) {
        value = static_cast<double>(domain.maximum);
    }
    return value;
}

// The binary64 pass of a plan that is not precise: compensated values, the
// binary32 passes' order of targets, no narrowing.
void compensated_wide_pass(ModulationOverlay& overlay, std::span<double> parameters, const ModulationPlan& plan,
                           std::span<const double> signals) {
    if (overlay.offset_law != OffsetLaw::Binary64) {
        pcm_core::precondition_failed("internal error: entered unreachable code: compiled legacy offset owner");
    }
    const bool slots = overlay.has_offset_slots;
    if (slots) {
        pcm_core::require(overlay.offset_slots.size() == plan.sources.size(), "compiled expression table");
        for (std::size_t i = 0; i < plan.sources.size(); ++i) {
            overlay.offset_slots[i] = evaluate_expression_compensated(plan.sources[i], signals);
        }
    }
    // Hides from the walks below whether expressions were evaluated ahead into slots or are
    // evaluated for each target.
    auto value_of = [&](std::uint64_t expression) {
        return slots ? overlay.offset_slots.at(expression)
                     : evaluate_expression_compensated(expression_at(plan, expression), signals);
    };
    auto apply = [&](std::size_t parameter, std::size_t position, std::uint64_t expression) {
        pcm_core::require(parameter < parameters.size(), "modulation target within the parameters");
        const double base = parameters[parameter];
        // Saved even when the modulation is zero, because the restore copies back every position.
        overlay.wide_bases[position] = base;
        const double value = value_of(expression);
        // Zero modulation leaves the parameter exactly as it was, without clamping: a base of 12
        // with a maximum of 10 stays 12.
        if (value != 0.0) {
            parameters[parameter] = clamp_wide(value + base, overlay.domains[position]);
        }
    };
    if (!plan.dense_runs.empty()) {
        for_each_run(overlay, overlay.wide_bases.size(), parameters.size(), plan,
                     [&](const DenseRun& run, std::size_t offset) {
                         for (std::size_t k = 0; k < run.expressions.size(); ++k) {
                             apply(run.base + k, offset + k, run.expressions[k]);
                         }
                     });
    } else {
        const std::size_t count =
            std::min({plan.targets.size(), overlay.wide_bases.size(), overlay.domains.size()});
        for (std::size_t k = 0; k < count; ++k) {
            apply(plan.targets[k].parameter, k, plan.targets[k].expression);
        }
    }
}

// The binary64 pass of a precise plan: double-double values, every target
// in target order (direct targets, then the runs).
void double_double_pass(ModulationOverlay& overlay, std::span<double> parameters, const ModulationPlan& plan,
                        std::span<const double> signals) {
    if (overlay.offset_law != OffsetLaw::DoubleDouble) {
        pcm_core::precondition_failed("internal error: entered unreachable code: compiled native mapping scratch");
    }
    const bool slots = overlay.has_offset_slots;
    if (slots) {
        const std::size_t count = std::min<std::size_t>(overlay.slot_count(), plan.sources.size());
        for (std::size_t i = 0; i < count; ++i) {
            const DoubleDouble value = evaluate_terms_double_double(plan.sources[i], signals);
            // Each slot takes two neighbouring doubles, high part first: expression 3 lies at 6
            // and 7.
            overlay.offset_slots[2 * i] = value.hi;
            overlay.offset_slots[2 * i + 1] = value.lo;
        }
    }
    const std::size_t limit = std::min(overlay.domains.size(), overlay.wide_bases.size());
    // One counter runs through direct targets and runs alike, in the order in which the build step
    // laid out the domains.
    std::size_t position = 0;
    auto apply = [&](std::size_t parameter, std::uint64_t expression) {
        if (position >= limit) {
            return;
        }
        pcm_core::require(parameter < parameters.size(), "modulation target within the parameters");
        const double base = parameters[parameter];
        overlay.wide_bases[position] = base;
        DoubleDouble value;
        if (slots) {
            pcm_core::require(expression < overlay.slot_count(), "modulation target expression");
            value = {overlay.offset_slots[2 * expression], overlay.offset_slots[2 * expression + 1]};
        } else {
            value = evaluate_terms_double_double(expression_at(plan, expression), signals);
        }
        // Renormalises the pair so that the high part is the rounded total; with a zero low part
        // there is nothing to fold in.
        if (value.lo != 0.0) {
            value = two_sum(value.hi, value.lo);
        }
        if (value.hi != 0.0 || value.lo != 0.0) {
            const DoubleDouble sum = two_sum(base, value.hi);
            // The two low parts are joined before they meet the high part, so small remainders
            // survive cancellation: base -1 and a value of 1 + 2^-60 give 2^-60, where the high
            // parts alone give 0. For a non-finite sum the low parts are left out.
            const double result = std::isfinite(sum.hi) ? sum.hi + (sum.lo + value.lo) : sum.hi;
            parameters[parameter] = clamp_wide(result, overlay.domains[position]);
        }
        // Advances for zero modulation too, or later targets would use the wrong domain and base.
        ++position;
    };
    for (const ModulationTarget& target : plan.targets) {
        apply(target.parameter, target.expression);
    }
    for (const DenseRun& run : plan.dense_runs) {
        for (std::size_t k = 0; k < run.expressions.size(); ++k) {
            apply(run.base + k, run.expressions[k]);
        }
    }
}

template <class Value>
void restore_bases(ModulationOverlay& overlay, std::span<Value> parameters, std::span<const Value> saved,
                   const ModulationPlan& plan) {
    // Makes a restore without a preceding pass, or a second one in a row, a no-op, so stale bases
    // never overwrite parameters.
    if (!overlay.applied) {
        return;
    }
    if (!plan.dense_runs.empty()) {
        // The same walk as in the passes over runs gives each run the offset at which its bases
        // were saved.
        for_each_run(overlay, saved.size(), parameters.size(), plan, [&](const DenseRun& run, std::size_t offset) {
            std::copy_n(saved.begin() + static_cast<std::ptrdiff_t>(offset), run.expressions.size(),
                        parameters.begin() + static_cast<std::ptrdiff_t>(run.base));
        });
    } else {
        const std::size_t count = std::min(plan.targets.size(), saved.size());
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t parameter = plan.targets[k].parameter;
            pcm_core::require(parameter < parameters.size(), "modulation target within the parameters");
            parameters[parameter] = saved[k];
        }
    }
    overlay.applied = false;
}

// Copies into the existing storage. The equal sizes required here mean that the destination vector
// need not grow or reallocate.
template <class T>
void copy_checkpoint(std::vector<T>& destination, const std::vector<T>& source) {
    pcm_core::require(destination.size() == source.size(), "checkpoint modulation arrays");
    std::copy(source.begin(), source.end(), destination.begin());
}

}  // namespace

// Counts expressions, not doubles: 12 stored doubles are 6 slots under the double-double law and
// 12 otherwise.
std::uint64_t ModulationOverlay::slot_count() const {
    return offset_law == OffsetLaw::DoubleDouble ? offset_slots.size() / 2 : offset_slots.size();
}

std::optional<ModulationOverlay> ModulationOverlay::build(const ModulationPlan& plan,
                                                          std::span<const ParameterDescriptor> descriptors,
                                                          const std::optional<ModulationLayout>& layout,
                                                          float sample_rate) {
    // A layout must be present exactly when the plan has something to modulate. An empty plan thus
    // ends in no overlay at all, which is what overlay_matches_plan accepts for it.
    pcm_core::require(layout.has_value() == !plan.empty(), "modulation storage topology");
    if (!layout) {
        return std::nullopt;
    }
    const std::uint64_t targets = plan.target_count();
    pcm_core::require((layout->wide ? layout->wide_targets : layout->binary32_targets) == targets,
                      "modulation target count");
    pcm_core::require(layout->offset_slots == expected_offset_slots(plan), "modulation expression count");
    // Checking every expression index here lets the dense kernels use the indices later without
    // testing them again.
    for (const ModulationTarget& target : plan.targets) {
        pcm_core::require(target.expression < plan.sources.size(), "modulation target expression");
    }
    for (const DenseRun& run : plan.dense_runs) {
        for (const std::uint64_t expression : run.expressions) {
            pcm_core::require(expression < plan.sources.size(), "modulation target expression");
        }
    }

    ModulationOverlay overlay;
    overlay.offset_law = layout->offset_law;
    // Assigned for a wide layout as well, with whatever binary32 target count that layout states;
    // the wide passes save to wide_bases instead.
    overlay.saved_bases.assign(layout->binary32_targets, 0.0f);
    if (layout->wide) {
        overlay.has_wide_bases = true;
        overlay.wide_bases.assign(layout->wide_targets, 0.0);
    }
    if (layout->offset_slots != 0) {
        overlay.has_offset_slots = true;
        // The double-double law needs room for a high and a low part: 5 slots take 10 doubles.
        overlay.offset_slots.assign(layout->offset_slots * (layout->offset_law == OffsetLaw::DoubleDouble ? 2 : 1),
                                    0.0);
    }
    overlay.domains.reserve(layout->domains);
    auto add_domain = [&](std::uint64_t parameter) {
        // Keeps the list within the planned size. Too few domains are caught by the count check
        // after both loops.
        if (overlay.domains.size() >= layout->domains) {
            return;
        }
        pcm_core::require(parameter < descriptors.size(), "modulation target parameter");
        const ParameterDescriptor& descriptor = descriptors[parameter];
        // The upper bound is computed from the sample rate, so an overlay is valid only for the
        // rate it was built with.
        overlay.domains.push_back({descriptor.minimum, descriptor.upper_bound(sample_rate)});
    };
    // Direct targets come first and runs after them; the double-double pass relies on this order.
    for (const ModulationTarget& target : plan.targets) {
        add_domain(target.parameter);
    }
    for (const DenseRun& run : plan.dense_runs) {
        for (std::size_t k = 0; k < run.expressions.size(); ++k) {
            add_domain(run.base + k);
        }
    }
    pcm_core::require(overlay.domains.size() == layout->domains, "planned modulation target");
    // The longest run alone decides the kernel level: runs of 5, 40 and 12 pass 40 on, and a plan
    // without runs passes 0.
    std::uint64_t longest = 0;
    for (const DenseRun& run : plan.dense_runs) {
        longest = std::max<std::uint64_t>(longest, run.expressions.size());
    }
    overlay.kernel_level = select_modulation_simd_level(std::span<const std::uint64_t>(&longest, 1));
    return overlay;
}

// Compares only the shape: counts, offset law and the presence of slots. Two plans that modulate
// different parameters with equal counts both match, so the domains are not proven to belong to
// the plan.
bool ModulationOverlay::matches_plan(const ModulationPlan& plan) const {
    const std::uint64_t targets = plan.target_count();
    const std::uint64_t own = has_wide_bases ? wide_bases.size() : saved_bases.size();
    const std::uint64_t slots = expected_offset_slots(plan);
    return own == targets && domains.size() == targets &&
           (offset_law == OffsetLaw::DoubleDouble) == plan.precise && has_offset_slots == (slots != 0) &&
           (slots == 0 || slot_count() == slots);
}

bool overlay_matches_plan(const std::optional<ModulationOverlay>& overlay, const ModulationPlan& plan) {
    return overlay ? overlay->matches_plan(plan) : plan.empty();
}

void ModulationOverlay::copy_from(const ModulationOverlay& source) {
    // The three shape tests come before any copying, so a mismatch stops the program with the
    // destination untouched.
    if (offset_law != source.offset_law) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint offset law");
    }
    if (has_offset_slots != source.has_offset_slots) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint construction shape");
    }
    if (has_wide_bases != source.has_wide_bases) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: checkpoint modulation parameter domain");
    }
    copy_checkpoint(offset_slots, source.offset_slots);
    copy_checkpoint(saved_bases, source.saved_bases);
    copy_checkpoint(domains, source.domains);
    copy_checkpoint(wide_bases, source.wide_bases);
    // Travels with the saved bases, so a copy taken between a pass and its restore can still be
    // restored.
    applied = source.applied;
    kernel_level = source.kernel_level;
}

double evaluate_expression(const ModulationExpression& expression, std::span<const double> signals) {
    return evaluate_plain(expression, signals);
}

double evaluate_expression_compensated(const ModulationExpression& expression, std::span<const double> signals) {
    // A single term has no running sum whose rounding needs compensation, so it takes the plain
    // formula.
    if (const auto* term = std::get_if<ModulationTerm>(&expression)) {
        return plain_term(*term, signals);
    }
    double high = 0.0;
    double low = 0.0;
    for (const ModulationTerm& term : std::get<1>(expression)) {
        const double value = plain_term(term, signals);
        if (high == 0.0 && low == 0.0 && value == 0.0) {
            high = high + value;
            continue;
        }
        // The low part keeps what rounding drops. Terms of 2^60, 1 and -2^60 leave high at 2^60
        // and low at 1 after the second term, then give 1 after the third; plain addition gives 0.
        const DoubleDouble sum = two_sum(high, value);
        if (!std::isfinite(sum.hi)) {
            high = sum.hi;  // an infinite or NaN sum stays what plain addition gives
            low = 0.0;
            continue;
        }
        const DoubleDouble renormalised = fast_two_sum(sum.hi, low + sum.lo);
        high = renormalised.hi;
        low = renormalised.lo;
    }
    return low == 0.0 ? high : high + low;
}

DoubleDouble evaluate_terms_double_double(const ModulationExpression& expression, std::span<const double> signals) {
    DoubleDouble sum{0.0, 0.0};
    auto add_term = [&](const ModulationTerm& term) {
        // Widened without the rounding to binary32 that the other laws apply, so a binary64 depth
        // or offset counts in full here.
        const double depth = widen(term.depth);
        const double signal = signal_at(signals, term.source);
        const double product = signal * depth;
        // The fused operation yields the exact product minus its rounded value, which is the part
        // the product lost. A zero factor loses nothing, and a non-finite product has no usable
        // error.
        const double error =
            (signal == 0.0 || depth == 0.0 || !std::isfinite(product)) ? 0.0 : std::fma(signal, depth, -product);
        DoubleDouble value = two_sum(product, widen(term.offset));
        // The rounding error of the product joins that of adding the offset, so both reach the
        // running sum.
        value.lo += error;
        const DoubleDouble high = two_sum(sum.hi, value.hi);
        if (!std::isfinite(high.hi)) {
            sum = {high.hi, 0.0};  // an infinite or NaN sum stays what plain addition gives
            return;
        }
        // Low parts of the running sum and the new term are added together and then folded back,
        // which keeps the pair normalised for the next term.
        sum = fast_two_sum(high.hi, high.lo + (sum.lo + value.lo));
    };
    if (const auto* term = std::get_if<ModulationTerm>(&expression)) {
        add_term(*term);
    } else {
        for (const ModulationTerm& term : std::get<1>(expression)) {
            add_term(term);
        }
    }
    return sum;
}

// For voices whose signals are binary32; evaluation widens them, so the arithmetic matches that of
// modulate_from_wide_sources.
void evaluate_voice_modulation(ModulationOverlay& overlay, std::span<float> parameters, const ModulationPlan& plan,
                               std::span<const float> signals) {
    binary32_pass(overlay, parameters, plan, signals, "voice expression table must match its plan");
}

// Binary64 signals onto binary32 parameters: only the written result is narrowed, and
// restore_modulation_bases undoes it.
void modulate_from_wide_sources(ModulationOverlay& overlay, std::span<float> parameters,
                                const ModulationPlan& plan, std::span<const double> signals) {
    binary32_pass(overlay, parameters, plan, signals, "compiled expression table");
}

void restore_modulation_bases(ModulationOverlay& overlay, std::span<float> parameters, const ModulationPlan& plan) {
    restore_bases<float>(overlay, parameters, overlay.saved_bases, plan);
}

void project_wide_modulation(ModulationOverlay& overlay, std::span<double> parameters, const ModulationPlan& plan,
                             std::span<const double> signals) {
    pcm_core::require(overlay.has_wide_bases, "compiled wide modulation bases");
    // A precise plan needs an overlay with the double-double law and other plans need the binary64
    // law; each pass stops the program on the wrong one.
    if (plan.precise) {
        double_double_pass(overlay, parameters, plan, signals);
    } else {
        compensated_wide_pass(overlay, parameters, plan, signals);
    }
    // The wide passes do not set this themselves, so it must be set here for
    // restore_wide_modulation_bases to act.
    overlay.applied = true;
}

void restore_wide_modulation_bases(ModulationOverlay& overlay, std::span<double> parameters,
                                   const ModulationPlan& plan) {
    pcm_core::require(overlay.has_wide_bases, "compiled wide modulation bases");
    restore_bases<double>(overlay, parameters, overlay.wide_bases, plan);
}

// Reads position 5, hence the minimum of six entries. The two overloads let the result keep the
// width of its array.
ParameterValue read_parameter_value(std::span<const float> parameters) {
    pcm_core::require(parameters.size() >= 6, "parameter value position");
    return parameters[5];
}

ParameterValue read_parameter_value(std::span<const double> parameters) {
    pcm_core::require(parameters.size() >= 6, "parameter value position");
    return parameters[5];
}

// Parameters and domains go by k while values go through the index: with indices 2 and 0, the
// first parameter takes values[2] and the second values[0]. Each parameter is read as its own
// base, so running this twice without a restore would add the modulation twice.
void apply_dense_scalar(const DenseRunView& run) {
    for (std::size_t k = 0; k < run.count; ++k) {
        run.parameters[k] = modulated_value(run.parameters[k], run.values[run.indices[k]], run.domains[k]);
    }
}

}  // namespace synth_core::modular

// Insert effect chains: the preflight that counts everything the chains
// need, their installation during cold construction, and the render of a
// track through its chain and latency slot.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../render/track_source.hpp"
#include "pcm_core/precondition.hpp"
#include "synth_core/engine.hpp"

namespace synth_core {

namespace {

// Plans, installs and runs the insert effects. preflight_effects compiles every bus and totals
// bytes, allocations and delay history; install_effects reserves those totals from the budget, if
// there is one, and only then turns the compiled buses into running chains. Tracks whose chain is
// shorter than the longest get a delay line that makes up the difference. In rendering, a track's
// audio passes through source, chain and line before it is added to the output. Installation has
// to come before the first rendered block, which ends cold construction.
constexpr std::uint64_t insert_scratch_frames = 256;
// The limit applies to the sum over all buses and alignment lines, not to each of them.
constexpr std::uint64_t insert_history_limit = 134217728;  // 128 MiB
constexpr std::uint64_t insert_u64_max = std::numeric_limits<std::uint64_t>::max();

// On overflow it returns false and leaves total as it was. With total at the maximum minus 5, an
// amount of 5 is added and 6 is refused.
bool add_checked(std::uint64_t& total, std::uint64_t amount) {
    if (amount > insert_u64_max - total) {
        return false;
    }
    total += amount;
    return true;
}

fx_core::EffectGraphError insert_overflow() {
    return fx_core::EffectGraphError::storage(dsp_core::SynthesisStorageError::CapacityOverflow);
}

fx_core::EffectGraphError installed_twice() {
    return fx_core::EffectGraphError::invalid("effects must be installed once during cold construction");
}

}  // namespace

// Works on values alone and touches no engine, so a failure at any step simply drops the partial
// plan.
std::expected<EffectsPlan, fx_core::EffectGraphError> preflight_effects(const std::vector<fx_core::EffectBus>& buses,
                                                                        std::uint64_t track_count,
                                                                        float sample_rate) {
    auto latencies = fx_core::plan_effect_buses(buses, track_count);
    if (!latencies) {
        return std::unexpected(latencies.error());
    }
    EffectsPlan plan;
    plan.track_count = track_count;
    // The base cost is the EngineEffects object and two scratch channels, hence three allocations.
    // With 4-byte floats the scratch takes 2 * 256 * 4 = 2048 bytes.
    plan.total_bytes = sizeof(EngineEffects) + 2 * insert_scratch_frames * sizeof(float);
    plan.total_allocations = 3;
    for (const fx_core::EffectBus& bus : buses) {
        auto compiled =
            fx_core::compile_effect_bus(std::make_shared<const fx_core::EffectGraphDocument>(bus.document), sample_rate);
        if (!compiled) {
            return std::unexpected(compiled.error());
        }
        if (!add_checked(plan.history_bytes, compiled->history_bytes) ||
            !add_checked(plan.total_bytes, compiled->state_bytes) ||
            !add_checked(plan.total_allocations, compiled->state_allocations)) {
            return std::unexpected(insert_overflow());
        }
        // Testing after each bus stops at the first one that passes the limit, before further
        // buses are compiled.
        if (plan.history_bytes > insert_history_limit) {
            return std::unexpected(fx_core::EffectGraphError::too_large());
        }
        // A track's runtime gets its own heap allocation, which is counted here. The master
        // runtime sits inside EngineEffects, whose size is already in the total.
        if (bus.is_track && (!add_checked(plan.total_bytes, sizeof(fx_core::EffectGraphRuntime)) ||
                             !add_checked(plan.total_allocations, 1))) {
            return std::unexpected(insert_overflow());
        }
        plan.buses.push_back({std::move(*compiled), bus.is_track, bus.track});
    }
    plan.lines.assign(static_cast<std::size_t>(track_count), LineDescription{});
    const std::uint64_t longest = latencies->max_track_latency;
    if (longest != 0) {
        for (std::uint64_t t = 0; t < track_count; ++t) {
            const std::uint64_t own = t < latencies->track_latencies.size() ? latencies->track_latencies[t] : 0;
            // Chains of 0, 64 and 256 frames make 256 the longest, so their tracks need lines of
            // 256, 192 and 0 frames. The zero case gets no line.
            const std::uint64_t delay = longest - own;
            if (delay == 0) {
                continue;
            }
            // Keeps the byte count below from wrapping: (2^60 - 1) * 8 is still under 2^63.
            if (delay > (std::uint64_t{1} << 60) - 1) {
                return std::unexpected(insert_overflow());
            }
            LineDescription& line = plan.lines[static_cast<std::size_t>(t)];
            line.kind = LineKind::Whole;
            line.ring_frames = delay;
            line.ring_bytes = delay * 8;
            line.delay = static_cast<float>(delay);
            if (!add_checked(plan.history_bytes, line.ring_bytes) || !add_checked(plan.total_bytes, line.ring_bytes) ||
                !add_checked(plan.total_allocations, 1)) {
                return std::unexpected(insert_overflow());
            }
            if (plan.history_bytes > insert_history_limit) {
                return std::unexpected(fx_core::EffectGraphError::too_large());
            }
        }
    }
    if (track_count != 0) {
        // The division comes first so that the multiplication in the next operand cannot wrap. The
        // order of the operands matters.
        if (track_count > insert_u64_max / sizeof(InsertSlot) ||
            !add_checked(plan.total_bytes, track_count * sizeof(InsertSlot)) ||
            !add_checked(plan.total_allocations, 1)) {
            return std::unexpected(insert_overflow());
        }
    }
    if (!buses.empty()) {
        plan.scratch_frames = insert_scratch_frames;
        plan.scratch_bytes = 2 * insert_scratch_frames * sizeof(float);
    }
    // Tracks run side by side and the master follows them, so the longest track latency and the
    // master's add up: 256 and 100 give 356. The sum sticks at the maximum.
    plan.effect_latency = longest > insert_u64_max - latencies->master_latency ? insert_u64_max
                                                                               : longest + latencies->master_latency;
    return plan;
}

// Tracks without a line keep a default slot, so slot and track indices match. Source latency and
// delay are stored because commit_effect_replacement compares them before carrying a running line
// over.
std::vector<InsertSlot> build_insert_slots(std::uint64_t track_count, const std::vector<LineDescription>& lines) {
    std::vector<InsertSlot> slots(static_cast<std::size_t>(track_count));
    for (std::size_t t = 0; t < slots.size() && t < lines.size(); ++t) {
        if (lines[t].kind == LineKind::None) {
            continue;
        }
        slots[t].line.emplace(lines[t]);
        slots[t].source_latency = lines[t].source_latency;
        slots[t].delay = lines[t].delay;
    }
    return slots;
}

// All failures return before the engine is changed. An empty bus list succeeds but leaves effects
// null, so a later call before the first block can still install some.
std::expected<void, fx_core::EffectGraphError> install_effects(SynthEngine& engine,
                                                               const std::vector<fx_core::EffectBus>& buses) {
    if (engine.cold_construction_over || engine.effects) {
        return std::unexpected(installed_twice());
    }
    auto plan = preflight_effects(buses, engine.tracks.size(), engine.sample_rate);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (engine.cold_construction_over || engine.effects) {
        return std::unexpected(installed_twice());
    }
    if (plan->buses.empty()) {
        return {};
    }
    std::optional<dsp_core::SynthesisReservation> reservation;
    // Without a budget nothing is reserved. With one, the reservation precedes the instantiations,
    // so a refusal costs no chain.
    if (engine.budget) {
        auto reserved = engine.budget->reserve(plan->total_bytes, plan->total_allocations);
        if (!reserved) {
            return std::unexpected(fx_core::EffectGraphError::resource(reserved.error()));
        }
        reservation.emplace(std::move(*reserved));
    }
    auto effects = std::make_unique<EngineEffects>();
    for (EffectsPlan::Bus& bus : plan->buses) {
        if (bus.is_track) {
            engine.tracks[bus.track].insert_chain =
                std::make_unique<fx_core::EffectGraphRuntime>(fx_core::EffectGraphRuntime::instantiate(std::move(bus.compiled)));
        } else {
            effects->master.emplace(fx_core::EffectGraphRuntime::instantiate(std::move(bus.compiled)));
        }
    }
    effects->slots = build_insert_slots(plan->track_count, plan->lines);
    effects->scratch_left.assign(static_cast<std::size_t>(plan->scratch_frames), 0.0f);
    effects->scratch_right.assign(static_cast<std::size_t>(plan->scratch_frames), 0.0f);
    effects->latency = plan->effect_latency;
    engine.effects = std::move(effects);
    engine.effects_reservation = std::move(reservation);
    engine.effect_latency = static_cast<std::uint32_t>(plan->effect_latency);
    engine.status->effect_latency.store(engine.effect_latency, std::memory_order_relaxed);
    return {};
}

// Adds to the output buffers, so the caller has to clear them once before the first track.
void render_track_with_inserts(SynthEngine& engine, std::size_t track_index, float* out_left, float* out_right,
                               std::size_t n) {
    EngineTrack& track = engine.tracks[track_index];
    EngineEffects* effects = engine.effects.get();
    const bool has_scratch = effects != nullptr && !effects->scratch_left.empty();
    pcm_core::require(track.insert_chain == nullptr || has_scratch, "track effect construction reserves stereo scratch");
    // Without a chain and without slots the source can go straight to the output. Once slots
    // exist, even a track with no chain takes the scratch path, because it may need an alignment
    // delay.
    if (track.insert_chain == nullptr && (effects == nullptr || effects->slots.empty())) {
        detail::render_track_source(engine, track, out_left, out_right, n);
        return;
    }
    pcm_core::require(n <= effects->scratch_left.size(), "equal preallocated effect channels");
    float* left = effects->scratch_left.data();
    float* right = effects->scratch_right.data();
    // The source is added to its destination, and the scratch is shared by all tracks. Without
    // clearing it, the previous track would be heard again.
    std::fill_n(left, n, 0.0f);
    std::fill_n(right, n, 0.0f);
    detail::render_track_source(engine, track, left, right, n);
    if (track.insert_chain) {
        const double tempo = engine.clock.tempo;
        // A zero, negative or non-finite tempo leaves the chain on the tempo it had.
        if (std::isfinite(tempo) && tempo > 0.0) {
            track.insert_chain->tempo = tempo;
        }
        const auto processed = track.insert_chain->process_block(std::span(left, n), std::span(right, n));
        pcm_core::require(processed.has_value(), "equal preallocated effect channels");
    }
    // The line follows the chain, so the two latencies add up to the same figure on every track,
    // such as 64 + 192 = 256. It runs on silent frames too, as that is what pushes out its older
    // content.
    if (track_index < effects->slots.size() && effects->slots[track_index].line) {
        LatencyDelay& line = *effects->slots[track_index].line;
        for (std::size_t i = 0; i < n; ++i) {
            const auto out = line.process(left[i], right[i]);
            left[i] = out[0];
            right[i] = out[1];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        out_left[i] += left[i];
        out_right[i] += right[i];
    }
}

}  // namespace synth_core

/*
 * Works out how many frames each path through an effect graph lags, and how much delay each input
 * needs so that signals meet in step. The plan follows the order made by compile_effect_graph,
 * which must come from the same document. For a list of buses, the checks come first and the
 * latencies second, because the second step counts on known tracks and valid documents. It also
 * supplies the zeroed delay lines that carry out the compensation.
 */
#include "fx_core/graph/effect_latency.hpp"

#include <algorithm>
#include <new>

#include "fx_core/graph/effect_compile.hpp"
#include "out_of_memory.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

// The track number counts only for track buses, so two buses without a track are the same target
// whatever number they hold.
bool same_target(const EffectBus& a, const EffectBus& b) {
    return a.is_track == b.is_track && (!a.is_track || a.track == b.track);
}

}  // namespace

// Latency in frames, fixed per kind and not scaled with the sample rate. For the expander it
// depends on the variant, and variants other than 1 to 3 have none.
std::uint64_t effect_kind_latency(const EffectNodeKind& kind) {
    switch (kind.tag) {
    case EffectKindTag::Saturation:
    case EffectKindTag::HarmonicDrive:
        return 42;
    case EffectKindTag::Limiter:
        return 384;
    case EffectKindTag::Expander:
        switch (kind.variant) {
        case 1:
            return 96;
        case 2:
            return 240;
        case 3:
            return 480;
        default:
            return 0;
        }
    default:
        return 0;
    }
}

bool document_has_latency(const EffectGraphDocument& document) {
    return std::ranges::any_of(document.nodes, [](const EffectNode& n) { return effect_kind_latency(n.kind) != 0; });
}

// Follows the longest path to each node. If a mixer reads the input directly and also through a
// limiter, the arrivals are 0 and 384, so the direct input is delayed by 384 and the other by 0.
EffectLatencyPlan plan_effect_latency(const EffectGraphDocument& document, const ValidatedEffectGraph& graph) {
    EffectLatencyPlan plan;
    // With no latency anywhere the plan stays empty, and callers must test for that before
    // indexing the compensation by node.
    if (!document_has_latency(document)) {
        return plan;
    }
    const std::size_t n = document.nodes.size();
    pcm_core::require(graph.inputs.size() == n && graph.order.size() == n && graph.output < n,
                      "latency plans need the graph validated from their document");
    std::vector<std::uint64_t> arrival(n, 0);
    plan.compensation.resize(n);
    // The order places sources before their readers, so each arrival read below is already final.
    for (const std::size_t c : graph.order) {
        const auto& inputs = graph.inputs[c];
        std::uint64_t latest = 0;
        for (const auto& [source, gain] : inputs) {
            latest = std::max(latest, arrival[source]);
        }
        // A node whose inputs arrive together keeps an empty list. Otherwise there is one delay
        // per input in the same order, zeros included.
        const bool uneven = std::ranges::any_of(inputs, [&](const auto& in) { return arrival[in.first] != latest; });
        if (uneven) {
            for (const auto& [source, gain] : inputs) {
                plan.compensation[c].push_back(latest - arrival[source]);
            }
        }
        // A node without inputs has a latest arrival of 0, so it starts at its own latency.
        arrival[c] = latest + effect_kind_latency(document.nodes[c].kind);
    }
    plan.output_latency = arrival[graph.output];
    return plan;
}

std::vector<filter_core::StereoFrame> zeroed_frame_buffer(std::uint64_t n) {
    // A count beyond max_size would throw std::length_error, which the handler below does not
    // catch. The count itself is reported here since its byte size might not fit.
    if (n > std::vector<filter_core::StereoFrame>().max_size()) {
        abort_out_of_memory("compensation line", n);
    }
    try {
        return std::vector<filter_core::StereoFrame>(n);
    } catch (const std::bad_alloc&) {
        // The product cannot wrap, because the count has passed the max_size test.
        abort_out_of_memory("compensation line", n * sizeof(filter_core::StereoFrame));
    }
}

// The ring is exactly as long as the delay, and starts out silent.
CompensationLine CompensationLine::create(std::uint64_t delay_frames, std::uint32_t source) {
    return {zeroed_frame_buffer(delay_frames), 0, 0, source};
}

std::vector<EffectBus> effect_buses_from_document(EffectGraphDocument document) {
    static const EffectNode kInput{};
    // A schema 1 document holding just a default node as its output changes nothing, so it yields
    // no bus. The test has to finish before the document is moved below.
    const bool pass_through = document.schema_version == 1 && document.nodes.size() == 1 &&
                              effect_nodes_equal(document.nodes, std::span(&kInput, 1), 1) && document.output == 0;
    std::vector<EffectBus> buses;
    if (!pass_through) {
        buses.push_back({std::move(document), false, 0});
    }
    return buses;
}

// The first failure ends the check. Documents are compiled one by one, so the cheaper duplicate
// and track tests come before that for each bus.
std::expected<void, EffectGraphError> check_effect_buses(const std::vector<EffectBus>& buses,
                                                         std::uint64_t track_count) {
    if (buses.size() > kMaxEffectBuses) {
        return std::unexpected(EffectGraphError::too_large());
    }
    std::size_t nodes = 0;
    for (std::size_t i = 0; i < buses.size(); ++i) {
        const EffectBus& bus = buses[i];
        // Looks only at earlier buses, so a bus is not compared with itself and each pair is
        // tested once.
        if (std::any_of(buses.begin(), buses.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const EffectBus& earlier) { return same_target(earlier, bus); })) {
            return std::unexpected(EffectGraphError::invalid("duplicate effect bus"));
        }
        if (bus.is_track && bus.track >= track_count) {
            return std::unexpected(EffectGraphError::invalid("unknown effect track"));
        }
        if (auto valid = validate_effect_document(bus.document); !valid) {
            return valid;
        }
        // The limit covers all buses together. Each document has already passed its own node
        // limit, so the sum grows in small steps.
        nodes += bus.document.nodes.size();
        if (nodes > kMaxBusNodes) {
            return std::unexpected(EffectGraphError::too_large());
        }
    }
    return {};
}

std::expected<EffectBusLatencies, EffectGraphError> effect_bus_latencies(const std::vector<EffectBus>& buses,
                                                                         std::uint64_t track_count) {
    EffectBusLatencies latencies;
    latencies.track_count = track_count;
    // At most 256 tracks get an entry, while track_count keeps the full number. Tracks without a
    // bus stay at 0.
    latencies.track_latencies.assign(std::min<std::uint64_t>(track_count, 256), 0);
    for (const EffectBus& bus : buses) {
        std::uint64_t latency = 0;
        // Documents without latency are not compiled here, so their validity has to be established
        // beforehand by check_effect_buses.
        if (document_has_latency(bus.document)) {
            const auto found = graph_output_latency(bus.document);
            if (!found) {
                return std::unexpected(found.error());
            }
            latency = *found;
        }
        if (bus.is_track) {
            pcm_core::require(bus.track < latencies.track_latencies.size(), "effect bus tracks must be known");
            latencies.track_latencies[bus.track] = latency;
        } else {
            latencies.master_latency = latency;
        }
    }
    // std::ranges::max needs a range that is not empty, and with no tracks there is no entry to
    // take.
    if (!latencies.track_latencies.empty()) {
        latencies.max_track_latency = std::ranges::max(latencies.track_latencies);
    }
    return latencies;
}

std::expected<EffectBusLatencies, EffectGraphError> plan_effect_buses(const std::vector<EffectBus>& buses,
                                                                      std::uint64_t track_count) {
    if (auto checked = check_effect_buses(buses, track_count); !checked) {
        return std::unexpected(checked.error());
    }
    return effect_bus_latencies(buses, track_count);
}

// Compiles the document just for this answer; callers that already hold the validated graph can
// use plan_effect_latency directly.
std::expected<std::uint64_t, EffectGraphError> graph_output_latency(const EffectGraphDocument& document) {
    const auto graph = compile_effect_graph(document);
    if (!graph) {
        return std::unexpected(graph.error());
    }
    return plan_effect_latency(document, *graph).output_latency;
}

// Runs the full graph compilation and drops the result, so a document passes here under exactly
// the rules used when it is compiled. No sample rate is involved, so limits that depend on the
// rate are not tested.
std::expected<void, EffectGraphError> validate_effect_document(const EffectGraphDocument& document) {
    const auto graph = compile_effect_graph(document);
    if (!graph) {
        return std::unexpected(graph.error());
    }
    return {};
}

}  // namespace fx_core

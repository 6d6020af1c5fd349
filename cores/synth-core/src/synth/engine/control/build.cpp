// Engine construction: everything the render path needs, allocated once.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth_core/engine.hpp"

namespace synth_core {

namespace {

// Turns an EngineSpec into a ready SynthEngine through a chain of build_engine overloads: the
// shorter ones fill in a default and forward, and the one that takes a maker but no options does
// the main work. It makes all instruments first, because the shared latency target depends on
// every one of them, then aligns the tracks, sets timeline and clock, and copies the starting
// values into the status atomics. The options overload attaches mailboxes, source programs and
// receivers to that finished engine. Failures return a PreparationError and no engine. The closing
// queries tell how many frames the delays span and whether anything still sounds.
float sanitize_gain(float gain) { return std::clamp(std::isfinite(gain) ? gain : 1.0f, 0.0f, 4.0f); }

// An absent field passes. One bad field rejects the whole setting, so build_engine then keeps the
// clock's defaults for position, tempo and running alike.
bool valid_clock_setting(const MusicalClockSetting& setting) {
    // 9007199254740992 is 2^53, up to which a double holds every whole number exactly. The bound
    // is inclusive and applies to negative positions as well.
    if (setting.position && !(std::isfinite(*setting.position) && std::abs(*setting.position) <= 9007199254740992.0)) {
        return false;
    }
    // Tempo must lie above 0 and at most at 1000000, so 0 and -120 fail while 0.5 passes.
    if (setting.tempo && !(std::isfinite(*setting.tempo) && *setting.tempo > 0.0 && *setting.tempo <= 1000000.0)) {
        return false;
    }
    return true;
}

}  // namespace

std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate) {
    return build_engine(std::move(engine_spec), std::move(budget), sample_rate, EngineOptions{});
}

// Supplies make_instrument as the maker. The lambda sees the budget as a borrowed raw pointer,
// which is null when the engine is built without one.
std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate,
    EngineOptions options) {
    return build_engine(std::move(engine_spec), std::move(budget), sample_rate, std::move(options),
                        [](const InstrumentSpec& s, const dsp_core::SynthesisMemoryBudget* b, float rate) {
                            return make_instrument(s, b, false, rate);
                        });
}

std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate,
    EngineOptions options, const InstrumentMaker& make) {
    auto engine = build_engine(std::move(engine_spec), std::move(budget), sample_rate, make);
    if (!engine) {
        return engine;
    }
    if (options.replacement_channel) {
        // The generation starts at 0 and rises by one with each committed effect replacement. An
        // EffectControl has to quote the current number to be accepted.
        engine->effect_channel = EffectChannel{options.replacement_channel->identity, 0};
        engine->effect_mailbox.emplace(std::move(options.replacement_channel->effect_mailbox));
        // A mailbox without slots leaves replacement empty, and the render loop then skips its
        // instrument commit step.
        if (options.replacement_channel->replacement_mailbox.slot_count() != 0) {
            engine->replacement.emplace(SynthEngine::ReplacementState{
                options.replacement_channel->identity, std::move(options.replacement_channel->replacement_mailbox)});
        }
    }
    engine->source_programs = std::move(options.source_programs);
    engine->mpe_receivers = std::move(options.mpe_receivers);
    // Empty receiver positions get a status entry too, so index i means the same receiver in both
    // vectors. The resize comes before the loop because publish_receiver is handed that index.
    engine->status->receivers = std::vector<EngineStatus::Receiver>(engine->mpe_receivers.size());
    for (std::size_t i = 0; i < engine->mpe_receivers.size(); ++i) {
        if (engine->mpe_receivers[i]) {
            publish_receiver(*engine, i);
        }
    }
    return engine;
}

std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate,
    const InstrumentMaker& make) {
    SynthEngine engine;
    const float rate = sanitize_engine_rate(sample_rate);
    engine.sample_rate = rate;
    engine.tracks.reserve(engine_spec.tracks.size());
    for (EngineTrackSpec& track_spec : engine_spec.tracks) {
        EngineTrack track;
        // NaN or infinity becomes 1 here, and the clamp further down brings finite values into 0
        // to 4: 9 ends as 4 and -1 as 0.
        float gain = std::isfinite(track_spec.gain) ? track_spec.gain : 1.0f;
        if (track_spec.notes) {
            track.schedule.notes = std::move(track_spec.notes->notes);
            track.schedule.end_frame = track_spec.notes->end_frame;
            engine.content_end = std::max(engine.content_end, track.schedule.end_frame);
        }
        auto instrument = make(track_spec.instrument, budget.get(), rate);
        if (!instrument) {
            // Only a budgeted build may report a failure to the caller. Without a budget, a
            // failing maker breaks a precondition instead.
            pcm_core::require(budget != nullptr, "ordinary instrument construction has no resource limit");
            return std::unexpected(instrument.error());
        }
        track.instrument = std::move(*instrument);
        const float latency = track.instrument->latency_samples();
        track.capacity_demand = track.instrument->voice_capacity_demand();
        // Own latency and target are equal here, so there is nothing to compensate yet. This pass
        // stores the instrument's latency in the alignment, where the second pass reads it.
        auto initial = align_track_latency(nullptr, latency, latency);
        pcm_core::require(initial.has_value(), "valid addressable track alignment");
        track.alignment = std::move(*initial);
        gain = std::clamp(gain, 0.0f, 4.0f);
        track.gain = gain;
        track.gain_smoother = fx_core::SmoothedParameter::create(gain, 15.0, rate);
        engine.tracks.push_back(std::move(track));
    }
    std::vector<float> latencies;
    latencies.reserve(engine.tracks.size());
    for (const EngineTrack& track : engine.tracks) {
        latencies.push_back(track.alignment.instrument_latency);
    }
    // The target depends on every track, so the tracks are aligned again once all latencies are
    // known. This pass runs against the caller's budget and may therefore fail.
    const float target = plan_latency_target(latencies);
    for (EngineTrack& track : engine.tracks) {
        auto aligned = align_track_latency(budget.get(), track.alignment.instrument_latency, target);
        if (!aligned) {
            return std::unexpected(aligned.error());
        }
        track.alignment = std::move(*aligned);
    }
    // Zero selects 128 voices. Other values are clamped to 8 through 1024, so 3 gives 8 and 5000
    // gives 1024.
    engine.voice_limit = engine_spec.voice_limit == 0 ? 128 : std::clamp<std::uint64_t>(engine_spec.voice_limit, 8, 1024);
    engine.master_gain = sanitize_gain(engine_spec.master_gain);

    Timeline& timeline = engine.timeline;
    timeline.rate = std::max(rate, 8000.0f);
    if (std::holds_alternative<Play>(engine_spec.transport)) {
        timeline.playing = true;
    } else if (const auto* seek = std::get_if<Seek>(&engine_spec.transport)) {
        timeline.position = seek->frame;
    } else if (const auto* loop = std::get_if<SetLoop>(&engine_spec.transport)) {
        // A missing, empty or reversed range is ignored, so loop_end lies strictly after
        // loop_start whenever the loop is switched on here.
        if (loop->range && loop->range->end > loop->range->start) {
            timeline.loop = true;
            timeline.loop_start = loop->range->start;
            timeline.loop_end = loop->range->end;
        }
    }
    engine.initial_timeline = timeline;

    // Nobody else holds this pointer until the engine is returned, so relaxed stores are enough to
    // fill in the starting values.
    engine.status = std::make_shared<EngineStatus>(engine.tracks.size());
    for (std::size_t i = 0; i < engine.tracks.size(); ++i) {
        EngineStatus::Track& entry = engine.status->tracks[i];
        entry.accepts_identified_notes.store(engine.tracks[i].instrument->accepts_identified_notes(),
                                             std::memory_order_relaxed);
        entry.accepts_latched_control.store(engine.tracks[i].instrument->accepts_latched_control(),
                                            std::memory_order_relaxed);
        entry.capacity_demand.store(engine.tracks[i].capacity_demand);
    }
    engine.status->latency_target.store(target, std::memory_order_relaxed);

    MusicalClock& clock = engine.clock;
    clock.sample_rate = rate;
    if (engine_spec.clock && valid_clock_setting(*engine_spec.clock)) {
        if (engine_spec.clock->position) {
            clock.beats = *engine_spec.clock->position;
            // The clock's position is a base in beats plus the frames counted since, so a new base
            // has to restart the frame count.
            clock.frames = 0;
        }
        if (engine_spec.clock->tempo) {
            clock.tempo = *engine_spec.clock->tempo;
        }
        clock.running = engine_spec.clock->running;
    }
    engine.initial_clock = clock;
    engine.status->beats.store(clock.beats, std::memory_order_relaxed);
    engine.status->tempo.store(clock.tempo, std::memory_order_relaxed);
    engine.status->clock_running.store(clock.running != 0, std::memory_order_relaxed);

    engine.master_smoother = fx_core::SmoothedParameter::create(engine.master_gain, 15.0, rate);
    engine.scratch_left.assign(256, 0.0f);
    engine.scratch_right.assign(256, 0.0f);
    // The budget moves into the engine last, because the loops above still borrow it through
    // budget.get().
    engine.budget = std::move(budget);
    return engine;
}

// Adds the longest alignment ring, retiring instruments included, to the effect latency. Rings of
// 64 and 200 frames with an effect latency of 100 give 300.
std::uint64_t effect_flush_length(const SynthEngine& engine) {
    std::uint64_t longest = 0;
    for (const EngineTrack& track : engine.tracks) {
        longest = std::max(longest, track.alignment.ring_frames());
        // A retiring instrument's line still holds what it played.
        for (const auto& slot : track.retiring) {
            if (!slot.empty()) {
                longest = std::max(longest, slot.element()->alignment.ring_frames());
            }
        }
    }
    const std::uint64_t effects = engine.effect_latency;
    // The test subtracts before anything is added, so a sum too large for 64 bits sticks at the
    // maximum instead of wrapping to a small length.
    return longest > std::numeric_limits<std::uint64_t>::max() - effects ? std::numeric_limits<std::uint64_t>::max()
                                                                         : longest + effects;
}

// The master chain can still ring after all sources have stopped, so it is asked separately.
// Without effects or without a master chain the sources alone decide.
bool SynthEngine::is_silent() const {
    return sources_silent() && !(effects && effects->master && !effects->master->is_silent());
}

bool SynthEngine::sources_silent() const {
    for (const EngineTrack& track : tracks) {
        if (track_sounds(track)) {
            return false;
        }
        if (track.insert_chain && !track.insert_chain->is_silent()) {
            return false;
        }
    }
    if (effects) {
        for (const InsertSlot& slot : effects->slots) {
            // A compensation line can hold audio that its instrument and chain have already
            // finished with, and those frames still have to come out.
            if (slot.line && slot.line->non_silent_frames() != 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace synth_core

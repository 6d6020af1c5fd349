#include "synth_core/bounce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/huge_pages.hpp"
#include "pcm_core/precondition.hpp"
#include "synth_core/voice_workers.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core {

namespace {

// Truncation with saturation: negative or NaN gives 0, 2^64 and above the maximum.
std::uint64_t frames_of(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 18446744073709551616.0) {
        return u64_max;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

BounceNoteList prepare_bounce_notes(std::vector<BounceNote> notes) {
    for (BounceNote& note : notes) {
        note.key = std::min<std::uint8_t>(note.key, 127);
        note.cents = std::clamp(std::isfinite(note.cents) ? note.cents : 0.0f, -1200.0f, 1200.0f);
        note.velocity = std::clamp(std::isfinite(note.velocity) ? note.velocity : 0.0f, 0.0f, 1.0f);
        note.length_frames = std::max<std::uint64_t>(note.length_frames, 1);
    }
    std::stable_sort(notes.begin(), notes.end(),
                     [](const BounceNote& a, const BounceNote& b) { return a.start_frame < b.start_frame; });
    BounceNoteList list;
    for (const BounceNote& note : notes) {
        list.end_frame = std::max(list.end_frame, saturating_add(note.start_frame, note.length_frames));
    }
    notes.shrink_to_fit();
    list.notes = std::move(notes);
    return list;
}

bool renders_in_a_loop(const EngineSpec& engine_spec) {
    const auto* loop = std::get_if<SetLoop>(&engine_spec.transport);
    if (loop == nullptr || !loop->range || loop->range->end <= loop->range->start) {
        return false;
    }
    return std::any_of(engine_spec.tracks.begin(), engine_spec.tracks.end(),
                       [](const EngineTrackSpec& t) { return t.notes && !t.notes->notes.empty(); });
}

BouncePlan plan_bounce(const SynthEngine& engine, const BounceRequest& request, bool looping) {
    BouncePlan plan;
    plan.looping = looping;
    plan.block_frames = request.block_frames == 0 ? 512 : std::min<std::uint64_t>(request.block_frames, 65536);
    const double rate = engine.sample_rate;
    plan.tail_seconds = std::clamp(std::isfinite(request.tail_seconds) ? request.tail_seconds : 8.0f, 0.0f, 600.0f);
    plan.cap_seconds = std::clamp(std::isfinite(request.max_seconds) ? request.max_seconds : 600.0f, 0.1f, 36000.0f);
    const std::uint64_t tail_frames = frames_of(plan.tail_seconds * rate);
    const std::uint64_t cap_frames = frames_of(plan.cap_seconds * rate);
    const std::uint64_t extra = saturating_add(tail_frames, effect_flush_length(engine));
    plan.stop_frame = saturating_add(engine.content_end, extra);
    plan.limit_frames = looping ? cap_frames : std::max<std::uint64_t>(std::min(plan.stop_frame, cap_frames), 1);
    return plan;
}

namespace {

// The engine of a bounce with its effect buses installed and its
// instruments' voices shared over the workers.
std::expected<SynthEngine, SynthRenderError> bounce_setup(EngineSpec engine_spec,
                                                          const std::vector<fx_core::EffectBus>* effect_buses,
                                                          float sample_rate, VoiceWorkers& workers) {
    auto engine = build_engine(std::move(engine_spec), nullptr, sample_rate);
    pcm_core::require(engine.has_value(), "ordinary engine construction has no resource limit");
    if (workers.workers() > 1) {
        for (EngineTrack& track : engine->tracks) {
            if (track.instrument) {
                track.instrument->share_voice_work(&workers);
            }
        }
    }
    if (effect_buses != nullptr) {
        if (auto installed = install_effects(*engine, *effect_buses); !installed) {
            return std::unexpected(SynthRenderError{SynthRenderError::InvalidInput{fx_core::to_string(installed.error())}});
        }
    }
    return std::move(*engine);
}

}  // namespace

std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_render(EngineSpec engine_spec,
                                                                     const std::vector<fx_core::EffectBus>* effect_buses,
                                                                     const BounceRequest& request, float sample_rate) {
    const bool looping = renders_in_a_loop(engine_spec);
    VoiceWorkers workers(request.workers);  // outlives the engine
    auto engine = bounce_setup(std::move(engine_spec), effect_buses, sample_rate, workers);
    if (!engine) {
        return std::unexpected(std::move(engine.error()));
    }
    return bounce_engine(*engine, looping, request);
}

std::expected<BounceStreamEnd, SynthRenderError> bounce_render_stream(
    EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses, const BounceRequest& request,
    float sample_rate, const std::function<bool(const BounceBlock&)>& sink) {
    const bool looping = renders_in_a_loop(engine_spec);
    VoiceWorkers workers(request.workers);  // outlives the engine
    auto engine = bounce_setup(std::move(engine_spec), effect_buses, sample_rate, workers);
    if (!engine) {
        return std::unexpected(std::move(engine.error()));
    }
    return bounce_engine_stream(*engine, looping, request, sink);
}

BounceStreamEnd bounce_engine_stream(SynthEngine& engine, bool looping, const BounceRequest& request,
                                     const std::function<bool(const BounceBlock&)>& sink) {
    const BouncePlan plan = plan_bounce(engine, request, looping);
    const double rate = engine.sample_rate;
    const auto block = static_cast<std::size_t>(plan.block_frames);
    std::vector<float> left(block, 0.0f);
    std::vector<float> right(block, 0.0f);
    std::vector<float> frames(2 * block, 0.0f);
    // The trim keeps `keep` frames after the last frame holding a sample
    // above the threshold, and at least min(keep, 1) frames.
    const std::uint64_t keep = frames_of(rate * 0.05000000074505806);
    std::uint64_t kept = std::max<std::uint64_t>(keep, 1);

    apply_command(engine, TransportCommand{Play{}});
    const std::uint64_t content_end = engine.content_end;
    std::uint64_t position = 0;
    std::uint64_t length = std::min(plan.block_frames, plan.limit_frames);
    BounceStreamEnd end;
    while (true) {
        const auto n = static_cast<std::size_t>(length);
        render_block(engine, std::span(left.data(), n), std::span(right.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            frames[2 * i] = left[i];
            frames[2 * i + 1] = right[i];
        }
        if (!looping) {
            for (std::size_t i = 2 * n; i-- > 0;) {
                if (std::abs(frames[i]) > 9.999999974752427e-07f) {
                    kept = saturating_add(saturating_add(position + i / 2, 1), keep);
                    break;
                }
            }
        }
        const std::uint64_t first = position;
        position += length;
        const BounceBlock handed{std::span<const float>(frames.data(), 2 * n), first,
                                 looping ? position : std::min(kept, position)};
        if (!sink(handed)) {
            end.stopped = true;
            break;
        }
        if (position >= plan.limit_frames) {
            break;
        }
        if (!looping && position >= content_end && (engine.is_silent() || position >= plan.stop_frame)) {
            break;
        }
        length = std::min(plan.block_frames, plan.limit_frames - position);
    }
    end.rendered_frames = position;
    end.kept_frames = looping ? position : std::min(kept, position);
    return end;
}

std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_engine(
    SynthEngine& engine, bool looping, const BounceRequest& request,
    const std::function<void(const pcm_core::AudioBuffer& so_far)>& after_block) {
    pcm_core::AudioBuffer output;
    output.layout = pcm_core::PcmLayout::stereo();
    output.planar = false;
    output.sample_rate =
        static_cast<std::uint32_t>(std::clamp(std::round(static_cast<double>(engine.sample_rate)), 0.0, 4294967295.0));
    // A render that ends by itself holds room for its planned length from
    // the start, so that the samples are never moved to a larger buffer
    // (pages it never reaches are never touched); a looping one, which runs
    // to the cap, grows block by block. Growth in steps would copy a long
    // render at each step and hold it twice while it does.
    const BouncePlan plan = plan_bounce(engine, request, looping);
    const std::uint64_t cap_frames = frames_of(plan.cap_seconds * static_cast<double>(engine.sample_rate));
    if (!looping) {
        const std::uint64_t room = std::max(plan.limit_frames, std::min(request.room_frames, cap_frames));
        output.samples.reserve(static_cast<std::size_t>(2 * room));
        pcm_core::advise_huge_pages(output.samples.data(), output.samples.capacity() * sizeof(float));
    }
    const BounceStreamEnd end = bounce_engine_stream(engine, looping, request, [&](const BounceBlock& block) {
        output.samples.insert(output.samples.end(), block.interleaved.begin(), block.interleaved.end());
        if (after_block) {
            after_block(output);
        }
        return true;
    });
    output.samples.resize(static_cast<std::size_t>(end.kept_frames * 2));
    // A render that fell silent well before its plan gives back the room it
    // did not use (keeping the room asked for); the copy is at most a few
    // times the unused tail, never a copy of a long render.
    if (!looping) {
        const std::size_t keep_room =
            std::max(output.samples.size(), static_cast<std::size_t>(2 * std::min(request.room_frames, cap_frames)));
        if (output.samples.capacity() - keep_room > keep_room / 4 + 2 * plan.block_frames) {
            std::vector<float> kept;
            kept.reserve(keep_room);
            kept.insert(kept.end(), output.samples.begin(), output.samples.end());
            output.samples.swap(kept);
        }
    }
    return output;
}

}  // namespace synth_core

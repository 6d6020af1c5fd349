#include "synth_core/bounce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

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

template <class Stream>
std::expected<pcm_core::AudioBuffer, SynthRenderError> collect_bounce(
    SynthEngine& engine, bool looping, const BounceRequest& request,
    const std::function<void(const pcm_core::AudioBuffer& so_far)>& after_block, Stream stream) {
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
    const std::function<bool(const BounceBlock&)> sink = [&](const BounceBlock& block) {
        output.samples.insert(output.samples.end(), block.interleaved.begin(), block.interleaved.end());
        if (after_block) {
            after_block(output);
        }
        return true;
    };
    const BounceStreamEnd end = stream(sink);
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

// A render's blocks with the voices on the workers and the master chain in
// stages on the same threads: while the owner renders a block's sources
// (the tracks up to their sum), the master chain's stages work on the
// blocks before it, each stage on one block at a time and each block
// through the stages in order, so that every stage sees the very sub-blocks
// render_block would give it, in the same order; the last stage applies
// the master gain and clip, interleaves the block and finds its last
// sample above the trim's threshold. The owner hands the finished blocks to
// the sink in order and stops as bounce_engine_stream does: the silence
// test of a block is the sources' silence after it, which the owner notes,
// and every stage's after it, which the stage notes. The owner may render
// a few blocks past the one the render ends on; they are never handed out,
// and the engine is the render's own. The ring holds a bounded number of
// blocks whatever the length.
struct PipelineBlock {
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> frames;
    std::vector<std::uint32_t> pieces;
    std::size_t length = 0;
    bool sources_silent = false;
    std::array<bool, BlockPipeline::max_stages> stage_silent{};
    std::optional<std::size_t> loudest_last;  // the last interleaved index above the threshold
};

constexpr float trim_threshold = 9.999999974752427e-07f;

// Stage bounds: order positions from 0 to the order's size, cut where the
// graph allows, at most BlockPipeline::max_stages stages (the cuts spread
// evenly when there are more).
std::vector<std::size_t> master_stage_bounds(const fx_core::EffectGraphRuntime* master) {
    std::vector<std::size_t> bounds{0};
    if (master == nullptr) {
        bounds.push_back(0);
        return bounds;
    }
    const std::vector<std::size_t> cuts = master->stage_cuts();
    const std::size_t room = BlockPipeline::max_stages - 1;
    for (std::size_t k = 0; k < std::min(cuts.size(), room); ++k) {
        bounds.push_back(cuts[cuts.size() <= room ? k : k * cuts.size() / room]);
    }
    bounds.push_back(master->order().size());
    return bounds;
}

BounceStreamEnd pipelined_stream(SynthEngine& engine, bool looping, const BounceRequest& request,
                                 VoiceWorkers& workers, const std::function<bool(const BounceBlock&)>& sink) {
    const BouncePlan plan = plan_bounce(engine, request, looping);
    const double rate = engine.sample_rate;
    const auto block_frames = static_cast<std::size_t>(plan.block_frames);
    const std::uint64_t keep = frames_of(rate * 0.05000000074505806);
    std::uint64_t kept = std::max<std::uint64_t>(keep, 1);

    apply_command(engine, TransportCommand{Play{}});
    fx_core::EffectGraphRuntime* const master =
        engine.effects && engine.effects->master ? &*engine.effects->master : nullptr;
    // render_block sets this on every sub-block; rendering never changes
    // the clock's tempo, so once before any stage runs is the same.
    if (master != nullptr && std::isfinite(engine.clock.tempo) && engine.clock.tempo > 0.0) {
        master->tempo = engine.clock.tempo;
    }
    const std::vector<std::size_t> bounds = master_stage_bounds(master);
    const std::size_t stages = bounds.size() - 1;
    std::vector<PipelineBlock> blocks(stages + 6);
    for (PipelineBlock& block : blocks) {
        block.left.assign(block_frames, 0.0f);
        block.right.assign(block_frames, 0.0f);
        block.frames.assign(2 * block_frames, 0.0f);
        block.pieces.reserve(block_frames);
    }
    auto stage = [&](std::size_t s, std::size_t slot) {
        PipelineBlock& block = blocks[slot];
        if (master != nullptr) {
            render_master_stage(*master, block.left.data(), block.right.data(), block.pieces, bounds[s],
                                bounds[s + 1]);
            // One stage is the whole chain, whose order need not name every
            // node: its silence is the chain's, as the one-thread render asks.
            block.stage_silent[s] =
                stages == 1 ? master->is_silent() : master->stage_is_silent(bounds[s], bounds[s + 1]);
        } else {
            block.stage_silent[s] = true;
        }
        if (s + 1 < stages) {
            return;
        }
        render_master_gain(engine, block.left.data(), block.right.data(), block.pieces);
        const std::size_t n = block.length;
        for (std::size_t i = 0; i < n; ++i) {
            block.frames[2 * i] = block.left[i];
            block.frames[2 * i + 1] = block.right[i];
        }
        block.loudest_last.reset();
        if (!looping) {
            for (std::size_t i = 2 * n; i-- > 0;) {
                if (std::abs(block.frames[i]) > trim_threshold) {
                    block.loudest_last = i;
                    break;
                }
            }
        }
    };
    BlockPipeline pipeline(workers, blocks.size(), stages, stage);

    const std::uint64_t content_end = engine.content_end;
    std::uint64_t produced = 0;  // frames whose sources are rendered
    std::uint64_t position = 0;  // frames handed out
    BounceStreamEnd end;
    // Hands out the oldest finished block; whether the render goes on.
    const auto hand_out = [&](std::size_t slot) {
        PipelineBlock& block = blocks[slot];
        const std::size_t n = block.length;
        if (block.loudest_last) {
            kept = saturating_add(saturating_add(position + *block.loudest_last / 2, 1), keep);
        }
        const std::uint64_t first = position;
        position += n;
        const BounceBlock handed{std::span<const float>(block.frames.data(), 2 * n), first,
                                 looping ? position : std::min(kept, position)};
        pipeline.collect();
        if (!sink(handed)) {
            end.stopped = true;
            return false;
        }
        if (position >= plan.limit_frames) {
            return false;
        }
        const bool silent = block.sources_silent &&
                            std::all_of(block.stage_silent.begin(), block.stage_silent.begin() +
                                                                        static_cast<std::ptrdiff_t>(stages),
                                        [](bool x) { return x; });
        return looping || position < content_end || !(silent || position >= plan.stop_frame);
    };
    bool going = true;
    while (going) {
        if (produced < plan.limit_frames) {
            if (pipeline.in_flight() == pipeline.slots()) {
                going = hand_out(*pipeline.finished(true));
                continue;
            }
            PipelineBlock& block = blocks[pipeline.next_slot()];
            block.length = static_cast<std::size_t>(std::min(plan.block_frames, plan.limit_frames - produced));
            render_block_sources(engine, std::span(block.left.data(), block.length),
                                 std::span(block.right.data(), block.length), block.pieces);
            block.sources_silent = engine.sources_silent();
            produced += block.length;
            pipeline.publish();
        }
        const bool all_produced = produced >= plan.limit_frames;
        while (going) {
            const std::optional<std::size_t> slot = pipeline.finished(all_produced);
            if (!slot) {
                going = !all_produced;
                break;
            }
            going = hand_out(*slot);
        }
    }
    pipeline.stop();
    end.rendered_frames = position;
    end.kept_frames = looping ? position : std::min(kept, position);
    return end;
}

// The stream of a render's own engine: pipelined over the workers when
// there are helpers, else bounce_engine_stream.
BounceStreamEnd stream_with_workers(SynthEngine& engine, bool looping, const BounceRequest& request,
                                    VoiceWorkers& workers, const std::function<bool(const BounceBlock&)>& sink) {
    if (workers.workers() < 2) {
        return bounce_engine_stream(engine, looping, request, sink);
    }
    return pipelined_stream(engine, looping, request, workers, sink);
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
    return collect_bounce(*engine, looping, request, {}, [&](const std::function<bool(const BounceBlock&)>& sink) {
        return stream_with_workers(*engine, looping, request, workers, sink);
    });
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
    return stream_with_workers(*engine, looping, request, workers, sink);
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
                if (std::abs(frames[i]) > trim_threshold) {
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
    return collect_bounce(engine, looping, request, after_block,
                          [&](const std::function<bool(const BounceBlock&)>& sink) {
                              return bounce_engine_stream(engine, looping, request, sink);
                          });
}

// A checkpoint's state: for now only its frame (a resumed render renders
// the blocks before it again and hands out the ones from it on).
struct BounceCheckpoint::State {
    std::uint64_t frame = 0;
};

struct BounceCheckpointAccess {
    static BounceCheckpoint make(std::uint64_t frame) {
        BounceCheckpoint checkpoint;
        checkpoint.state_ = std::make_shared<const BounceCheckpoint::State>(BounceCheckpoint::State{frame});
        return checkpoint;
    }
};

BounceCheckpoint::operator bool() const { return state_ != nullptr; }

std::uint64_t BounceCheckpoint::frame() const { return state_ ? state_->frame : 0; }

std::size_t BounceCheckpoint::bytes() const { return state_ ? sizeof(State) : 0; }

// Two lists give the same samples before the first frame at which their
// schedules can act differently, less the longest sub-block: the render
// loop cuts a block's sub-blocks at the next note start or release within
// 256 frames (next_event_after), and an instrument's output may depend on
// how its frames are cut, so an event that moves can change the sub-block
// that ends at it from that sub-block's start. The schedules act alike
// before F, the least over the positions at which the lists (sorted by
// start, started in list order) differ of: the earlier release when the
// two notes differ only in length (their starts are alike, and a release
// never comes before its note's), else the earlier start (a note missing
// from one list counts the other's start). A key started again before its
// release moves that release, which only makes F early. Voice stealing and
// the voice budget decide at a start from the state there, which is alike
// before F. The end frame sets where a render may stop (a block at or after
// it that is silent) and the planned length, whose last block is cut short
// at a frame at or after it: the earlier end counts as an event too.
std::optional<std::uint64_t> first_differing_frame(const BounceNoteList& a, const BounceNoteList& b) {
    constexpr std::uint64_t longest_sub_block = 256;
    std::optional<std::uint64_t> first;
    const auto consider = [&](std::uint64_t frame) { first = first ? std::min(*first, frame) : frame; };
    const std::size_t common = std::min(a.notes.size(), b.notes.size());
    for (std::size_t i = 0; i < common; ++i) {
        const BounceNote& x = a.notes[i];
        const BounceNote& y = b.notes[i];
        const bool same_start = x.start_frame == y.start_frame && x.key == y.key &&
                                std::bit_cast<std::uint32_t>(x.cents) == std::bit_cast<std::uint32_t>(y.cents) &&
                                std::bit_cast<std::uint32_t>(x.velocity) == std::bit_cast<std::uint32_t>(y.velocity);
        if (!same_start) {
            consider(std::min(x.start_frame, y.start_frame));
            break;  // every later note starts at or after this one
        }
        if (x.length_frames != y.length_frames) {
            consider(std::min(saturating_add(x.start_frame, x.length_frames),
                              saturating_add(y.start_frame, y.length_frames)));
        }
    }
    if (a.notes.size() != b.notes.size()) {
        const BounceNote& extra = a.notes.size() > common ? a.notes[common] : b.notes[common];
        consider(extra.start_frame);
    }
    if (a.end_frame != b.end_frame) {
        consider(std::min(a.end_frame, b.end_frame));
    }
    if (!first) {
        return std::nullopt;
    }
    return *first > longest_sub_block ? *first - longest_sub_block : 0;
}

namespace {

// The sink of a render that takes checkpoints: a checkpoint at the start
// of every block that begins at or after the next multiple of the spacing.
std::function<bool(const BounceBlock&)> checkpointing_sink(const std::function<bool(const BounceBlock&)>& sink,
                                                           const BounceCheckpoints& checkpoints,
                                                           std::uint64_t taken_after) {
    if (checkpoints.every_frames == 0 || !checkpoints.keep) {
        return sink;
    }
    const std::uint64_t every = checkpoints.every_frames;
    return [&sink, &checkpoints, every, taken_after, next = every](const BounceBlock& block) mutable {
        if (block.first_frame >= next) {
            if (block.first_frame > taken_after) {
                checkpoints.keep(BounceCheckpointAccess::make(block.first_frame));
            }
            next = saturating_add(block.first_frame - block.first_frame % every, every);
        }
        return sink(block);
    };
}

}  // namespace

std::expected<BounceStreamEnd, SynthRenderError> bounce_render_stream(
    EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses, const BounceRequest& request,
    float sample_rate, const std::function<bool(const BounceBlock&)>& sink, const BounceCheckpoints& checkpoints) {
    if (renders_in_a_loop(engine_spec)) {
        return bounce_render_stream(std::move(engine_spec), effect_buses, request, sample_rate, sink);
    }
    return bounce_render_stream(std::move(engine_spec), effect_buses, request, sample_rate,
                                checkpointing_sink(sink, checkpoints, 0));
}

std::expected<BounceStreamEnd, SynthRenderError> bounce_resume_stream(
    const BounceCheckpoint& from, EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses,
    const BounceRequest& request, float sample_rate, const std::function<bool(const BounceBlock&)>& sink,
    const BounceCheckpoints& checkpoints) {
    if (!from || renders_in_a_loop(engine_spec)) {
        return std::unexpected(SynthRenderError{SynthRenderError::InvalidInput{"no checkpoint of this render"}});
    }
    const std::uint64_t start = from.frame();
    const auto taking = checkpointing_sink(sink, checkpoints, start);
    const std::function<bool(const BounceBlock&)> from_start = [&](const BounceBlock& block) {
        return block.first_frame < start ? true : taking(block);
    };
    auto end = bounce_render_stream(std::move(engine_spec), effect_buses, request, sample_rate, from_start);
    if (end && end->rendered_frames <= start) {
        return std::unexpected(
            SynthRenderError{SynthRenderError::InvalidInput{"the render ends before the checkpoint"}});
    }
    return end;
}

}  // namespace synth_core

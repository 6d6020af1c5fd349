#include "synth_core/bounce.hpp"

#include <algorithm>
#include <array>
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
    // Over several workers the owner, which writes the samples, is the
    // render's longest path: a spare moment of another processor faults
    // their pages in ahead of it, those of the frames up to the notes' end,
    // which the render always reaches. Past them it may fall silent at any
    // block, and the room it never reaches stays untouched.
    std::optional<pcm_core::PageFaultAhead> ahead;
    if (!looping && request.workers > 1) {
        const std::uint64_t reached = std::min(engine.content_end, plan.limit_frames);
        ahead.emplace(output.samples.data(), static_cast<std::size_t>(2 * reached) * sizeof(float));
    }
    const BounceStreamEnd end = stream(sink);
    ahead.reset();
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

}  // namespace

namespace bounce_checkpoint {

// What every checkpoint of one render was taken with, shared by them: the
// instruments, the notes and gain of each track (no notes: empty), the
// engine's voice limit, master gain, start and clock as built, the rate and
// the block size.
struct RenderIdentity {
    std::vector<InstrumentSpec> instruments;
    std::vector<BounceNoteList> notes;
    std::vector<float> track_gains;
    std::uint64_t voice_limit = 0;
    float master_gain = 0.0f;
    Timeline start;
    MusicalClock clock;
    float sample_rate = 0.0f;
    std::uint64_t block_frames = 0;
};

// A track's state at a block boundary. The schedule's release frames are
// not kept: a resumed render reads them from its own notes (a note that
// started before the checkpoint may end elsewhere), only which keys are held.
struct TrackState {
    std::unique_ptr<SynthInstrument> instrument;
    std::array<bool, 128> held{};
    std::size_t cursor = 0;
    std::uint32_t held_count = 0;
    std::optional<LatencyDelay> line;
    fx_core::SmoothedParameter gain_smoother;
    std::uint32_t latched = 0;
    NoteExpression latched_controls{};
    float gain = 1.0f;
    std::uint8_t muted = 0;
    std::uint8_t sustain = 0;
    std::optional<fx_core::EffectGraphRuntime> insert_chain;
};

// A streamed bounce's state at a block boundary, besides what its new
// engine is built with.
struct Saved {
    std::uint64_t frame = 0;
    std::uint64_t kept = 0;  // the trim's tracking
    std::size_t bytes = 0;
    std::shared_ptr<const RenderIdentity> identity;
    std::vector<TrackState> tracks;
    fx_core::SmoothedParameter master_smoother;
    MusicalClock clock;
    Timeline timeline;
    std::uint64_t blocks = 0;
    std::uint32_t refused_starts = 0;
    std::uint32_t refused_by_capacity = 0;
    std::optional<fx_core::EffectGraphRuntime> master;
    std::vector<std::optional<LatencyDelay>> slot_lines;
};

}  // namespace bounce_checkpoint

struct BounceCheckpoint::State : bounce_checkpoint::Saved {};

struct BounceCheckpointAccess {
    static BounceCheckpoint make(bounce_checkpoint::Saved saved) {
        BounceCheckpoint checkpoint;
        checkpoint.state_ = std::make_shared<const BounceCheckpoint::State>(BounceCheckpoint::State{std::move(saved)});
        return checkpoint;
    }
    static const bounce_checkpoint::Saved& state(const BounceCheckpoint& checkpoint) { return *checkpoint.state_; }
};

namespace {

using bounce_checkpoint::RenderIdentity;
using bounce_checkpoint::Saved;
using bounce_checkpoint::TrackState;

std::size_t line_bytes(const std::optional<LatencyDelay>& line) {
    return line ? sizeof(LatencyDelay) + static_cast<std::size_t>(line->ring_frames()) * 2 * sizeof(float) : 0;
}

// The engine's state at a block boundary (every block before it rendered
// through the master chain), or none when it holds what a score render
// does not: mailboxes, replaced instruments still ringing out, reservations
// and budgets, source programs and MPE receivers, staged sources, muted
// tracks, or an instrument or effect that cannot be copied.
std::optional<Saved> capture_engine(const SynthEngine& engine, std::shared_ptr<const RenderIdentity> identity,
                                    std::uint64_t frame, std::uint64_t kept) {
    if (engine.budget || engine.capacity_limits || engine.effect_mailbox || engine.effect_channel ||
        engine.replacement || engine.effects_reservation || engine.source_programs || !engine.mpe_receivers.empty()) {
        return std::nullopt;
    }
    auto state = std::make_optional<Saved>();
    state->frame = frame;
    state->kept = kept;
    state->identity = std::move(identity);
    std::size_t bytes = sizeof(Saved);
    state->tracks.reserve(engine.tracks.size());
    for (const EngineTrack& track : engine.tracks) {
        const bool retiring = std::any_of(track.retiring.begin(), track.retiring.end(),
                                          [](const auto& slot) { return !slot.empty(); });
        // A muted track's schedule stands still, which a resumed render
        // could not read back from its notes.
        if (retiring || track.alignment.reservation || track.instrument->staged_renderer() != nullptr ||
            track.muted != 0) {
            return std::nullopt;
        }
        TrackState& copy = state->tracks.emplace_back();
        copy.instrument = track.instrument->checkpoint_copy();
        if (!copy.instrument) {
            return std::nullopt;
        }
        copy.instrument->share_voice_work(nullptr);
        for (std::size_t key = 0; key < copy.held.size(); ++key) {
            copy.held[key] = track.schedule.slots[key].held;
        }
        copy.cursor = track.schedule.cursor;
        copy.held_count = track.schedule.held_count;
        copy.line = track.alignment.line;
        copy.gain_smoother = track.gain_smoother;
        copy.latched = track.latched;
        copy.latched_controls = track.latched_controls;
        copy.gain = track.gain;
        copy.muted = track.muted;
        copy.sustain = track.sustain;
        if (track.insert_chain) {
            copy.insert_chain = track.insert_chain->checkpoint_copy();
            if (!copy.insert_chain) {
                return std::nullopt;
            }
            bytes += copy.insert_chain->state_bytes();
        }
        bytes += sizeof(TrackState) + copy.instrument->state_bytes() + line_bytes(copy.line);
    }
    state->master_smoother = engine.master_smoother;
    state->clock = engine.clock;
    state->timeline = engine.timeline;
    state->blocks = engine.blocks;
    state->refused_starts = engine.refused_starts;
    state->refused_by_capacity = engine.refused_by_capacity;
    if (engine.effects) {
        if (engine.effects->master) {
            state->master = engine.effects->master->checkpoint_copy();
            if (!state->master) {
                return std::nullopt;
            }
            bytes += state->master->state_bytes();
        }
        for (const InsertSlot& slot : engine.effects->slots) {
            state->slot_lines.push_back(slot.line);
            bytes += line_bytes(slot.line);
        }
    }
    state->bytes = bytes;
    return state;
}

// Checkpoints as a render goes: due at the first block boundary at or after
// each multiple of the spacing past the frame it starts from; the first
// that cannot be taken ends them.
class CheckpointTaker {
public:
    CheckpointTaker(const BounceCheckpoints& checkpoints, std::shared_ptr<const RenderIdentity> identity,
                    std::uint64_t from)
        : keep_(checkpoints.keep), identity_(std::move(identity)), every_(checkpoints.every_frames) {
        active_ = every_ != 0 && keep_ && identity_ != nullptr;
        if (active_) {
            next_ = following(from);
        }
    }
    bool due(std::uint64_t position) const { return active_ && position >= next_; }
    void take(const SynthEngine& engine, std::uint64_t position, std::uint64_t kept) {
        auto state = capture_engine(engine, identity_, position, kept);
        if (!state) {
            active_ = false;
            return;
        }
        next_ = following(position);
        keep_(BounceCheckpointAccess::make(std::move(*state)));
    }

private:
    std::uint64_t following(std::uint64_t frame) const { return saturating_add(frame - frame % every_, every_); }

    const std::function<void(BounceCheckpoint)>& keep_;
    std::shared_ptr<const RenderIdentity> identity_;
    std::uint64_t every_ = 0;
    std::uint64_t next_ = 0;
    bool active_ = false;
};

// Where a stream starts: frame 0 with the transport started, or a
// checkpoint's frame and trim tracking with the state restored.
struct StreamStart {
    std::uint64_t position = 0;
    std::optional<std::uint64_t> kept;
};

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

// A checkpoint needs every stage at one block boundary: at a block that is
// due for one, the owner first hands out every block in flight (the stages
// finish them), then takes the engine's state, and goes on filling the
// pipeline from there.
BounceStreamEnd pipelined_stream(SynthEngine& engine, bool looping, const BounceRequest& request,
                                 VoiceWorkers& workers, const std::function<bool(const BounceBlock&)>& sink,
                                 const StreamStart& start, CheckpointTaker* taker) {
    const BouncePlan plan = plan_bounce(engine, request, looping);
    const double rate = engine.sample_rate;
    const auto block_frames = static_cast<std::size_t>(plan.block_frames);
    const std::uint64_t keep = frames_of(rate * 0.05000000074505806);
    std::uint64_t kept = start.kept.value_or(std::max<std::uint64_t>(keep, 1));

    if (!start.kept) {
        apply_command(engine, TransportCommand{Play{}});
    }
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
                if (std::abs(block.frames[i]) > bounce_trim_threshold) {
                    block.loudest_last = i;
                    break;
                }
            }
        }
    };
    BlockPipeline pipeline(workers, blocks.size(), stages, stage);

    const std::uint64_t content_end = engine.content_end;
    std::uint64_t produced = start.position;  // frames whose sources are rendered
    std::uint64_t position = start.position;  // frames handed out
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
    // The blocks the stages have finished are handed out while the owner
    // waits inside a voice call for the helpers' last items, so that the
    // sink's writes (the first touch of its pages among them) take none
    // of the owner's own time; in order, and none once the render ends.
    struct HandOutWhileWaiting {
        BlockPipeline& pipeline;
        const decltype(hand_out)& give;
        bool& going;
    } waiting{pipeline, hand_out, going};
    const VoiceWorkers::SideWork waiting_work{
        [](void* context) {
            auto& w = *static_cast<HandOutWhileWaiting*>(context);
            if (!w.going) {
                return false;
            }
            const std::optional<std::size_t> slot = w.pipeline.finished(false);
            if (!slot) {
                return false;
            }
            w.going = w.give(*slot);
            return true;
        },
        &waiting};
    workers.while_waiting(&waiting_work);
    while (going) {
        if (produced < plan.limit_frames) {
            if (taker != nullptr && taker->due(produced)) {
                if (pipeline.in_flight() != 0) {
                    going = hand_out(*pipeline.finished(true));
                    continue;
                }
                taker->take(engine, produced, kept);
            }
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
    workers.while_waiting(nullptr);
    pipeline.stop();
    end.rendered_frames = position;
    end.kept_frames = looping ? position : std::min(kept, position);
    return end;
}

// The stream of a render's own engine: pipelined over the workers when
// there are helpers, else bounce_engine_stream.
BounceStreamEnd one_thread_stream(SynthEngine& engine, bool looping, const BounceRequest& request,
                                  const std::function<bool(const BounceBlock&)>& sink, const StreamStart& start,
                                  CheckpointTaker* taker);

BounceStreamEnd stream_with_workers(SynthEngine& engine, bool looping, const BounceRequest& request,
                                    VoiceWorkers& workers, const std::function<bool(const BounceBlock&)>& sink,
                                    const StreamStart& start = {}, CheckpointTaker* taker = nullptr) {
    if (workers.workers() < 2) {
        return one_thread_stream(engine, looping, request, sink, start, taker);
    }
    return pipelined_stream(engine, looping, request, workers, sink, start, taker);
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
    return one_thread_stream(engine, looping, request, sink, {}, nullptr);
}

namespace {

BounceStreamEnd one_thread_stream(SynthEngine& engine, bool looping, const BounceRequest& request,
                                  const std::function<bool(const BounceBlock&)>& sink, const StreamStart& start,
                                  CheckpointTaker* taker) {
    const BouncePlan plan = plan_bounce(engine, request, looping);
    const double rate = engine.sample_rate;
    const auto block = static_cast<std::size_t>(plan.block_frames);
    std::vector<float> left(block, 0.0f);
    std::vector<float> right(block, 0.0f);
    std::vector<float> frames(2 * block, 0.0f);
    // The trim keeps `keep` frames after the last frame holding a sample
    // above the threshold, and at least min(keep, 1) frames.
    const std::uint64_t keep = frames_of(rate * 0.05000000074505806);
    std::uint64_t kept = start.kept.value_or(std::max<std::uint64_t>(keep, 1));

    if (!start.kept) {
        apply_command(engine, TransportCommand{Play{}});
    }
    const std::uint64_t content_end = engine.content_end;
    std::uint64_t position = start.position;
    std::uint64_t length = std::min(plan.block_frames, plan.limit_frames - position);
    BounceStreamEnd end;
    while (true) {
        if (taker != nullptr && taker->due(position)) {
            taker->take(engine, position, kept);
        }
        const auto n = static_cast<std::size_t>(length);
        render_block(engine, std::span(left.data(), n), std::span(right.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            frames[2 * i] = left[i];
            frames[2 * i + 1] = right[i];
        }
        if (!looping) {
            for (std::size_t i = 2 * n; i-- > 0;) {
                if (std::abs(frames[i]) > bounce_trim_threshold) {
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

}  // namespace

std::expected<pcm_core::AudioBuffer, SynthRenderError> bounce_engine(
    SynthEngine& engine, bool looping, const BounceRequest& request,
    const std::function<void(const pcm_core::AudioBuffer& so_far)>& after_block) {
    return collect_bounce(engine, looping, request, after_block,
                          [&](const std::function<bool(const BounceBlock&)>& sink) {
                              return bounce_engine_stream(engine, looping, request, sink);
                          });
}

BounceCheckpoint::operator bool() const { return state_ != nullptr; }

std::uint64_t BounceCheckpoint::frame() const { return state_ ? state_->frame : 0; }

std::size_t BounceCheckpoint::bytes() const { return state_ ? state_->bytes : 0; }

namespace {

// Two lists give the same samples before the first frame at which their
// schedules can act differently, less the longest sub-block: the render
// loop cuts a block's sub-blocks at the next note start or release within
// 256 frames (next_event_after), and an instrument's output may depend on
// how its frames are cut, so an event that moves can change the sub-block
// that ends at it from that sub-block's start. The schedules act alike
// before F, the least over the positions at which the lists (sorted by
// start, started in list order) differ of: the earlier release when the
// two notes differ only in length (their starts are alike, and a release
// never comes before its note's start), else the earlier start (a note
// missing from one list counts the other's start; every later position
// starts no earlier). A key started again before its release moves that
// release, which only makes F early. Voice stealing and the voice budget
// decide at a start from the state there, which is alike before F. The end
// frame sets where a render may stop (a block at or after it that is
// silent) and the planned length, whose last block is cut short at a frame
// at or after it: the earlier end counts as an event too.
std::optional<std::uint64_t> first_differing_frame(std::span<const BounceNote> a, std::uint64_t a_end,
                                                   std::span<const BounceNote> b, std::uint64_t b_end) {
    constexpr std::uint64_t longest_sub_block = 256;
    std::optional<std::uint64_t> first;
    const auto consider = [&](std::uint64_t frame) { first = first ? std::min(*first, frame) : frame; };
    const std::size_t common = std::min(a.size(), b.size());
    bool starts_differ = false;
    for (std::size_t i = 0; i < common; ++i) {
        const BounceNote& x = a[i];
        const BounceNote& y = b[i];
        const bool same_start = x.start_frame == y.start_frame && x.key == y.key &&
                                std::bit_cast<std::uint32_t>(x.cents) == std::bit_cast<std::uint32_t>(y.cents) &&
                                std::bit_cast<std::uint32_t>(x.velocity) == std::bit_cast<std::uint32_t>(y.velocity);
        if (!same_start) {
            consider(std::min(x.start_frame, y.start_frame));
            starts_differ = true;
            break;
        }
        if (x.length_frames != y.length_frames) {
            consider(std::min(saturating_add(x.start_frame, x.length_frames),
                              saturating_add(y.start_frame, y.length_frames)));
        }
    }
    if (!starts_differ && a.size() != b.size()) {
        consider((a.size() > common ? a[common] : b[common]).start_frame);
    }
    if (a_end != b_end) {
        consider(std::min(a_end, b_end));
    }
    if (!first) {
        return std::nullopt;
    }
    return *first > longest_sub_block ? *first - longest_sub_block : 0;
}

bool same_instrument(const InstrumentSpec& a, const InstrumentSpec& b) {
    if (a.value.index() != b.value.index()) {
        return false;
    }
    if (const auto* x = std::get_if<FmSpec>(&a.value)) {
        const auto& y = std::get<FmSpec>(b.value);
        return x->controls == y.controls && x->voices == y.voices;
    }
    if (const auto* x = std::get_if<SubtractiveSpec>(&a.value)) {
        const auto& y = std::get<SubtractiveSpec>(b.value);
        return x->controls == y.controls && x->voices == y.voices;
    }
    if (const auto* x = std::get_if<PianoSpec>(&a.value)) {
        const auto& y = std::get<PianoSpec>(b.value);
        return x->controls == y.controls && x->voices == y.voices && x->bank == y.bank;
    }
    return false;  // the kinds a checkpoint cannot copy
}

// What a render that takes checkpoints keeps of its arguments for them,
// from its engine as built (before it plays or has a state restored).
std::shared_ptr<const RenderIdentity> render_identity(std::vector<InstrumentSpec> instruments,
                                                      const SynthEngine& engine, const BounceRequest& request) {
    auto identity = std::make_shared<RenderIdentity>();
    identity->instruments = std::move(instruments);
    for (const EngineTrack& track : engine.tracks) {
        identity->notes.push_back(BounceNoteList{track.schedule.notes, track.schedule.end_frame});
        identity->track_gains.push_back(track.gain);
    }
    identity->voice_limit = engine.voice_limit;
    identity->master_gain = engine.master_gain;
    identity->start = engine.timeline;
    identity->clock = engine.clock;
    const BouncePlan plan = plan_bounce(engine, request, false);
    identity->sample_rate = engine.sample_rate;
    identity->block_frames = plan.block_frames;
    return identity;
}

SynthRenderError unfit(std::string message) {
    return SynthRenderError{SynthRenderError::InvalidInput{std::move(message)}};
}

template <class T>
bool same_value_bits(const T& a, const T& b) {
    return std::bit_cast<std::array<unsigned char, sizeof(T)>>(a) ==
           std::bit_cast<std::array<unsigned char, sizeof(T)>>(b);
}

// The engine's description besides its instruments, notes and effects,
// bit for bit: the gains, the voice limit, where it starts and its clock.
bool same_engine_setting(const SynthEngine& engine, const RenderIdentity& identity) {
    if (engine.tracks.size() != identity.track_gains.size() || engine.voice_limit != identity.voice_limit ||
        !same_value_bits(engine.master_gain, identity.master_gain)) {
        return false;
    }
    for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
        if (!same_value_bits(engine.tracks[t].gain, identity.track_gains[t])) {
            return false;
        }
    }
    const Timeline& x = engine.timeline;
    const Timeline& y = identity.start;
    const MusicalClock& c = engine.clock;
    const MusicalClock& d = identity.clock;
    return x.loop == y.loop && x.loop_start == y.loop_start && x.loop_end == y.loop_end &&
           x.position == y.position && same_value_bits(x.rate, y.rate) && x.playing == y.playing &&
           c.frames == d.frames && same_value_bits(c.beats, d.beats) && same_value_bits(c.tempo, d.tempo) &&
           same_value_bits(c.sample_rate, d.sample_rate) && c.running == d.running;
}

// The checkpoint's state put into a fresh engine of the resumed render,
// after checking that it fits: the same instruments (by their
// descriptions), rate, plan, effect chains (as built), and notes that agree
// with the checkpoint's render up to its frame.
std::expected<void, SynthRenderError> restore_engine(SynthEngine& engine, const Saved& state,
                                                     const BounceRequest& request, VoiceWorkers& workers) {
    const RenderIdentity& identity = *state.identity;
    const BouncePlan plan = plan_bounce(engine, request, false);
    if (std::bit_cast<std::uint32_t>(engine.sample_rate) != std::bit_cast<std::uint32_t>(identity.sample_rate) ||
        plan.block_frames != identity.block_frames) {
        return std::unexpected(unfit("the checkpoint is of a render with another rate or block size"));
    }
    if (!same_engine_setting(engine, identity)) {
        return std::unexpected(unfit("the checkpoint is of a render with other gains, voice limit, start or clock"));
    }
    // The tail and the cap only set where a render ends, which is after
    // the checkpoint when the new plan's length is: a render of notes that
    // agree up to the checkpoint ends nowhere before it (it may stop only at
    // or after the notes' end, which is past it).
    if (state.frame >= plan.limit_frames || state.frame % plan.block_frames != 0) {
        return std::unexpected(unfit("the checkpoint is past the render's end"));
    }
    if (engine.tracks.size() != state.tracks.size() || identity.notes.size() != state.tracks.size()) {
        return std::unexpected(unfit("the checkpoint is of a render with other tracks"));
    }
    // The notes are read at the render's place in them, the checkpoint's
    // frame past where the render started (a seek before it played); the
    // notes that started before that start were passed over, never struck.
    const std::uint64_t started = identity.start.position;
    const std::uint64_t place = state.timeline.position;
    for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
        const NoteSchedule& schedule = engine.tracks[t].schedule;
        const BounceNoteList& old = identity.notes[t];
        const auto differs = first_differing_frame(old.notes, old.end_frame, schedule.notes, schedule.end_frame);
        if (differs && *differs < place) {
            return std::unexpected(unfit("the notes differ before the checkpoint"));
        }
    }
    const bool has_master = engine.effects && engine.effects->master;
    if (has_master != state.master.has_value() ||
        (has_master && !fx_core::EffectGraphRuntime::same_build(*engine.effects->master, *state.master)) ||
        (engine.effects ? engine.effects->slots.size() : 0) != state.slot_lines.size()) {
        return std::unexpected(unfit("the checkpoint is of a render with other effects"));
    }
    for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
        const EngineTrack& track = engine.tracks[t];
        const TrackState& saved = state.tracks[t];
        if (static_cast<bool>(track.insert_chain) != saved.insert_chain.has_value() ||
            (track.insert_chain && !fx_core::EffectGraphRuntime::same_build(*track.insert_chain, *saved.insert_chain)) ||
            track.alignment.line.has_value() != saved.line.has_value() ||
            (saved.line && saved.line->ring_frames() != track.alignment.line->ring_frames())) {
            return std::unexpected(unfit("the checkpoint is of a render with other effects"));
        }
    }
    for (std::size_t k = 0; k < state.slot_lines.size(); ++k) {
        const auto& line = engine.effects->slots[k].line;
        if (line.has_value() != state.slot_lines[k].has_value() ||
            (line && line->ring_frames() != state.slot_lines[k]->ring_frames())) {
            return std::unexpected(unfit("the checkpoint is of a render with other effects"));
        }
    }
    // The schedule at the checkpoint from the new notes: the cursor past the
    // notes that started before its place, and each key held by the last of
    // those struck on it unless that one's release came before (a release at
    // the place itself is the next block's). They must agree with the
    // checkpoint's.
    std::vector<NoteSchedule> schedules(engine.tracks.size());
    for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
        const NoteSchedule& fresh = engine.tracks[t].schedule;
        NoteSchedule& at = schedules[t];
        const auto before = [&](std::uint64_t frame) {
            return static_cast<std::size_t>(
                std::partition_point(fresh.notes.begin(), fresh.notes.end(),
                                     [&](const BounceNote& n) { return n.start_frame < frame; }) -
                fresh.notes.begin());
        };
        at.cursor = before(place);
        for (std::size_t i = std::min(before(started), at.cursor); i < at.cursor; ++i) {
            const BounceNote& note = fresh.notes[i];
            NoteSchedule::Slot& slot = at.slots[std::min<std::uint8_t>(note.key, 127)];
            slot.held = true;
            slot.release_frame = saturating_add(note.start_frame, note.length_frames);
        }
        for (NoteSchedule::Slot& slot : at.slots) {
            slot.held = slot.held && slot.release_frame >= place;
            at.held_count += slot.held ? 1 : 0;
        }
        const TrackState& saved = state.tracks[t];
        const bool same_held = std::equal(saved.held.begin(), saved.held.end(), at.slots.begin(),
                                          [](bool held, const NoteSchedule::Slot& slot) { return held == slot.held; });
        if (at.cursor != saved.cursor || at.held_count != saved.held_count || !same_held) {
            return std::unexpected(unfit("the notes differ before the checkpoint"));
        }
    }
    for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
        EngineTrack& track = engine.tracks[t];
        const TrackState& saved = state.tracks[t];
        std::unique_ptr<SynthInstrument> instrument = saved.instrument->checkpoint_copy();
        pcm_core::require(instrument != nullptr, "a copied instrument copies again");
        instrument->share_voice_work(workers.workers() > 1 ? &workers : nullptr);
        track.instrument = std::move(instrument);
        track.schedule.cursor = schedules[t].cursor;
        track.schedule.slots = schedules[t].slots;
        track.schedule.held_count = schedules[t].held_count;
        track.alignment.line = saved.line;
        track.gain_smoother = saved.gain_smoother;
        track.latched = saved.latched;
        track.latched_controls = saved.latched_controls;
        track.gain = saved.gain;
        track.muted = saved.muted;
        track.sustain = saved.sustain;
        if (saved.insert_chain) {
            auto chain = saved.insert_chain->checkpoint_copy();
            pcm_core::require(chain.has_value(), "a copied chain copies again");
            *track.insert_chain = std::move(*chain);
        }
    }
    if (state.master) {
        auto master = state.master->checkpoint_copy();
        pcm_core::require(master.has_value(), "a copied chain copies again");
        *engine.effects->master = std::move(*master);
    }
    for (std::size_t k = 0; k < state.slot_lines.size(); ++k) {
        engine.effects->slots[k].line = state.slot_lines[k];
    }
    engine.master_smoother = state.master_smoother;
    engine.clock = state.clock;
    engine.timeline = state.timeline;
    engine.blocks = state.blocks;
    engine.refused_starts = state.refused_starts;
    engine.refused_by_capacity = state.refused_by_capacity;
    engine.cold_construction_over = true;
    return {};
}

}  // namespace

std::optional<std::uint64_t> first_differing_frame(const BounceNoteList& a, const BounceNoteList& b) {
    return first_differing_frame(a.notes, a.end_frame, b.notes, b.end_frame);
}

std::expected<BounceStreamEnd, SynthRenderError> bounce_render_stream(
    EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses, const BounceRequest& request,
    float sample_rate, const std::function<bool(const BounceBlock&)>& sink, const BounceCheckpoints& checkpoints) {
    const bool looping = renders_in_a_loop(engine_spec);
    if (looping || checkpoints.every_frames == 0 || !checkpoints.keep) {
        return bounce_render_stream(std::move(engine_spec), effect_buses, request, sample_rate, sink);
    }
    std::vector<InstrumentSpec> instruments;
    for (const EngineTrackSpec& track : engine_spec.tracks) {
        instruments.push_back(track.instrument);
    }
    VoiceWorkers workers(request.workers);  // outlives the engine
    auto engine = bounce_setup(std::move(engine_spec), effect_buses, sample_rate, workers);
    if (!engine) {
        return std::unexpected(std::move(engine.error()));
    }
    CheckpointTaker taker(checkpoints, render_identity(std::move(instruments), *engine, request), 0);
    return stream_with_workers(*engine, false, request, workers, sink, {}, &taker);
}

std::expected<BounceStreamEnd, SynthRenderError> bounce_resume_stream(
    const BounceCheckpoint& from, EngineSpec engine_spec, const std::vector<fx_core::EffectBus>* effect_buses,
    const BounceRequest& request, float sample_rate, const std::function<bool(const BounceBlock&)>& sink,
    const BounceCheckpoints& checkpoints) {
    if (!from) {
        return std::unexpected(unfit("no checkpoint"));
    }
    if (renders_in_a_loop(engine_spec)) {
        return std::unexpected(unfit("a looping render has no checkpoints"));
    }
    const Saved& state = BounceCheckpointAccess::state(from);
    const RenderIdentity& identity = *state.identity;
    if (engine_spec.tracks.size() != identity.instruments.size()) {
        return std::unexpected(unfit("the checkpoint is of a render with other tracks"));
    }
    for (std::size_t t = 0; t < engine_spec.tracks.size(); ++t) {
        if (!same_instrument(engine_spec.tracks[t].instrument, identity.instruments[t])) {
            return std::unexpected(unfit("the checkpoint is of a render with another instrument"));
        }
    }
    VoiceWorkers workers(request.workers);  // outlives the engine
    auto engine = bounce_setup(std::move(engine_spec), effect_buses, sample_rate, workers);
    if (!engine) {
        return std::unexpected(std::move(engine.error()));
    }
    // Its own checkpoints are of its own notes (and of its engine as built).
    std::shared_ptr<const RenderIdentity> own;
    if (checkpoints.every_frames != 0 && checkpoints.keep) {
        own = render_identity(identity.instruments, *engine, request);
    }
    if (auto restored = restore_engine(*engine, state, request, workers); !restored) {
        return std::unexpected(std::move(restored.error()));
    }
    CheckpointTaker taker(checkpoints, std::move(own), state.frame);
    return stream_with_workers(*engine, false, request, workers, sink, StreamStart{state.frame, state.kept}, &taker);
}

}  // namespace synth_core

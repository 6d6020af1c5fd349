// VoiceWorkers: the threads an offline render shares its voices over. A
// group of n workers is the calling thread and n - 1 helpers that live as
// long as the group and sleep between calls; run(count, body) calls
// body(i) once for every i in [0, count), spread over all of them, and
// returns when every call has returned. What a call writes is visible to the
// caller afterwards. Between calls the helpers may be lent to other work
// (a BlockPipeline's stages), which they take up only while no call has an
// item for them.
//
// The helpers run at a lower priority than the thread that made the group
// (nice 10 higher, at most 19), so that a render using every processor
// leaves them at once to threads of normal priority that wake (playback,
// the interface); items run on the owner at its own priority.
//
// Made and used by one owner thread; run never allocates and is not
// reentrant. body must not throw.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace synth_core {

class VoiceWorkers {
public:
    // 0 counts as 1 (no helpers); at most 64. A helper that cannot be
    // started leaves the group with the workers it has.
    explicit VoiceWorkers(unsigned workers);
    ~VoiceWorkers();
    VoiceWorkers(const VoiceWorkers&) = delete;
    VoiceWorkers& operator=(const VoiceWorkers&) = delete;

    unsigned workers() const { return static_cast<unsigned>(helpers_.size()) + 1; }

    template <class Body>
    void run(std::size_t count, Body& body) {
        run_erased(count, &body, [](void* context, std::size_t i) { (*static_cast<Body*>(context))(i); });
    }

    // Work the helpers take on while no call has an item for them: a helper
    // between calls asks run_one(context) to take and run one piece of it
    // (false: none was ready), and goes back to the calls after each piece.
    struct SideWork {
        bool (*run_one)(void* context) = nullptr;
        void* context = nullptr;
    };
    // Lends the helpers to `work` (null: takes them back, returning once no
    // helper is inside it any more). The work outlives its lending; on the
    // owner thread, between calls.
    void lend(const SideWork* work);
    // Wakes the helpers that went to sleep, to ask the work again: call once
    // a piece may have become ready. Cheap while every helper is awake.
    void nudge();
    // Work the owner takes on inside a call once no item of it is left to
    // take and helpers still run the last ones (null: none): rather than
    // spin, it asks run_one(context) for one piece after another until the
    // call is done or no piece is ready. A piece runs on the owner thread,
    // inside whatever made the call; it must not make a call itself. Set
    // on the owner thread, between calls.
    void while_waiting(const SideWork* work) { waiting_work_ = work; }

private:
    using Trampoline = void (*)(void*, std::size_t);
    void run_erased(std::size_t count, void* context, Trampoline call);
    void help(std::size_t lane);
    // One piece of the lent work, when there is work and a piece is ready.
    bool run_side();
    // Takes and runs items of the call `generation` until none is left,
    // those of lane `own` first; take_from one of a lane, whether it did.
    void take_items(std::size_t own, std::uint32_t generation);
    bool take_from(std::size_t lane, std::uint32_t generation);

    std::vector<std::thread> helpers_;
    // The call: a generation that wakes the helpers, what it runs, and for
    // each worker's lane a ticket of the generation and the lane's next
    // item, which an item is taken from only while both still match, so
    // that a helper late for a call that has ended takes nothing of the
    // next. done counts items run.
    std::atomic<std::uint32_t> generation_{0};
    struct alignas(64) Lane {
        std::atomic<std::uint64_t> ticket{0};
    };
    std::array<Lane, 64> lanes_{};
    std::atomic<std::size_t> count_{0};
    std::atomic<void*> context_{nullptr};
    std::atomic<Trampoline> call_{nullptr};
    std::atomic<std::uint32_t> done_{0};
    // Where a wait sleeps once it has spun long enough: the helpers for a
    // new generation, the caller for the last item of its call.
    std::mutex sleep_lock_;
    std::condition_variable woken_;
    std::atomic<bool> stopping_{false};
    // The lent work; the helpers inside it; a count raised by each nudge;
    // the helpers asleep.
    std::atomic<const SideWork*> side_{nullptr};
    std::atomic<std::uint32_t> in_side_{0};
    std::atomic<std::uint32_t> side_epoch_{0};
    std::atomic<std::uint32_t> sleepers_{0};
    const SideWork* waiting_work_ = nullptr;  // the owner's own
};

// BlockPipeline: blocks that go through a row of stages, each stage taking
// the blocks one after another in order, the stages of one block one after
// another, and different stages working on different blocks at once. The
// owner produces each block into a slot of a ring, publishes it, and
// collects the blocks the last stage is done with, in order, freeing their
// slots; stage(s, slot) runs stage s on the block in that slot. The stages
// run on the workers' helpers while no call of theirs has an item for them
// (so a render's voices and its block stages share the same threads), and
// on the owner whenever it waits. Every stage runs on one thread at a time,
// and what a stage wrote is seen by the next stage of its block, by its own
// next block and by the owner once it collects the block. The ring holds
// at most `slots` blocks, whatever the number of blocks.
//
// Made and used by the workers' owner; it lends the helpers for its
// lifetime and takes them back when destroyed, which waits for a stage
// still running (blocks not yet collected are left as they are).
class BlockPipeline {
public:
    static constexpr std::size_t max_stages = 32;

    // stages 1..max_stages, slots at least 2.
    template <class Stage>
    BlockPipeline(VoiceWorkers& workers, std::size_t slots, std::size_t stages, Stage& stage)
        : BlockPipeline(workers, slots, stages, &stage,
                        [](void* context, std::size_t s, std::size_t slot) { (*static_cast<Stage*>(context))(s, slot); }) {}
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    std::size_t slots() const { return slots_; }
    // The slot the next block is produced into, while fewer than slots()
    // blocks are in flight (the owner collects the oldest first when the
    // ring is full): every block that held it before has been collected.
    std::size_t next_slot() const;
    // The block in next_slot() is ready for the first stage.
    void publish();
    // The blocks published and not yet collected.
    std::size_t in_flight() const { return static_cast<std::size_t>(published_ - collected_); }
    // The slot of the oldest block not yet collected once the last stage is
    // done with it; without `wait`, none when it is not done yet, with it
    // the owner runs stages or waits until it is (none only when nothing is
    // in flight). collect() then frees the slot.
    std::optional<std::size_t> finished(bool wait);
    void collect();
    // No stage starts a block it has not started yet; returns once no stage
    // is running. The blocks in flight are abandoned.
    void stop();

private:
    using Trampoline = void (*)(void*, std::size_t, std::size_t);
    BlockPipeline(VoiceWorkers& workers, std::size_t slots, std::size_t stages, void* context, Trampoline call);
    static bool run_one_of(void* pipeline);
    // Takes and runs one stage on its next block, the later stages first;
    // whether one was ready.
    bool run_one();

    VoiceWorkers& workers_;
    std::size_t slots_;
    std::size_t stages_;
    void* context_;
    Trampoline call_;
    VoiceWorkers::SideWork side_;
    std::uint64_t collected_ = 0;  // the owner's own
    std::uint64_t published_ = 0;
    // published_ as the stages see it; the blocks each stage is done with;
    // whether a thread runs it; the most blocks any stage may be done with.
    std::atomic<std::uint64_t> ready_{0};
    std::array<std::atomic<std::uint64_t>, max_stages> done_{};
    std::array<std::atomic<bool>, max_stages> busy_{};
    std::atomic<std::uint64_t> limit_{~std::uint64_t{0}};
};

// The scratch of rendering one instrument's voices side by side: a block of
// two channels for each voice, and the list of those sounding. Sized once
// for the instrument's voice count; rendering then allocates nothing.
struct SharedVoiceScratch {
    static constexpr std::size_t chunk_frames = 256;

    void size_for(std::size_t voices) {
        blocks.assign(voices * 2 * chunk_frames, 0.0f);
        sounding.reserve(voices);
    }

    std::vector<float> blocks;
    std::vector<std::size_t> sounding;  // voice indices
};

// One chunk of m <= 256 frames of the voices into sum_left / sum_right,
// which are zeroed first: each sounding voice (sounding(voice), asked in
// voice order before any renders) renders alone into its own zeroed block,
// the blocks spread over the workers, and the blocks are then added in voice
// order (by the caller alone, or with the frames spread over the workers
// when the voices are many). Every sample is the one that adding the voices one after another
// into the zeroed sum gives: a voice's block holds exactly what it would
// have added (0 + x is x, and +0 for -0, which the sum then treats alike),
// and the additions come in the same order. Without workers, or with fewer
// than two voices sounding, the voices add into the sum directly. render(voice,
// left, right, m) adds a voice's frames (right is left for a mono voice).
template <class Voice, class Sounding, class Render>
void render_voice_chunk(std::span<Voice> voices, VoiceWorkers* workers, SharedVoiceScratch& scratch, bool stereo,
                        float* sum_left, float* sum_right, std::size_t m, Sounding sounding, Render render) {
    std::fill_n(sum_left, m, 0.0f);
    if (stereo) {
        std::fill_n(sum_right, m, 0.0f);
    }
    if (workers == nullptr || workers->workers() < 2 ||
        scratch.blocks.size() < voices.size() * 2 * SharedVoiceScratch::chunk_frames) {
        for (Voice& voice : voices) {
            if (sounding(voice)) {
                render(voice, sum_left, stereo ? sum_right : sum_left, m);
            }
        }
        return;
    }
    scratch.sounding.clear();  // reserved for every voice
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (sounding(voices[i])) {
            scratch.sounding.push_back(i);
        }
    }
    const std::size_t count = scratch.sounding.size();
    if (count < 2) {
        for (const std::size_t i : scratch.sounding) {
            render(voices[i], sum_left, stereo ? sum_right : sum_left, m);
        }
        return;
    }
    const auto block = [&](std::size_t k) { return scratch.blocks.data() + k * 2 * SharedVoiceScratch::chunk_frames; };
    auto one = [&](std::size_t k) {
        float* left = block(k);
        float* right = left + SharedVoiceScratch::chunk_frames;
        std::fill_n(left, m, 0.0f);
        if (stereo) {
            std::fill_n(right, m, 0.0f);
        }
        render(voices[scratch.sounding[k]], left, stereo ? right : left, m);
    };
    workers->run(count, one);
    // Each frame's sum adds its voices in voice order, the frames apart
    // from one another: so the frames can be shared out too, in runs of at
    // least 64. Handing them out is a second call, whose start and end cost
    // the caller more than adding a few voices itself (a chunk of a dozen
    // voices adds in about a microsecond): they are shared only from
    // parallel_sum_voices voices on.
    constexpr std::size_t parallel_sum_voices = 24;
    const std::size_t parts =
        count < parallel_sum_voices ? 1 : std::min<std::size_t>(workers->workers(), (m + 63) / 64);
    auto add = [&](std::size_t part) {
        const std::size_t first = m * part / parts;
        const std::size_t last = m * (part + 1) / parts;
        for (std::size_t k = 0; k < count; ++k) {
            const float* left = block(k);
            for (std::size_t j = first; j < last; ++j) {
                sum_left[j] += left[j];
            }
            if (stereo) {
                const float* right = left + SharedVoiceScratch::chunk_frames;
                for (std::size_t j = first; j < last; ++j) {
                    sum_right[j] += right[j];
                }
            }
        }
    };
    workers->run(parts, add);
}

}  // namespace synth_core

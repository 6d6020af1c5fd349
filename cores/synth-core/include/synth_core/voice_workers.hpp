// VoiceWorkers: the threads an offline render shares its voices over. A
// group of n workers is the calling thread and n - 1 helpers that live as
// long as the group and sleep between calls; run(count, body) calls
// body(i) once for every i in [0, count), spread over all of them, and
// returns when every call has returned. What a call writes is visible to the
// caller afterwards.
//
// Made and used by one owner thread; run never allocates and is not
// reentrant. body must not throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

private:
    using Trampoline = void (*)(void*, std::size_t);
    void run_erased(std::size_t count, void* context, Trampoline call);
    void help();
    // Takes and runs items of the call `generation` until none is left.
    void take_items(std::uint32_t generation);

    std::vector<std::thread> helpers_;
    // The call: a generation that wakes the helpers, what it runs, and a
    // ticket of the generation and the next item, which an item is taken
    // from only while both still match. The ticket is closed while the call
    // is set up and opened after, so that a helper late for a call that has
    // ended takes nothing of the next, nor runs one of its items with the
    // next call's fields. done counts items run. csr is the caller's MXCSR
    // (x86), which the helpers take on.
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<std::size_t> count_{0};
    std::atomic<void*> context_{nullptr};
    std::atomic<Trampoline> call_{nullptr};
    std::atomic<std::size_t> done_{0};
    std::atomic<unsigned> csr_{0};
    std::atomic<bool> stopping_{false};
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
// order. Every sample is the one that adding the voices one after another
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
    for (std::size_t k = 0; k < count; ++k) {
        const float* left = block(k);
        for (std::size_t j = 0; j < m; ++j) {
            sum_left[j] += left[j];
        }
        if (stereo) {
            const float* right = left + SharedVoiceScratch::chunk_frames;
            for (std::size_t j = 0; j < m; ++j) {
                sum_right[j] += right[j];
            }
        }
    }
}

}  // namespace synth_core

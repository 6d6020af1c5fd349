// PooledVoices: what the built-in models share around their voice pool:
// 1 to 64 voices, two scratch buffers of 256 samples and the output gain,
// smoothed over 15 ms. It renders in chunks of at most 256 frames into
// the first min(left, right) frames of both outputs; while no voice sounds
// it only advances the gain smoother. Nothing allocates after
// construction; one owner, one thread.
//
// A voice type adds to the scratch with render_add(left, right, n) (stereo)
// or render_add(out, n) (the same signal on both channels), besides what
// VoicePool asks of it, a reset() and apply_controls(controls).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/voice_pool.hpp"
#include "synth_core/voice_workers.hpp"

namespace synth_core {

template <class Voice>
class PooledVoices {
public:
    static constexpr std::size_t chunk_frames = 256;

    // make(i) builds voice i; count 0 gives 1 voice, above 64 gives 64.
    template <class Make>
    static std::vector<Voice> build(std::size_t count, Make make) {
        std::vector<Voice> voices;
        const std::size_t n = std::clamp<std::size_t>(count, 1, 64);
        voices.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            voices.push_back(make(i));
        }
        return voices;
    }

    // gain_coefficient: the smoother's per-sample coefficient;
    // same_key_reuse: whether a key struck again takes the voice it sounds on.
    PooledVoices(std::vector<Voice> voices, float output_gain, float gain_coefficient, bool same_key_reuse = true)
        : pool_(std::move(voices), same_key_reuse),
          scratch_left_(chunk_frames, 0.0f),
          scratch_right_(chunk_frames, 0.0f) {
        gain_.current = gain_.target = output_gain;
        gain_.coefficient = gain_coefficient;
    }
    // A copy of the voices, their bookkeeping and the gain, for a checkpoint:
    // it shares its voices over no workers until share_voice_work.
    PooledVoices(const PooledVoices& other)
        : pool_(other.pool_),
          scratch_left_(other.scratch_left_),
          scratch_right_(other.scratch_right_),
          gain_(other.gain_) {}
    PooledVoices(PooledVoices&&) noexcept = default;
    PooledVoices& operator=(const PooledVoices&) = delete;
    PooledVoices& operator=(PooledVoices&&) noexcept = default;

    VoicePool<Voice>& pool() { return pool_; }
    const VoicePool<Voice>& pool() const { return pool_; }
    fx_core::SmoothedParameterF32& gain() { return gain_; }
    const fx_core::SmoothedParameterF32& gain() const { return gain_; }

    void note_on(std::uint8_t key, float cents, float velocity) {
        pool_.note_on(std::min<std::uint8_t>(key, 127), cents, velocity);
    }
    void note_off(std::uint8_t key) { pool_.note_off(std::min<std::uint8_t>(key, 127)); }
    void all_notes_off() { pool_.release_all(); }

    // Clears sustain and the hold records without releasing anything, then
    // silence(voice) starts each voice's fast fade from where it stands.
    template <class Silence>
    void all_sound_off(Silence silence) {
        pool_.clear_holds();
        for (Voice& voice : pool_.voices()) {
            silence(voice);
        }
    }

    template <class Each>
    void for_each_voice(Each each) {
        for (Voice& voice : pool_.voices()) {
            each(voice);
        }
    }

    // An event carrying the model's control record: stored becomes
    // sanitise(record), the gain heads for its output gain and every voice
    // takes it. Other events change nothing. Returns whether it applied.
    template <class Controls, class Sanitise>
    bool apply_controls_event(const InstrumentEvent& event, Controls& stored, Sanitise sanitise) {
        const auto* controls = std::get_if<Controls>(&event.payload);
        if (controls == nullptr) {
            return false;
        }
        stored = sanitise(*controls);
        gain_.target = stored.output_gain;
        for (Voice& voice : pool_.voices()) {
            voice.apply_controls(stored);
        }
        return true;
    }

    std::uint64_t sounding_count() const {
        return static_cast<std::uint64_t>(std::count_if(pool_.voices().begin(), pool_.voices().end(),
                                                        [](const Voice& v) { return v.sounding(); }));
    }

    // The voices' sum in chunks: mix(start, frames, left_sum, right_sum)
    // takes each chunk (right_sum is left_sum for mono voices). Call only
    // while a voice sounds.
    template <class Mix>
    void render_chunks(std::size_t frames, Mix mix) {
        for (std::size_t start = 0; start < frames; start += chunk_frames) {
            const std::size_t m = std::min(chunk_frames, frames - start);
            render_voice_chunk(
                std::span<Voice>(pool_.voices()), workers_, shared_, stereo_voice, scratch_left_.data(),
                scratch_right_.data(), m, [](const Voice& voice) { return voice.sounding(); },
                [](Voice& voice, float* left, float* right, std::size_t n) {
                    if constexpr (stereo_voice) {
                        voice.render_add(left, right, n);
                    } else {
                        (void)right;
                        voice.render_add(left, n);
                    }
                });
            mix(start, m, scratch_left_.data(), stereo_voice ? scratch_right_.data() : scratch_left_.data());
        }
    }

    // Shares the voices of every later render over the workers (none: one
    // thread); the scratch for it is made here.
    void share_voice_work(VoiceWorkers* workers) {
        workers_ = workers;
        if (workers != nullptr && workers->workers() > 1) {
            shared_.size_for(pool_.voices().size());
        }
    }

    // The memory a copy holds: the voices (and what each holds besides,
    // extra_state_bytes() when the voice type has it), their bookkeeping and
    // the scratch.
    std::size_t state_bytes() const {
        const std::size_t n = pool_.voices().size();
        std::size_t bytes = sizeof(*this) + (scratch_left_.size() + scratch_right_.size()) * sizeof(float) +
                            n * (sizeof(Voice) + sizeof(std::uint8_t) + sizeof(std::optional<std::uint64_t>) +
                                 sizeof(std::uint64_t) + sizeof(VoiceHold));
        if constexpr (requires(const Voice& v) { v.extra_state_bytes(); }) {
            for (const Voice& voice : pool_.voices()) {
                bytes += voice.extra_state_bytes();
            }
        }
        return bytes;
    }

    // Adds the voices times the smoothed gain into both outputs.
    void render(std::span<float> left, std::span<float> right) {
        const std::size_t n = std::min(left.size(), right.size());
        if (n == 0) {
            return;
        }
        if (sounding_count() == 0) {
            gain_.advance(n);
            return;
        }
        render_chunks(n, [&](std::size_t start, std::size_t m, const float* sum_left, const float* sum_right) {
            for (std::size_t j = 0; j < m; ++j) {
                gain_.current = gain_.current + (gain_.target - gain_.current) * gain_.coefficient;
                left[start + j] += sum_left[j] * gain_.current;
                right[start + j] += sum_right[j] * gain_.current;
            }
        });
    }

    // The pool's bookkeeping and every voice back to their start; the gain
    // jumps to output_gain.
    void reset(float output_gain) {
        pool_.clear();
        for (Voice& voice : pool_.voices()) {
            voice.reset();
        }
        gain_.current = gain_.target = output_gain;
    }

private:
    static constexpr bool stereo_voice = requires(Voice& v, float* p) { v.render_add(p, p, std::size_t{}); };

    VoicePool<Voice> pool_;
    std::vector<float> scratch_left_;
    std::vector<float> scratch_right_;
    fx_core::SmoothedParameterF32 gain_;
    VoiceWorkers* workers_ = nullptr;
    SharedVoiceScratch shared_;
};

}  // namespace synth_core

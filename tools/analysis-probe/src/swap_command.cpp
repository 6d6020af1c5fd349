/*
 * Renders notes offline through an engine while a second thread replaces the track's instrument
 * partway. The main thread plays the part of the audio callback: it renders block after block and,
 * just before the block holding the requested frame, asks the producer to post and waits for it.
 * The new instrument travels to the engine through a mailbox, and the group later comes back the
 * same way to be freed by the producer. A mutex and one condition variable guard the flags and
 * results the two threads share. Rendering ends once everything is silent or the cap is reached.
 */
#include "probe_output.hpp"
#include "swap_command.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bounce_command.hpp"
#include "probe_number.hpp"
#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "synth_core/bounce.hpp"
#include "synth_core/engine.hpp"

namespace analysis_probe {
namespace {

// Returns 2 so that argument errors stay distinct from failures of the run, which return 1.
int swap_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: swap: {}\n", reason);
    fmt::print(stderr,
               "usage: analysis-probe swap --from acoustic|electric|synth --to acoustic|electric|synth --at FRAME "
               "--note START:LEN:KEY:VEL[:CENTS] ... [--rate R] [--block N] [--cap S] --out OUT.wav\n");
    return 2;
}

// An empty result marks an unknown name. run_swap_command tests both sounds with this before it
// dereferences any result.
std::optional<lorvane_engine::PianoPatch> sound_patch(std::string_view sound) {
    using lorvane_engine::PianoPatch;
    if (sound == "acoustic") return PianoPatch::Acoustic;
    if (sound == "electric") return PianoPatch::Electric;
    if (sound == "synth") return PianoPatch::Synth;
    return std::nullopt;
}

// The same value goes into the replacement member and into the engine's replacement channel, so
// the two must be changed together.
constexpr std::uint64_t swap_identity = 1;

// The producer's side: told to post, it builds the new instrument, posts
// the group, then collects it when it comes back and drops the old
// instrument on its own thread.
class SwapProducer {
public:
    SwapProducer(synth_core::InstrumentSpec instrument, float rate)
        : instrument_(std::move(instrument)), rate_(rate) {}
    // Joining here is required: destroying a std::thread that is still joinable terminates the
    // program. It also ends the thread before the members it uses are destroyed.
    ~SwapProducer() { finish(); }

    sync_core::Mailbox<synth_core::ReplacementGroup> consumer() const { return mailbox_.consumer(); }

    // The new instrument's compensation is planned for the engine's latency target.
    void start(float latency_target) {
        // Written before the thread is created, so run() can read it without taking the mutex.
        latency_target_ = latency_target;
        thread_ = std::thread([this] { run(); });
    }
    // Blocks until the group is posted (or preparing it failed).
    void post_now() {
        // The wait releases the mutex, which lets run() publish its result. Because of this wait
        // the swap lands in the same block on each run, however long the instrument takes to
        // build.
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return posted_ || failure_; });
    }
    void finish() {
        {
            // Setting the flag under the mutex means a waiting run() cannot miss the wake-up.
            // Calling this twice, or before start(), does no harm because only a joinable thread
            // is joined.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::optional<std::string> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // The member's status and generation once the group is back.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> outcome() {
        std::lock_guard lock(mutex_);
        return outcome_;
    }

private:
    // Three phases: sleep until asked, build and post, then poll for the returned group. A stop
    // request ends the first phase without building anything and the last one without an outcome.
    void run() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return asked_ || stopping_; });
            if (stopping_) {
                return;
            }
        }
        // The slow building happens without the mutex, so failure() and outcome() stay callable
        // meanwhile.
        auto made = synth_core::make_instrument(instrument_, nullptr, false, rate_);
        std::optional<std::string> failure;
        if (!made) {
            failure = synth_core::debug_string(made.error());
        } else {
            auto member = synth_core::make_replacement_member(swap_identity, 0, std::move(*made), latency_target_, 0);
            if (!member) {
                failure = synth_core::debug_string(member.error());
            } else {
                auto group = std::make_unique<synth_core::ReplacementGroup>();
                group->members.push_back(std::move(*member));
                (void)mailbox_.post(std::move(group));
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Published after the post, so when post_now() returns without a failure the post has
            // already been made and the next rendered block can pick the group up. Exactly one of
            // the two becomes set.
            failure_ = failure;
            posted_ = !failure;
            changed_.notify_all();
        }
        if (failure) {
            return;
        }
        for (;;) {
            std::unique_ptr<synth_core::ReplacementGroup> back;
            // Collecting comes before the stop test in each round, so a group already back when
            // finish() is called can still be picked up.
            mailbox_.collect([&](std::unique_ptr<synth_core::ReplacementGroup> g, std::uint64_t) { back = std::move(g); });
            std::unique_lock lock(mutex_);
            if (back) {
                const synth_core::ReplacementMember& m = back->members.front();
                outcome_ = std::pair{m.status, m.payload[0]};
                // Unlocked before the instrument is freed, so the main thread can read the outcome
                // without waiting for the destruction.
                lock.unlock();
                back.reset();  // the old instrument is freed here, off the render thread
                return;
            }
            // Sleeps up to a millisecond between polls but wakes at once on a stop request.
            if (changed_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; })) {
                return;
            }
        }
    }

    synth_core::InstrumentSpec instrument_;
    float rate_;
    float latency_target_ = 0.0f;
    sync_core::MailboxProducer<synth_core::ReplacementGroup> mailbox_{4};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool posted_ = false;
    bool stopping_ = false;
    std::optional<std::string> failure_;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> outcome_;
    // Declared last, after everything run() touches.
    std::thread thread_;
};

// The track holds a replaced instrument that still sounds.
bool retiring(const synth_core::SynthEngine& engine) {
    // Looks at track 0 only, the single track this command puts into the engine.
    for (const auto& slot : engine.tracks[0].retiring) {
        if (!slot.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

int run_swap_command(int argc, char** argv) {
    std::optional<std::string_view> from, to, out;
    std::optional<std::uint64_t> at;
    std::vector<synth_core::BounceNote> notes;
    float rate = 44100.0f;
    std::uint64_t block = 512;
    float cap_seconds = 60.0f;
    for (int i = 0; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Every option takes a value, so this test precedes the name test: an unknown option as
        // the last word is reported as needing a value.
        if (i + 1 >= argc) {
            return swap_usage(fmt::format("{} needs a value", option));
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (option == "--from") {
            from = value;
        } else if (option == "--to") {
            to = value;
        } else if (option == "--out") {
            out = value;
        } else if (option == "--at") {
            at = probe_number<std::uint64_t>(value);
            ok = at.has_value();
        } else if (option == "--note") {
            // --note may be repeated and each one adds a note; the other options keep their last
            // value.
            const auto note = parse_bounce_note(value);
            ok = note.has_value();
            if (ok) {
                notes.push_back(*note);
            }
        } else if (option == "--rate") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            rate = v.value_or(rate);
        } else if (option == "--block") {
            const auto v = probe_number<std::uint64_t>(value);
            // Zero must be refused, since the render loop advances by this amount and would never
            // end.
            ok = v.has_value() && *v >= 1 && *v <= 65536;
            block = v.value_or(block);
        } else if (option == "--cap") {
            const auto v = probe_number<float>(value);
            // The comparisons also turn away NaN, which could not be converted to a frame count
            // later.
            ok = v.has_value() && *v > 0.0f && *v <= 3600.0f;
            cap_seconds = v.value_or(cap_seconds);
        } else {
            return swap_usage(fmt::format("unknown option {}", option));
        }
        if (!ok) {
            return swap_usage(fmt::format("bad value for {}: {}", option, value));
        }
    }
    if (!from || !sound_patch(*from)) {
        return swap_usage(from ? fmt::format("unknown sound {}", *from) : std::string("--from is required"));
    }
    if (!to || !sound_patch(*to)) {
        return swap_usage(to ? fmt::format("unknown sound {}", *to) : std::string("--to is required"));
    }
    if (!at) {
        return swap_usage("--at is required");
    }
    if (!out) {
        return swap_usage("--out is required");
    }

    synth_core::EngineSpec engine_spec;
    engine_spec.voice_limit = 48;
    engine_spec.master_gain = 0.88f;
    engine_spec.transport = synth_core::Play{};
    synth_core::EngineTrackSpec track{lorvane_engine::patch_instrument_spec(*sound_patch(*from)), std::nullopt, 1.0f};
    track.notes = synth_core::prepare_bounce_notes(std::move(notes));
    engine_spec.tracks.push_back(std::move(track));

    const float sanitized_rate = synth_core::sanitize_engine_rate(rate);
    // Declared before the engine: the producers outlive the leases the engine holds.
    sync_core::MailboxProducer<synth_core::EffectReplacement> effects(1);
    SwapProducer producer(lorvane_engine::patch_instrument_spec(*sound_patch(*to)), sanitized_rate);
    synth_core::EngineOptions options;
    options.replacement_channel =
        synth_core::EngineOptions::ReplacementChannel{swap_identity, effects.consumer(), producer.consumer()};
    auto engine = synth_core::build_engine(std::move(engine_spec), nullptr, rate, std::move(options));
    if (!engine) {
        fmt::print(stderr, "analysis-probe: {}\n", synth_core::debug_string(engine.error()));
        return 1;
    }
    // Can only start now, since the latency target is read from the built engine.
    producer.start(engine->status->latency_target.load());

    // The loop tests this between blocks, so the last block runs in full: 60 s at 44100 is 2646000
    // frames, which blocks of 512 exceed slightly, ending at 2646016.
    const auto cap_frames = static_cast<std::uint64_t>(static_cast<double>(cap_seconds) * engine->sample_rate);
    std::vector<float> left(block), right(block);
    std::vector<float> interleaved;
    std::optional<std::uint64_t> idle_frame;
    bool swapped = false;
    std::uint64_t frame = 0;
    while (frame < cap_frames) {
        // True for the first block that contains the requested frame. With --at 1000 and blocks of
        // 512, frame 0 gives 512 and does not swap; frame 512 gives 1024 and does, so the group is
        // posted before frames 512 to 1023 are rendered.
        if (!swapped && frame + block > *at) {
            producer.post_now();
            if (const auto failure = producer.failure()) {
                producer.finish();
                fmt::print(stderr, "analysis-probe: {}\n", *failure);
                return 1;
            }
            swapped = true;
        }
        const bool retiring_before = retiring(*engine);
        synth_core::render_block(*engine, left, right);
        frame += block;
        for (std::size_t i = 0; i < block; ++i) {
            interleaved.push_back(left[i]);
            interleaved.push_back(right[i]);
        }
        const bool retiring_after = retiring(*engine);
        // Records the first change from sounding to idle, as the end of the block in which it
        // happened, so it is exact only to one block. An instrument that retires and falls idle
        // within a single block is not seen and leaves null.
        if (retiring_before && !retiring_after && !idle_frame) {
            idle_frame = frame;
        }
        // Silence alone is not enough: when the notes end before the requested frame, the engine
        // must keep running until the swap has been made, and a retiring instrument must have rung
        // out.
        if (swapped && frame >= engine->content_end && engine->is_silent() && !retiring_after) {
            break;
        }
    }
    // Wait for the group to come back (it returns with the last release).
    std::optional<std::pair<std::uint32_t, std::uint64_t>> outcome;
    // Bounded to 10000 tries of at least a millisecond each. If the cap ended the render before
    // the swap, no group was posted, the tries run out and the status prints as null.
    for (int tries = 0; tries < 10000 && !(outcome = producer.outcome()); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    producer.finish();
    // Taken from the engine's track and not from the outcome, so it is available even when the
    // group did not come back.
    const std::uint64_t generation = engine->tracks[0].replacement_generation;

    pcm_core::AudioBuffer buffer;
    buffer.layout = pcm_core::PcmLayout::stereo();
    buffer.sample_rate = static_cast<std::uint32_t>(sanitized_rate);
    buffer.samples = std::move(interleaved);
    if (auto written = write_wav_output(std::filesystem::path(std::string(*out)), buffer); !written) {
        fmt::print(stderr, "analysis-probe: {}\n", written.error());
        return 1;
    }
    fmt::print("{{\"frames\": {}, \"rate\": {}, \"status\": {}, \"generation\": {}, \"retiring_idle_frame\": {}}}\n",
               buffer.frames(), buffer.sample_rate, outcome ? fmt::format("{}", outcome->first) : std::string("null"),
               generation, idle_frame ? fmt::format("{}", *idle_frame) : std::string("null"));
    return 0;
}

}  // namespace analysis_probe

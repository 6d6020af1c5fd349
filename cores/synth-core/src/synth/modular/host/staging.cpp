// The staged block renderer of the modular instrument and its driver.
#include "staging.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth_core/modular_staging.hpp"
#include "synth/modular/host/modular_instrument.hpp"

namespace synth_core::modular {
namespace {

// Renders the instrument one frame at a time so that a fault can be undone. begin_block opens a
// block, and each step_frame first copies the voices and transport into a twin, then renders;
// commit_frame keeps the result, and rollback_frame restores the twin's copy. A step must be
// settled by one of these before the next step or block. render_staged drives this cycle over a
// caller's buffers, while ModularStagedRenderer offers the same steps to an outside engine. Both
// leave their totals in last_report and name the voice to reset in reset_after_fault, which the
// next begin_block acts on.
StagedStorage& staged_or_stop(const std::unique_ptr<StagedStorage>& staged) {
    if (!staged) {
        pcm_core::precondition_failed("cold staged storage");
    }
    return *staged;
}

// `frames` more frames of a running transport; past 128 bits the old count
// is folded into the beats and the count restarts at `frames`.
void advance_staged_transport(MusicalClock& clock, std::uint64_t frames) {
    if (clock.running == 0) {
        return;
    }
    const unsigned __int128 sum = clock.frames + frames;
    // Unsigned addition wraps, so a sum below one of its operands means the count overflowed.
    if (sum < clock.frames) {
        // Frames over the sample rate give seconds, and tempo over 60 gives beats per second:
        // 48000 frames at 48000 Hz and tempo 120 add 2 beats.
        clock.beats += static_cast<double>(clock.frames) * clock.tempo / (60.0 * clock.sample_rate);
        clock.frames = frames;
    } else {
        clock.frames = sum;
    }
}

}  // namespace

// Counts the storage object itself, not the memory its members allocate.
std::uint64_t staging_block_bytes() { return sizeof(StagedStorage); }

// Defined here because destroying the unique_ptr needs the complete StagedStorage type, which
// staging.hpp provides.
ModularInstrument::~ModularInstrument() = default;

void ModularInstrument::prepare_staged_storage() { prepare_staged_storage(plan_.voices); }

void ModularInstrument::prepare_staged_storage(const VoiceStoragePlan& plan) {
    // A second call does nothing, so an existing twin and report are kept.
    if (staged_) {
        return;
    }
    // Assembled in a local first: if a constructor throws, staged_ stays null and the instrument
    // remains without staging.
    auto storage = std::make_unique<StagedStorage>();
    storage->twin.emplace(TwinKey{}, *this, plan);
    storage->begin_transport = transport_;
    storage->renderer.emplace(*this);
    staged_ = std::move(storage);
}

std::expected<bool, dsp_core::SynthesisMemoryError> ModularInstrument::admit_staged_storage() {
    if (staged_) {
        return true;
    }
    // The plan must suit the voice mode in force, which for a mono instrument may differ from the
    // one its graph started with.
    const MonoSettings voice_mode = mono() ? voice_mode_of(mono_bank().settings()) : graph_->voice_mode;
    const auto voices = static_cast<std::uint32_t>(voice_count());
    auto plan = plan_voice_storage(*graph_, voices, voice_mode, plan_.voices.sample_rate);
    if (!plan) {
        pcm_core::precondition_failed("an existing instrument retains its validated layout");
    }
    std::optional<dsp_core::SynthesisReservation> reserved;
    if (reservation_) {
        const std::optional<dsp_core::SynthesisMemoryBudget> budget = reservation_->budget();
        pcm_core::require(budget.has_value(), "an instrument's reservation belongs to its budget");
        // Reserved before anything is allocated, so a refusal by the budget returns the error with
        // the instrument unchanged. An instrument without a reservation skips this step.
        auto staged = budget->reserve(plan->staged.bytes, plan->staged.allocations);
        if (!staged) {
            return std::unexpected(staged.error());
        }
        reserved.emplace(std::move(*staged));
    }
    prepare_staged_storage(*plan);
    // Kept in the instrument so that the reservation lasts beyond this call, along with the
    // storage it pays for.
    staged_reservation_ = std::move(reserved);
    return true;
}

bool ModularInstrument::ensure_staged_storage() {
    // A refused budget is a broken precondition here; try_ensure_staged_storage hands the same
    // refusal back as an error.
    pcm_core::require(admit_staged_storage().has_value(), "modular staged storage must be admitted");
    return true;
}

std::expected<bool, PreparationError> ModularInstrument::try_ensure_staged_storage() {
    auto admitted = admit_staged_storage();
    if (!admitted) {
        return std::unexpected(PreparationError::from(admitted.error()));
    }
    return *admitted;
}

StagedRenderer* ModularInstrument::staged_renderer() { return staged_ ? &*staged_->renderer : nullptr; }

void ModularInstrument::set_checked_source(CheckedFrameSource* source) { staged_or_stop(staged_).context.source = source; }

void ModularInstrument::begin_block(const MusicalClock& transport, std::uint64_t frames) {
    StagedStorage& staged = staged_or_stop(staged_);
    // An open attempt would still hold changed voice state, which has to be committed or rolled
    // back first.
    pcm_core::require(!staged.attempted, "a staged block begins with no attempt pending");
    pcm_core::require(frames <= STAGED_BLOCK_FRAMES, "a staged block holds at most 256 frames");
    if (staged.reset_after_fault) {
        // The faulting voice would replay its fault for good: it starts over
        // so that the others play on.
        const std::optional<std::uint8_t> named = *staged.reset_after_fault;
        staged.reset_after_fault.reset();
        for (std::size_t i = 0; i < voice_count(); ++i) {
            if (!named || *named == i) {
                voice_at(i).reset();
            }
        }
    }
    staged.begin_transport = transport;
    staged.frames = frames;
    staged.count = 0;
    // Sampled once for the whole block: an idle block yields silent frames without rendering its
    // voices.
    staged.idle_at_begin = is_idle();
    staged.pending.reset();
    // Off by default; render_staged turns it on after this call, so the order of the two matters
    // there.
    staged.record_voices = false;
}

StagedStep ModularInstrument::step_frame() {
    StagedStorage& staged = staged_or_stop(staged_);
    pcm_core::require(!staged.attempted, "a staged step waits for the last one's commit or rollback");
    pcm_core::require(staged.count < staged.frames, "a staged step within its block");
    const bool has_clock = voice(0).uses_musical_clock();
    // Remembered in the storage because the rollback must pass the same flag that the copy was
    // made with.
    staged.clock_flag = has_clock && !staged.idle_at_begin;
    // The transport is part of the checkpoint, and it must be saved before it is overwritten
    // below.
    staged.twin->transport_ = transport_;
    copy_bank_into_frame(*staged.twin, staged.checkpoint_flags, staged.clock_flag);
    // Set once the checkpoint is complete and before a voice runs, so a rollback after a fault has
    // a full copy to restore.
    staged.attempted = true;

    // Derived from the block's start plus the committed frames, not from the last step's
    // transport. In an idle block it stays at the start.
    MusicalClock live = staged.begin_transport;
    if (!staged.idle_at_begin) {
        advance_staged_transport(live, staged.count);
    }
    const double rate = plan_.voices.sample_rate;
    // Frames counted at another rate are turned into beats at that old rate, and counting
    // restarts: 24000 frames at 48000 Hz and tempo 120 become 1 beat and 0 frames.
    if (live.sample_rate != rate) {
        live.beats += static_cast<double>(live.frames) * live.tempo / (live.sample_rate * 60.0);
        live.frames = 0;
        live.sample_rate = rate;
    }
    transport_ = live;
    if (staged.record_voices) {
        staged.voice_sounded.fill(0);
    }
    staged.context.clear_frame();
    StagedStep step;
    float frame_left = 0.0f;
    float frame_right = 0.0f;
    if (!staged.idle_at_begin) {
        if (has_clock) {
            // Comes after transport_ is set, so that the voices get this frame's position.
            distribute_transport();
        }
        for (std::size_t i = 0; i < voice_count(); ++i) {
            float l = 0.0f;
            float r = 0.0f;
            auto rendered = voice_at(i).render_checked_frame(l, r, staged.context);
            if (!rendered) {
                // The first fault ends the frame. Earlier voices have already advanced and later
                // ones have not, so the bank is uneven until rollback_frame restores it.
                InstrumentRenderFault fault = rendered.error();
                fault.voice = static_cast<std::uint8_t>(i);
                step.outcome = std::unexpected(fault);
                break;
            }
            if (rendered->sounded) {
                frame_left += l;
                frame_right += r;
                if (staged.record_voices) {
                    staged.voice_frames.at(i) = {l, r};
                    staged.voice_sounded.at(i) = 1;
                }
            }
        }
        // Only a complete frame moves the clock on.
        if (step.outcome) {
            advance_staged_transport(transport_, 1);
        }
    }
    // Taken before the early return, so the work of a failed frame is counted too.
    step.work = staged.context.work;
    if (!step.outcome) {
        return step;
    }
    // Finite voices can still add up to an infinity, so the mix is tested as well. Such a fault
    // names no voice, and the next block then resets them all.
    if (std::isfinite(frame_left) && std::isfinite(frame_right)) {
        staged.pending = std::pair{frame_left, frame_right};
    } else {
        step.outcome = std::unexpected(InstrumentRenderFault{
            std::nullopt, std::nullopt, std::nullopt, SourceRenderFailure{SourceRenderFailure::Kind::NonfiniteSample}});
    }
    return step;
}

void ModularInstrument::commit_frame() {
    StagedStorage& staged = staged_or_stop(staged_);
    pcm_core::require(staged.attempted, "a staged commit follows a step");
    // A failed step leaves nothing pending, so it cannot be committed; it has to be rolled back.
    if (!staged.pending) {
        pcm_core::precondition_failed("successful pending frame");
    }
    pcm_core::require(staged.count < STAGED_BLOCK_FRAMES, "a staged block holds at most 256 frames");
    staged.left[staged.count] = staged.pending->first;
    staged.right[staged.count] = staged.pending->second;
    staged.pending.reset();
    ++staged.count;
    staged.attempted = false;
}

void ModularInstrument::rollback_frame() {
    StagedStorage& staged = staged_or_stop(staged_);
    // Without an open attempt there is nothing to restore, and the call only drops a pending
    // frame.
    if (staged.attempted) {
        restore_bank_from_frame(*staged.twin, staged.checkpoint_flags, staged.clock_flag);
        transport_ = staged.twin->transport_;
        staged.attempted = false;
    }
    staged.pending.reset();
}

StagedBlock ModularInstrument::block_output() const {
    // The spans point into the staged storage and cover committed frames only; a later block
    // overwrites what they show.
    const StagedStorage& staged = staged_or_stop(staged_);
    const std::size_t count = std::min<std::uint64_t>(staged.count, STAGED_BLOCK_FRAMES);
    return StagedBlock{std::span<const float>(staged.left.data(), count),
                       std::span<const float>(staged.right.data(), count), staged.idle_at_begin};
}

StagedRenderReport ModularInstrument::render_staged(std::span<float> left, std::span<float> right) {
    const std::size_t frames = std::min(left.size(), right.size());
    // Without staged storage there is no checkpoint to return to, so the plain renderer runs and
    // the report carries only the frame count.
    if (!staged_) {
        render_plain(left, right);
        StagedRenderReport report;
        report.frames = frames;
        return report;
    }
    StagedStorage& staged = *staged_;
    StagedRenderReport report;
    std::size_t done = 0;
    while (done < frames) {
        const MusicalClock start = transport_;
        // Splits the request at the block limit: 600 frames run as 256, 256 and 88.
        const std::size_t block = std::min(frames - done, STAGED_BLOCK_FRAMES);
        begin_block(start, block);
        staged.record_voices = true;
        std::optional<InstrumentRenderFault> fault;
        for (std::size_t f = 0; f < block; ++f) {
            StagedStep step = step_frame();
            RenderWorkTotals::accumulate(report.work, step.work);
            if (!step.outcome) {
                fault = step.outcome.error();
            } else if (report.work.saturated) {
                fault = InstrumentRenderFault{std::nullopt, std::nullopt, std::nullopt,
                                              SourceRenderFailure{SourceRenderFailure::Kind::WorkOverflow}};
            }
            if (fault) {
                rollback_frame();
                break;
            }
            commit_frame();
            // Voices are added to the caller's buffers one by one, on top of what is there. Float
            // addition depends on its order, so adding the frame's finished mix could round
            // differently.
            for (std::size_t v = 0; v < voice_count(); ++v) {
                if (staged.voice_sounded[v] != 0) {
                    left[done + f] += staged.voice_frames[v].first;
                    right[done + f] += staged.voice_frames[v].second;
                }
            }
            ++report.frames;
        }
        // The clock is rebuilt from the block's start by the committed frames. This also moves it
        // through idle blocks, where step_frame does not advance it.
        transport_ = start;
        advance_staged_transport(transport_, staged.count);
        done += staged.count;
        if (fault) {
            report.outcome = std::unexpected(*fault);
            // Only noted here; the reset happens in the next begin_block, so the frames committed
            // before the fault stay in the output.
            staged.reset_after_fault = fault->voice;
            break;
        }
    }
    staged.last_report = report;
    return report;
}

// The engine's blocks add up in the last report, from admission on.
void ModularStagedRenderer::prepare(std::size_t frames, const MusicalClock& clock) {
    // The clock goes in first, because begin_block is given the transport read back from the
    // owner.
    owner_->set_musical_clock(clock);
    owner_->begin_block(owner_->transport(), frames);
}

std::expected<void, InstrumentRenderFault> ModularStagedRenderer::step_frame(StagedBlockStatistics& statistics) {
    StagedStep step = owner_->step_frame();
    StagedRenderReport& report = owner_->staged_->last_report;
    RenderWorkTotals::accumulate(report.work, step.work);
    // Counts attempts, including one that fails; the report's own frames grow only in
    // commit_frame.
    ++statistics.frames;
    // The frame is still pending when this turns it into a fault, so the caller has to abandon it
    // and not commit it.
    if (step.outcome && report.work.saturated) {
        step.outcome = std::unexpected(InstrumentRenderFault{
            std::nullopt, std::nullopt, std::nullopt, SourceRenderFailure{SourceRenderFailure::Kind::WorkOverflow}});
    }
    if (!step.outcome) {
        statistics.failed = true;
        report.outcome = step.outcome;
        // Leaves the faulting voice for the next begin_block to reset, as render_staged does.
        owner_->staged_->reset_after_fault = step.outcome.error().voice;
    }
    return step.outcome;
}

void ModularStagedRenderer::commit_frame() {
    owner_->commit_frame();
    // Comes after the owner's commit, whose preconditions must hold before the frame is counted.
    ++owner_->staged_->last_report.frames;
}

void ModularStagedRenderer::abandon() { owner_->rollback_frame(); }

StagedBlock ModularStagedRenderer::block() const { return owner_->block_output(); }

}  // namespace synth_core::modular

namespace synth_core {

std::optional<StagedReportSummary> last_staged_report(const SynthInstrument& instrument) {
    // A note-hold wrapper has no report of its own, so the search goes on inside it, through
    // several layers if need be.
    if (const auto* hold = dynamic_cast<const NoteHoldInstrument*>(&instrument)) {
        return last_staged_report(hold->inner());
    }
    const auto* modular = dynamic_cast<const modular::ModularInstrument*>(&instrument);
    // Another kind of instrument, or a modular one without staged storage, has no report to
    // summarize.
    if (modular == nullptr || modular->staged_storage() == nullptr) {
        return std::nullopt;
    }
    const modular::StagedRenderReport& report = modular->staged_storage()->last_report;
    StagedReportSummary summary;
    summary.frames = report.frames;
    if (!report.outcome) {
        summary.fault = report.outcome.error();
    }
    summary.work_frames = report.work.counters[0];
    summary.work_saturated = report.work.saturated;
    return summary;
}

}  // namespace synth_core

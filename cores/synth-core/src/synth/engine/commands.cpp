// The engine's command vocabulary, the per-track note router and the
// musical clock's phase.
#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/mpe.hpp"

namespace synth_core {

namespace {

// Every occupied retiring slot's member, in slot order.
template <class Track, class Visit>
void for_each_retiring(Track& track, Visit&& visit) {
    // Track may be const or not, so the visitor gets a const or a mutable member to match. The
    // loop has no early exit, so a visitor that is looking for something must accumulate its
    // result.
    for (auto& slot : track.retiring) {
        if (!slot.empty()) {
            visit(*slot.element());
        }
    }
}

// The runtime a target names: a track's insert chain, or the master chain.
fx_core::EffectGraphRuntime* effect_runtime(SynthEngine& engine, const EffectTarget& target) {
    // A target without a track means the master chain. A track index past the end, a track with no
    // insert chain and an engine with no master chain all give null, which the callers treat as
    // nothing to do.
    if (target.track) {
        return *target.track < engine.tracks.size() ? engine.tracks[*target.track].insert_chain.get() : nullptr;
    }
    return engine.effects && engine.effects->master ? &*engine.effects->master : nullptr;
}

// Runs one transport change against the shared timeline, keeping the track schedules in step with
// it.
void apply_transport(SynthEngine& engine, const TransportCommand& command) {
    std::visit(Overloaded{
                   [&](const Play&) { engine.timeline.playing = true; },
                   [&](const Stop&) {
                       // Scheduled notes are released on every track, but the position is left
                       // alone, so a later Play carries on from the same frame.
                       for (EngineTrack& track : engine.tracks) {
                           track.schedule.release_all(*track.instrument);
                       }
                       engine.timeline.playing = false;
                   },
                   [&](const Seek& seek) {
                       // Notes held by the schedules are released before they are repositioned,
                       // since their ends belong to the old position.
                       for (EngineTrack& track : engine.tracks) {
                           track.schedule.release_all(*track.instrument);
                       }
                       engine.timeline.position = seek.frame;
                       for (EngineTrack& track : engine.tracks) {
                           track.schedule.seek(seek.frame);
                       }
                   },
                   [&](const SetLoop& loop) {
                       // Looping needs a range whose end lies strictly after its start. A missing,
                       // empty or reversed range, such as 48000 to 48000, turns looping off and
                       // leaves the old bounds in place.
                       engine.timeline.loop = loop.range && loop.range->end > loop.range->start;
                       if (engine.timeline.loop) {
                           engine.timeline.loop_start = loop.range->start;
                           engine.timeline.loop_end = loop.range->end;
                       }
                   },
               },
               command);
}

// The clock stores a beat anchor plus the frames counted since it, so the current beat is beats +
// tempo * frames / (60 * sample_rate). Both values are checked before anything is written, so a
// bad setting changes nothing.
void apply_clock(MusicalClock& clock, const MusicalClockSetting& setting) {
    // The bound is 2 to the power 53, up to which a double holds every whole number exactly.
    // Negative positions within it are accepted.
    if (setting.position && !(std::isfinite(*setting.position) && std::abs(*setting.position) <= 9007199254740992.0)) {
        return;
    }
    if (setting.tempo && !(std::isfinite(*setting.tempo) && *setting.tempo > 0.0 && *setting.tempo <= 1000000.0)) {
        return;
    }
    const double tempo = setting.tempo.value_or(clock.tempo);
    // An explicit position replaces the anchor outright, so the frames counted so far are dropped
    // instead of being folded in.
    if (setting.position) {
        clock.frames = 0;
        clock.beats = *setting.position;
        clock.tempo = tempo;
        clock.running = setting.running;
        return;
    }
    // A setting that changes nothing leaves the anchor untouched. Folding here would add rounding
    // and alter beats, which phase_at uses as a cache key.
    if (tempo == clock.tempo && setting.running == clock.running) {
        return;
    }
    // Elapsed frames are folded into the anchor at the old tempo, so this must come before the
    // tempo is overwritten or the beat would jump. At tempo 120 and 48000 Hz, 48000 frames add 120
    // * 48000 / (60 * 48000) = 2 beats.
    clock.beats += clock.tempo * static_cast<double>(clock.frames) / (60.0 * clock.sample_rate);
    clock.frames = 0;
    clock.tempo = tempo;
    clock.running = setting.running;
}

void set_muted(SynthEngine& engine, std::size_t index, std::uint8_t muted) {
    if (index >= engine.tracks.size()) {
        return;
    }
    EngineTrack& track = engine.tracks[index];
    // Repeating the current value must not cut notes again or move the schedule.
    if (muted == track.muted) {
        return;
    }
    track.muted = muted;
    // Muting ends scheduled notes first, then whatever else the instrument holds, and clears the
    // track's copy of the sustain state to match.
    if (muted != 0) {
        track.schedule.release_all(*track.instrument);
        track.instrument->all_notes_off();
        track.sustain = 0;
    } else {
        // The schedule is lined up with the present timeline position, so an unmuted track joins
        // where the others are.
        track.schedule.seek(engine.timeline.position);
    }
}

// Wraps x into one cycle. std::fmod keeps the sign of x, so -0.25 stays -0.25 and needs the added
// 1 to become 0.75. A tiny negative x can round up to exactly 1.0, which phase_at handles at its
// end.
double fold_unit(double x) {
    double g = std::fmod(x, 1.0);
    if (g < 0.0) {
        g += 1.0;
    }
    return g;
}

// What an MPE receiver reaches of the engine: the track router and the
// tracks' instruments, latching accepted zone-wide controls.
class EngineMpeContext final : public MpeContext {
public:
    explicit EngineMpeContext(SynthEngine& engine) : engine_(engine) {}
    std::size_t track_count() const override { return engine_.tracks.size(); }
    bool send(std::size_t row, const TrackMessage& message) override { return send_track_message(engine_, row, message); }
    bool set_performance_controls(std::size_t row, const NoteExpression& values) override {
        if (row >= engine_.tracks.size()) {
            return false;
        }
        EngineTrack& track = engine_.tracks[row];
        // Values are latched after the instrument accepts them, so a refused set leaves the
        // previous latch intact.
        if (!track.instrument->set_performance_controls(values)) {
            return false;
        }
        track.latched = 1;
        track.latched_controls = values;
        return true;
    }
    bool identified_note_active(std::size_t row, std::uint64_t note_id) const override {
        // Asks the track's current instrument alone; notes on retiring instruments are checked in
        // send_track_message when a start arrives.
        return row < engine_.tracks.size() && engine_.tracks[row].instrument->identified_note_active(note_id);
    }

private:
    SynthEngine& engine_;
};

MpeReceiver* receiver_at(SynthEngine& engine, std::size_t index) {
    // An index past the end and an empty entry both give null, so callers need one test.
    return index < engine.mpe_receivers.size() ? engine.mpe_receivers[index].get() : nullptr;
}

}  // namespace

// Counts current and retiring instruments alike, because a tail still uses voices. The sum
// saturates instead of wrapping.
std::uint64_t engine_active_voices(const SynthEngine& engine) {
    std::uint64_t total = 0;
    for (const EngineTrack& track : engine.tracks) {
        total = saturating_add(total, track.instrument->active_voice_count());
        for_each_retiring(track, [&](const ReplacementMember& member) {
            total = saturating_add(total, member.instrument->active_voice_count());
        });
    }
    return total;
}

void publish_receiver(SynthEngine& engine, std::size_t index) {
    MpeReceiver* receiver = receiver_at(engine, index);
    if (receiver == nullptr || !engine.status || index >= engine.status->receivers.size()) {
        return;
    }
    const MpeReceiverStatus status = receiver->status();
    EngineStatus::Receiver& entry = engine.status->receivers[index];
    // Each field is atomic by itself, but relaxed stores set no order between them, so a reader
    // may see values from two different publishes.
    constexpr auto relaxed = std::memory_order_relaxed;
    entry.dropped.store(status.dropped, relaxed);
    entry.unmatched.store(status.unmatched, relaxed);
    entry.lower_members.store(status.lower_members, relaxed);
    entry.upper_members.store(status.upper_members, relaxed);
    entry.lower_member_range.store(status.lower_member_range, relaxed);
    entry.upper_member_range.store(status.upper_member_range, relaxed);
    entry.lower_master_range.store(status.lower_master_range, relaxed);
    entry.upper_master_range.store(status.upper_master_range, relaxed);
    entry.notes.store(status.notes, relaxed);
    entry.exhausted.store(status.exhausted, relaxed);
    entry.present.store(true, relaxed);
}

// Gathers the capacity already spoken for when a start is aimed at row. Without limits, or with a
// row out of range, the budget is default-constructed.
AdmissionBudget build_admission_budget(const SynthEngine& engine, std::size_t row) {
    if (!engine.capacity_limits || row >= engine.tracks.size()) {
        return {};
    }
    // Once limits are set, every track needs a capacity demand, since one unknown cost would make
    // the sum meaningless.
    pcm_core::require(engine.tracks[row].capacity_demand.has_value(), "budget requires modelled tracks");
    AdmissionBudget budget;
    budget.limits = engine.capacity_limits;
    budget.per_voice = *engine.tracks[row].capacity_demand;
    for (std::size_t i = 0; i < engine.tracks.size(); ++i) {
        const EngineTrack& track = engine.tracks[i];
        // The target's own live voices are left out of in_use; its per-voice cost travels in
        // per_voice instead. With three tracks and row 1, in_use holds the voices of tracks 0 and
        // 2 plus the tails of all three.
        if (i != row) {
            pcm_core::require(track.capacity_demand.has_value(), "budget requires modelled tracks");
            budget.in_use =
                budget.in_use.plus(track.capacity_demand->scaled(track.instrument->active_voice_count()));
        }
        // Retiring instruments hold their voices until they fall idle, the
        // target track's own included.
        const std::optional<CapacityDemand> retiring = retiring_demand(track);
        pcm_core::require(retiring.has_value(), "budget requires modelled tails");
        budget.in_use = budget.in_use.plus(*retiring);
    }
    return budget;
}

// Routes by message kind: 8 to 11 are handled at once, 7 and real starts of kind 0 or 3 pass
// admission, and the rest go straight to the instrument. False means the message was not accepted.
bool send_track_message(SynthEngine& engine, std::size_t row, const TrackMessage& message) {
    if (row >= engine.tracks.size()) {
        return false;
    }
    EngineTrack& track = engine.tracks[row];
    SynthInstrument& instrument = *track.instrument;
    switch (message.kind) {
        case 8: instrument.note_off(message.key); return true;
        case 9:
            // The track keeps its own copy of the sustain state, so each path that changes the
            // instrument's must update both.
            track.sustain = message.flag;
            instrument.set_sustain(message.flag != 0);
            return true;
        case 10:
            track.sustain = 0;
            instrument.all_notes_off();
            return true;
        case 11:
            track.sustain = 0;
            instrument.all_sound_off();
            // Unlike kind 10, this also reaches the retiring instruments, whose tails would
            // otherwise keep sounding.
            for_each_retiring(track, [](ReplacementMember& member) { member.instrument->all_sound_off(); });
            return true;
        default: break;
    }
    if (message.kind > 11) {
        return false;
    }
    // A kind 0 or 3 message whose velocity byte is zero is not a start. It skips admission and the
    // mute test and reaches the instrument directly.
    const bool identified_start = (message.kind == 0 || message.kind == 3) && velocity_byte(message.note.velocity) != 0;
    if (message.kind == 7 || identified_start) {
        const std::uint64_t total = engine_active_voices(engine);
        AdmissionBudget budget = build_admission_budget(engine, row);
        // A muted track refuses new starts, while releases and other messages still get through.
        // This refusal is not added to the refusal counters.
        if (track.muted != 0) {
            return false;
        }
        if (identified_start) {
            // The id still belongs to an instrument on its way out.
            bool retiring_owns = false;
            for_each_retiring(track, [&](const ReplacementMember& member) {
                retiring_owns = retiring_owns || member.instrument->identified_note_active(message.note.note_id);
            });
            if (retiring_owns) {
                return false;
            }
        }
        // The total already includes this instrument, so the subtraction cannot go below zero.
        // With 40 voices in all and 6 here, 34 are elsewhere, this track's own tails among them.
        const std::uint64_t elsewhere = total - instrument.active_voice_count();
        AdmissionInstrument view(std::move(budget), instrument, elsewhere, engine.voice_limit);
        bool accepted = false;
        if (message.kind == 7) {
            view.note_on(message.key, message.cents, message.velocity);
            // The outcome of note_on is read from the view's refusal count, whereas the identified
            // path returns its own answer.
            accepted = view.refused() == 0;
        } else {
            accepted = view.identified_note_event(message);
        }
        add_saturating(engine.refused_starts, view.refused());
        add_saturating(engine.refused_by_capacity, view.refused_by_capacity());
        return accepted;
    }
    return instrument.identified_note_event(message);
}

// Applies one command to the engine. Commands that name a missing track, receiver or effect chain
// are ignored.
void apply_command(SynthEngine& engine, const EngineCommand& command) {
    std::visit(
        Overloaded{
            [](const Nop&) {},
            [&](const MpeInput& c) {
                if (MpeReceiver* receiver = receiver_at(engine, c.receiver)) {
                    EngineMpeContext context(engine);
                    (void)receiver->receive(c.message, context);
                    // Published after the receiver has run, so the shared status reflects this
                    // message.
                    publish_receiver(engine, c.receiver);
                }
            },
            [&](const MpeReset& c) {
                if (MpeReceiver* receiver = receiver_at(engine, c.receiver)) {
                    EngineMpeContext context(engine);
                    receiver->reset(context);
                    publish_receiver(engine, c.receiver);
                }
            },
            [&](const SendTrackMessage& c) { (void)send_track_message(engine, c.row, c.message); },
            [&](const TrackEvent& c) {
                if (c.track >= engine.tracks.size()) {
                    return;
                }
                EngineTrack& track = engine.tracks[c.track];
                if (const auto* modular = std::get_if<ModularEvent>(&c.event.payload);
                    modular != nullptr && modular->form == 7 && track.instrument->accepts_latched_control()) {
                    // Form 7 controls are also latched on the track, provided the instrument takes
                    // them, before the event itself is handed over.
                    track.latched = 1;
                    track.latched_controls = modular->controls;
                }
                track.instrument->handle_event(c.event);
            },
            [&](const SetTrackGain& c) {
                // The finite test has to come first, because std::clamp passes NaN through. A gain
                // of 9 becomes 4.
                if (c.track < engine.tracks.size() && std::isfinite(c.gain)) {
                    const double gain = std::clamp(c.gain, 0.0f, 4.0f);
                    EngineTrack& track = engine.tracks[c.track];
                    track.gain_smoother.target = gain;
                    // Retiring instruments get the same target, so a tail follows the track's
                    // gain.
                    for_each_retiring(track, [gain](ReplacementMember& member) { member.gain.target = gain; });
                }
            },
            [&](const SetMasterGain& c) {
                if (std::isfinite(c.gain)) {
                    engine.master_smoother.target = std::clamp(c.gain, 0.0f, 4.0f);
                }
            },
            [&](const SetTrackMuted& c) { set_muted(engine, c.track, c.muted); },
            [&](const TransportCommand& c) { apply_transport(engine, c); },
            [&](const MusicalClockSetting& c) { apply_clock(engine.clock, c); },
            [&](const SetEffectParameter& c) {
                if (fx_core::EffectGraphRuntime* runtime = effect_runtime(engine, c.target)) {
                    (void)runtime->set_parameter(c.node, c.parameter, c.value);
                }
            },
            [&](const ResetEffects& c) {
                if (fx_core::EffectGraphRuntime* runtime = effect_runtime(engine, c.target)) {
                    runtime->reset();
                }
            },
        },
        command);
}

// Gives the phase in [0, 1) of a cycle running cycles times per beat. The anchor's share is
// cached; the share from frames since the anchor is worked out on each call.
double phase_at(PhaseCache& cache, const MusicalClock& clock, float cycles, float offset) {
    float c = std::isfinite(cycles) ? cycles : 1.0f;
    c = std::clamp(c, 0.015625f, 64.0f);
    double anchor = 0.0;
    // Keys are compared bit for bit, so any change to the anchor or rate, however small, causes a
    // recompute.
    if (cache.valid != 0 && std::bit_cast<std::uint64_t>(cache.beats) == std::bit_cast<std::uint64_t>(clock.beats) &&
        std::bit_cast<std::uint32_t>(cache.cycles) == std::bit_cast<std::uint32_t>(c)) {
        anchor = cache.phase;
    } else {
        const double cd = c;
        const double p = clock.beats * cd;
        // The fused multiply-add recovers the rounding error of p exactly. Adding it after p is
        // folded keeps fine detail that a large beat count would swallow. For beats 5.5 and cycles
        // 0.25, p is 1.375, e is 0 and the anchor is 0.375.
        const double e = std::fma(clock.beats, cd, -p);
        anchor = fold_unit(fold_unit(p) + e);
        cache = PhaseCache{1, clock.beats, anchor, c};
    }
    // The offset is clamped, not wrapped: -0.25 becomes 0, and 1 folds to the same phase as 0.
    const double o = std::clamp(std::isfinite(offset) ? static_cast<double>(offset) : 0.0, 0.0, 1.0);
    // Continuing that example at tempo 120 and 48000 Hz, 12000 frames are half a beat and x is
    // 0.125, so the phase is 0.5 before any offset.
    const double x = static_cast<double>(c) * (static_cast<double>(clock.frames) * clock.tempo) / (60.0 * clock.sample_rate);
    const double h = fold_unit(x);
    const double m = fold_unit(o + (anchor + h));
    // Rounding inside fold_unit can yield exactly 1.0; mapping it to 0 keeps the result below 1.
    return m == 1.0 ? 0.0 : m;
}

}  // namespace synth_core

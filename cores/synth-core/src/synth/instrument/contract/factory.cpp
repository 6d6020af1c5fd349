// The instrument factory, the note-hold wrapper, the admission view and the
// small shared records of the contract.
#include <algorithm>
#include <cmath>
#include <limits>

#include "synth_core/additive.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/fm_instrument.hpp"
#include "synth_core/piano.hpp"
#include "synth_core/subtractive.hpp"
#include "synth_core/sampler.hpp"
#include "synth_core/string_models.hpp"
#include "synth_core/instrument.hpp"

namespace synth_core {

namespace {

// Tests for overflow by division before multiplying, and pins the result at the maximum. A zero
// factor skips the test, since it would be the divisor.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > u64_max / a) {
        return u64_max;
    }
    return a * b;
}

// Kinds 0 and 3 carry their note in message.note, the other kinds carry a bare note_id. Reading a
// field of the wrong form would give the wrong note, so message_note_id asks here first.
bool is_start(const TrackMessage& m) { return m.kind == 0 || m.kind == 3; }

}  // namespace

std::uint64_t message_note_id(const TrackMessage& message) {
    return is_start(message) ? message.note.note_id : message.note_id;
}

// Scales to 0..127 and treats a non-finite velocity as 0. Very soft notes round to 0 and then
// count as releases for the callers: 0.003 gives 0.381 and so 0, while 0.004 gives 0.508 and so 1.
std::uint8_t velocity_byte(float velocity) {
    const float v = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::clamp(std::round(v * 127.0f), 0.0f, 255.0f));
}

// Converts the frames since beats into beats at the present tempo. At tempo 120 and 48000 Hz,
// 24000 frames add 24000 * 120 / 2880000 = 1 beat.
double MusicalClock::position() const {
    return beats + static_cast<double>(frames) * tempo / (60.0 * sample_rate);
}

// Saturates per resource, so an enormous factor reads as the largest demand and cannot wrap round
// to a small one that would pass a limit.
CapacityDemand CapacityDemand::scaled(std::uint64_t factor) const {
    CapacityDemand result;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        result.counts[i] = saturating_mul(counts[i], factor);
    }
    return result;
}

CapacityDemand CapacityDemand::plus(const CapacityDemand& other) const {
    CapacityDemand result;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        result.counts[i] = saturating_add(counts[i], other.counts[i]);
    }
    return result;
}

// Goes through the resources in index order and reports just the first one over its limit. An
// unset limit does not restrict, and a demand equal to the limit still passes.
std::optional<CapacityLimits::Exceeded> CapacityLimits::first_exceeded(const CapacityDemand& demand) const {
    for (std::size_t i = 0; i < limits.size(); ++i) {
        if (limits[i] && *limits[i] < demand.counts[i]) {
            return Exceeded{i, *limits[i], demand.counts[i]};
        }
    }
    return std::nullopt;
}

// The table is indexed by the position of the alternative in the variant, so index 1 gives kind 3.
// Reordering or adding alternatives means changing this table in step, and likewise the one in
// InstrumentEvent::kind.
std::uint32_t InstrumentSpec::kind() const {
    constexpr std::uint32_t kinds[] = {0, 3, 2, 4, 5, 6, 8, 1, 7};
    return kinds[value.index()];
}

std::uint32_t InstrumentEvent::kind() const {
    constexpr std::uint32_t kinds[] = {0, 3, 2, 4, 5, 6, 8, 1, 7};
    return kinds[payload.index()];
}

// A request of 0 asks for the default: 8 voices for kind 2, 32 for kind 7, 16 otherwise. Other
// requests are capped at 64, and the cap is applied in 64 bits before narrowing so a huge request
// cannot wrap. Kind 8 gets one voice whatever was requested.
std::size_t model_voice_count(std::uint32_t kind, std::uint64_t requested) {
    if (kind == 8) {
        return 1;
    }
    if (requested == 0) {
        return kind == 2 ? 8 : kind == 7 ? 32 : 16;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(requested, 64));
}

// Rounds after clamping. Both bounds are whole numbers, so the result is a whole rate that stays
// in range: 44100.4 becomes 44100 and 1000 becomes 8000.
float sanitize_engine_rate(float sample_rate) {
    if (!std::isfinite(sample_rate)) {
        return 48000.0f;
    }
    return std::round(std::clamp(sample_rate, 8000.0f, 384000.0f));
}

// Looser than sanitize_engine_rate: it applies the same floor and fallback but neither rounds nor
// sets an upper bound.
float sanitize_model_rate(float rate) { return std::isfinite(rate) ? std::max(rate, 8000.0f) : 48000.0f; }

// One-pole coefficient for a time constant of 15 ms: at 48000 Hz c is 720 samples and the result
// about 0.00139 per sample.
float model_smoother_coefficient(float sample_rate) {
    const float c = std::max(sample_rate, 1.0f) * 0.015f;
    return c <= 1.1920929e-7f ? 1.0f : 1.0f - std::exp(-1.0f / c);
}

// Picks the model by the alternative held in the spec and hands it the sanitized rate. A memory
// budget is accepted for kind 0 alone; with another kind it is an error, not something silently
// ignored. Except for the piano, the model comes back wrapped in a NoteHoldInstrument.
std::expected<std::unique_ptr<SynthInstrument>, PreparationError> make_instrument(
    const InstrumentSpec& instrument_spec, const dsp_core::SynthesisMemoryBudget* budget, bool /*reserve*/, float sample_rate) {
    if (budget != nullptr && instrument_spec.kind() != 0) {
        return std::unexpected(PreparationError{PreparationError::UnsupportedInstrument{}});
    }
    const float rate = sanitize_engine_rate(sample_rate);
    if (const auto* fm = std::get_if<FmSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(
            std::make_unique<FmInstrument>(model_voice_count(3, fm->voices), fm->controls, rate));
    }
    if (const auto* additive = std::get_if<AdditiveSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(std::make_unique<AdditiveInstrument>(
            model_voice_count(2, additive->voices), additive->controls, rate));
    }
    if (const auto* pluck = std::get_if<PluckSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(
            std::make_unique<PluckInstrument>(model_voice_count(4, pluck->voices), pluck->controls, rate));
    }
    if (const auto* guitar = std::get_if<GuitarSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(
            std::make_unique<GuitarInstrument>(model_voice_count(5, guitar->voices), guitar->controls, rate));
    }
    if (const auto* sampler = std::get_if<SamplerSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(std::make_unique<SamplerInstrument>(
            model_voice_count(6, sampler->voices), sampler->sample, sampler->controls, rate));
    }
    if (const auto* string = std::get_if<GuitarStringSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(std::make_unique<GuitarStringInstrument>(string->controls, rate));
    }
    if (const auto* subtractive = std::get_if<SubtractiveSpec>(&instrument_spec.value)) {
        return NoteHoldInstrument::wrap(std::make_unique<SubtractiveInstrument>(
            model_voice_count(1, subtractive->voices), subtractive->controls, rate));
    }
    if (const auto* piano = std::get_if<PianoSpec>(&instrument_spec.value)) {
        // The piano keeps its own pedal (it holds released keys itself), so
        // it goes to the track as it is.
        return std::make_unique<PianoInstrument>(model_voice_count(7, piano->voices), piano->bank, piano->controls,
                                                 rate);
    }
    // The other alternatives have returned by now, so std::get cannot throw here for a spec that
    // holds a value. A new alternative needs its own branch above this line.
    const auto& modular = std::get<ModularSpec>(instrument_spec.value);
    // The graph is dereferenced just below, so a spec without one has to be turned away first.
    if (!modular.graph) {
        return std::unexpected(PreparationError{PreparationError::UnsupportedInstrument{}});
    }
    auto built = modular::ModularInstrument::build(*modular.graph, modular.requested_polyphony, rate, budget);
    if (!built) {
        return std::unexpected(built.error());
    }
    return NoteHoldInstrument::wrap(std::move(*built));
}

// ---- NoteHoldInstrument ----

std::unique_ptr<SynthInstrument> NoteHoldInstrument::wrap(std::unique_ptr<SynthInstrument> inner) {
    return std::make_unique<NoteHoldInstrument>(std::move(inner));
}

// sustains_itself_ reads inner_, and members are initialised in declaration order, so inner_ has
// to be declared ahead of it. The inner instrument must not be null.
NoteHoldInstrument::NoteHoldInstrument(std::unique_ptr<SynthInstrument> inner)
    : inner_(std::move(inner)), sustains_itself_(inner_->sustains_itself()) {}

// Copies the inner instrument first and passes on a null result when it yields no copy. The hold
// state goes along too, so notes waiting for the pedal in the original are still waiting in the
// copy.
std::unique_ptr<SynthInstrument> NoteHoldInstrument::checkpoint_copy() const {
    std::unique_ptr<SynthInstrument> inner = inner_->checkpoint_copy();
    if (!inner) {
        return nullptr;
    }
    auto copy = std::make_unique<NoteHoldInstrument>(std::move(inner));
    copy->deferred_ = deferred_;
    copy->held_ = held_;
    copy->sustains_itself_ = sustains_itself_;
    copy->sustain_down_ = sustain_down_;
    return copy;
}

std::optional<PerformanceSnapshot> NoteHoldInstrument::performance_snapshot() const {
    return inner_->performance_snapshot();
}
bool NoteHoldInstrument::ensure_staged_storage() { return inner_->ensure_staged_storage(); }
std::expected<bool, PreparationError> NoteHoldInstrument::try_ensure_staged_storage() {
    return inner_->try_ensure_staged_storage();
}
StagedRenderer* NoteHoldInstrument::staged_renderer() { return inner_->staged_renderer(); }
std::expected<PreparedControl, std::uint16_t> NoteHoldInstrument::prepare_control_update(const ControlRequest& r) {
    return inner_->prepare_control_update(r);
}
std::expected<PreparedControl, std::uint16_t> NoteHoldInstrument::resolve_control(const ControlRequest& r) {
    return inner_->resolve_control(r);
}
std::optional<CapacityDemand> NoteHoldInstrument::voice_capacity_demand() const {
    return inner_->voice_capacity_demand();
}
std::expected<void, MappingInstallError> NoteHoldInstrument::preflight_mapping(const ControlMapping& m) {
    return inner_->preflight_mapping(m);
}
std::expected<void, MappingInstallError> NoteHoldInstrument::install_mapping(const ControlMapping& m) {
    return inner_->install_mapping(m);
}
bool NoteHoldInstrument::accepts_latched_control() const { return inner_->accepts_latched_control(); }
bool NoteHoldInstrument::set_performance_controls(const std::array<float, 4>& values) {
    return inner_->set_performance_controls(values);
}
bool NoteHoldInstrument::accepts_identified_notes() const { return inner_->accepts_identified_notes(); }

// Puts the pedal in front of notes addressed by id. Starts go straight through, while a release
// that arrives with the pedal down is parked in deferred_ until set_sustain(false) sends it. An
// inner instrument that sustains by itself gets the message unchanged.
bool NoteHoldInstrument::identified_note_event(const TrackMessage& message) {
    if (sustains_itself_) {
        return inner_->identified_note_event(message);
    }
    TrackMessage m = message;
    // A start that rounds to velocity 0 is a release. It is rewritten before the kind is tested,
    // so the pedal can hold it like any other release.
    if (is_start(m) && velocity_byte(m.note.velocity) == 0) {
        m = TrackMessage::identified_release(m.note.note_id);
    }
    if (is_start(m)) {
        const bool accepted = inner_->identified_note_event(m);
        if (accepted) {
            // The id is in use again, so a parked release for it is dropped. Otherwise lifting the
            // pedal would end the new note. A refused start leaves the parked release alone.
            for (Deferred& d : deferred_) {
                if (d.occupied && d.note_id == m.note.note_id) {
                    d = Deferred{};
                }
            }
        }
        return accepted;
    }
    // Just kind 1, the release, can wait for the pedal; the rest goes on at once.
    if (m.kind != 1 || !sustain_down_) {
        return inner_->identified_note_event(m);
    }
    if (!inner_->accepts_identified_notes() || !inner_->identified_note_active(m.note_id)) {
        return false;
    }
    // A repeated release of a parked id is accepted without taking a second slot, so one note gets
    // one release when the pedal rises.
    for (const Deferred& d : deferred_) {
        if (d.occupied && d.note_id == m.note_id) {
            return true;
        }
    }
    // The first pass looks for a free slot. If there is none, slots whose notes have already ended
    // are cleared and the search runs once more. A table full of notes that still sound gives
    // false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (Deferred& d : deferred_) {
            if (!d.occupied) {
                d = Deferred{true, m.note_id};
                return true;
            }
        }
        for (Deferred& d : deferred_) {
            if (d.occupied && !inner_->identified_note_active(d.note_id)) {
                d = Deferred{};
            }
        }
    }
    return false;
}

bool NoteHoldInstrument::identified_note_active(std::uint64_t id) const { return inner_->identified_note_active(id); }
float NoteHoldInstrument::latency_samples() const { return inner_->latency_samples(); }

// Keys above 127 fold onto 127 before held_ is indexed. Striking a key again clears its mark, so
// lifting the pedal does not cut the new note. A velocity that rounds to 0 takes the same path as
// note_off.
void NoteHoldInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    key = std::min<std::uint8_t>(key, 127);
    if (velocity_byte(velocity) != 0) {
        held_[key] = false;
        inner_->note_on(key, cents, velocity);
        return;
    }
    if (!sustains_itself_ && sustain_down_) {
        held_[key] = true;
        return;
    }
    inner_->note_off(key);
}

void NoteHoldInstrument::note_off(std::uint8_t key) {
    key = std::min<std::uint8_t>(key, 127);
    if (!sustains_itself_ && sustain_down_) {
        held_[key] = true;
        return;
    }
    inner_->note_off(key);
}

// Lifting the pedal sends the waiting releases first, by key and then by id, and only afterwards
// tells the inner instrument that the pedal is up. Repeating the present state does nothing, so
// the releases go out once per lift.
void NoteHoldInstrument::set_sustain(bool down) {
    if (sustains_itself_) {
        inner_->set_sustain(down);
        return;
    }
    if (down == sustain_down_) {
        return;
    }
    if (down) {
        sustain_down_ = true;
        inner_->set_sustain(true);
        return;
    }
    for (std::size_t key = 0; key < held_.size(); ++key) {
        if (held_[key]) {
            held_[key] = false;
            inner_->note_off(static_cast<std::uint8_t>(key));
        }
    }
    // Works from a copy with the table already emptied, so the parked entries are gone before the
    // inner instrument handles the first release.
    const auto deferred = deferred_;
    deferred_.fill(Deferred{});
    for (const Deferred& d : deferred) {
        if (d.occupied) {
            inner_->identified_note_event(TrackMessage::identified_release(d.note_id));
        }
    }
    sustain_down_ = false;
    inner_->set_sustain(false);
}

bool NoteHoldInstrument::note_on_reuses_voice() const { return inner_->note_on_reuses_voice(); }

// Forgets waiting releases without sending them. That is enough because the callers go on to stop
// or reset the whole inner instrument.
void NoteHoldInstrument::clear_holds() {
    sustain_down_ = false;
    held_.fill(false);
    deferred_.fill(Deferred{});
}

void NoteHoldInstrument::all_notes_off() {
    clear_holds();
    inner_->all_notes_off();
}
void NoteHoldInstrument::all_sound_off() {
    clear_holds();
    inner_->all_sound_off();
}
void NoteHoldInstrument::handle_event(const InstrumentEvent& event) { inner_->handle_event(event); }
void NoteHoldInstrument::render(std::span<float> left, std::span<float> right) { inner_->render(left, right); }
void NoteHoldInstrument::set_musical_clock(const MusicalClock& clock) { inner_->set_musical_clock(clock); }
bool NoteHoldInstrument::is_idle() const { return inner_->is_idle(); }
std::uint64_t NoteHoldInstrument::active_voice_count() const { return inner_->active_voice_count(); }
bool NoteHoldInstrument::key_is_active(std::uint8_t key) const { return inner_->key_is_active(key); }
bool NoteHoldInstrument::same_key_reuses_voice() const { return inner_->same_key_reuses_voice(); }
void NoteHoldInstrument::reset() {
    clear_holds();
    inner_->reset();
}
void NoteHoldInstrument::share_voice_work(VoiceWorkers* workers) { inner_->share_voice_work(workers); }

// ---- AdmissionInstrument ----

bool AdmissionInstrument::capacity_admits() {
    // Without configured limits there is nothing to compare, and the note is admitted.
    if (!budget_.limits) {
        return true;
    }
    // Prices this instrument as if the new voice already sounded: with 5 active voices it asks for
    // 6 times per_voice, added to what is in use. Saturating sums keep an overflow on the refusing
    // side of a finite limit.
    const CapacityDemand need = budget_.per_voice.scaled(saturating_add(instrument_.active_voice_count(), 1));
    if (!budget_.limits->first_exceeded(budget_.in_use.plus(need))) {
        return true;
    }
    ++refused_;
    ++refused_by_capacity_;
    return false;
}

// Applies the voice count limit across instruments first, then the capacity limits. With a limit
// of 32, 20 voices elsewhere and 12 here, the sum reaches the limit and the note is refused. A
// refusal adds one to refused_ whichever test fails; refused_by_capacity_ counts the second kind
// alone.
bool AdmissionInstrument::admit_voice() {
    if (saturating_add(voices_elsewhere_, instrument_.active_voice_count()) >= voice_limit_) {
        ++refused_;
        return false;
    }
    return capacity_admits();
}

std::optional<PerformanceSnapshot> AdmissionInstrument::performance_snapshot() const {
    return instrument_.performance_snapshot();
}
std::optional<CapacityDemand> AdmissionInstrument::voice_capacity_demand() const {
    return instrument_.voice_capacity_demand();
}
bool AdmissionInstrument::accepts_latched_control() const { return instrument_.accepts_latched_control(); }
bool AdmissionInstrument::set_performance_controls(const std::array<float, 4>& values) {
    return instrument_.set_performance_controls(values);
}
bool AdmissionInstrument::accepts_identified_notes() const { return instrument_.accepts_identified_notes(); }

// Only starts with an audible velocity are subject to admission. Releases and the other messages
// pass through, so a full voice budget cannot keep a note from ending.
bool AdmissionInstrument::identified_note_event(const TrackMessage& message) {
    if (!is_start(message) || velocity_byte(message.note.velocity) == 0) {
        return instrument_.identified_note_event(message);
    }
    // Starts that cannot be taken, or whose id still sounds, are turned away before admission and
    // so do not show up in the refusal counters.
    if (!instrument_.accepts_identified_notes() || instrument_.identified_note_active(message.note.note_id)) {
        return false;
    }
    if (!instrument_.note_on_reuses_voice() && !admit_voice()) {
        return false;
    }
    return instrument_.identified_note_event(message);
}

bool AdmissionInstrument::identified_note_active(std::uint64_t id) const {
    return instrument_.identified_note_active(id);
}
float AdmissionInstrument::latency_samples() const { return instrument_.latency_samples(); }

// Asks for admission only when the note would take another voice. A zero velocity, an instrument
// that reuses its voice and a repeated key that reuses its own voice go straight through. A
// refused note is dropped with no report except the counters.
void AdmissionInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    const bool needs_voice = velocity_byte(velocity) != 0 && !instrument_.note_on_reuses_voice() &&
                             !(instrument_.same_key_reuses_voice() && instrument_.key_is_active(key));
    if (needs_voice && !admit_voice()) {
        return;
    }
    instrument_.note_on(key, cents, velocity);
}

void AdmissionInstrument::note_off(std::uint8_t key) { instrument_.note_off(key); }
void AdmissionInstrument::set_sustain(bool down) { instrument_.set_sustain(down); }
bool AdmissionInstrument::sustains_itself() const { return instrument_.sustains_itself(); }
bool AdmissionInstrument::note_on_reuses_voice() const { return instrument_.note_on_reuses_voice(); }
void AdmissionInstrument::all_notes_off() { instrument_.all_notes_off(); }
void AdmissionInstrument::all_sound_off() { instrument_.all_sound_off(); }
void AdmissionInstrument::handle_event(const InstrumentEvent& event) { instrument_.handle_event(event); }
void AdmissionInstrument::render(std::span<float> left, std::span<float> right) { instrument_.render(left, right); }
bool AdmissionInstrument::is_idle() const { return instrument_.is_idle(); }
std::uint64_t AdmissionInstrument::active_voice_count() const { return instrument_.active_voice_count(); }
bool AdmissionInstrument::key_is_active(std::uint8_t key) const { return instrument_.key_is_active(key); }
bool AdmissionInstrument::same_key_reuses_voice() const { return instrument_.same_key_reuses_voice(); }
void AdmissionInstrument::reset() { instrument_.reset(); }

}  // namespace synth_core

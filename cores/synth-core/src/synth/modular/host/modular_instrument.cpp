// The modular instrument's build and its answers to the instrument contract.
#include "modular_instrument.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/modular/host/staging.hpp"

namespace synth_core::modular {
namespace {

// Bend within [-120, 120] semitones, the others within [0, 1]; non-finite 0.
std::array<float, 4> sanitize_performance_controls(const std::array<float, 4>& values) {
    return sanitize_note_expression(values);
}

}  // namespace

// sizeof counts the record itself and not any heap storage its members own.
std::uint64_t pooled_voice_record_bytes() { return sizeof(PooledModularVoice); }
std::uint64_t mono_bank_record_bytes() { return sizeof(MonoVoice<ModularVoice>); }

// Plans first, then reserves, then allocates: the budget can refuse before node resources or
// voices exist. Planning and reservation failures are returned as errors, while a split that the
// plan itself promised is a precondition.
std::expected<std::unique_ptr<ModularInstrument>, PreparationError> ModularInstrument::build(
    const SharedModularGraph& graph, std::uint64_t polyphony, float sample_rate,
    const dsp_core::SynthesisMemoryBudget* budget) {
    // For a polyphonic graph 0 means 16 voices, and larger requests are cut to 64, so 100 gives
    // 64. That cap matches the 64 activity flags used for checkpoints. A mono graph gets one voice
    // whatever was asked.
    const std::uint32_t voices =
        graph->voice_mode.polyphonic()
            ? static_cast<std::uint32_t>(polyphony == 0 ? 16 : std::min<std::uint64_t>(polyphony, 64))
            : 1u;
    auto plan = plan_modular_storage(*graph, voices, false, sample_rate);
    if (!plan) {
        // Without a budget, a failed plan counts as a broken precondition of the validated graph;
        // with one, the caller gets the layout error.
        if (budget == nullptr) {
            pcm_core::precondition_failed("validated modular graph has an addressable storage recipe");
        }
        return std::unexpected(PreparationError::layout(plan.error()));
    }
    // The instrument keeps the mutable share; the node resources consume
    // the rest.
    std::optional<dsp_core::SynthesisReservation> reservation;
    std::optional<dsp_core::SynthesisReservation> resource_share;
    if (budget != nullptr) {
        auto reserved = budget->reserve(plan->total.bytes, plan->total.allocations);
        if (!reserved) {
            return std::unexpected(PreparationError::from(reserved.error()));
        }
        // After the split, the new reservation covers the mutable share and the old one keeps the
        // remainder, which is moved on to the node resources.
        auto own = reserved->split_off(plan->mutable_share.bytes, plan->mutable_share.allocations);
        if (!own) {
            pcm_core::precondition_failed("planned mutable instrument split");
        }
        reservation.emplace(std::move(*own));
        resource_share.emplace(std::move(*reserved));
    }
    NodeResources resources = reserve_node_resources(*plan, plan->resources, std::move(resource_share));
    const PreparedNodeResources prepared = prepare_node_resources(resources, plan->resources);
    // This refers into the plan, which is moved into the instrument below. Later steps must read
    // the instrument's own plan instead.
    const VoiceStoragePlan& voice_plan = plan->voices;
    Bank bank = build_bank(graph, voice_plan, prepared);
    MusicalClock fresh;
    // The transport starts at the planned rate, and set_musical_clock keeps it there by converting
    // clocks of other rates.
    fresh.sample_rate = voice_plan.sample_rate;
    auto instrument = std::unique_ptr<ModularInstrument>(new ModularInstrument(
        graph.clone_strong(), std::move(*plan), std::move(resources), std::move(bank), std::move(reservation)));
    instrument->transport_ = fresh;
    // Has to follow construction, since it reads the instrument's plan and asks its voices for
    // their controls.
    instrument->build_host_rows(instrument->plan_.voices);
    // A Moment20 source renders only through checked frames: its staged
    // storage comes with the instrument (counted in the mutable share).
    if (instrument->plan_.voices.eager_staging) {
        instrument->prepare_staged_storage();
    }
    return instrument;
}

ModularInstrument::Bank ModularInstrument::build_bank(const SharedModularGraph& graph, const VoiceStoragePlan& voice_plan,
                                                     const PreparedNodeResources& prepared) {
    // A mono bank holds its single voice behind a pointer and takes its settings from the graph's
    // voice mode; a pool holds its voices by value, each built with its own index.
    if (!voice_plan.bank.pool) {
        return Bank(std::in_place_type<std::unique_ptr<MonoVoice<ModularVoice>>>,
                    std::make_unique<MonoVoice<ModularVoice>>(ModularVoice(graph, voice_plan, prepared, 0),
                                                              mono_record_of(graph->voice_mode)));
    }
    std::vector<PooledModularVoice> pool;
    // Reserving the exact count keeps the vector from moving voices that are already built while
    // it grows.
    pool.reserve(voice_plan.bank.voices);
    for (std::uint32_t i = 0; i < voice_plan.bank.voices; ++i) {
        pool.emplace_back(graph, voice_plan, prepared, i);
    }
    return Bank(std::in_place_type<VoicePool<PooledModularVoice>>, std::move(pool), true);
}

ModularInstrument::ModularInstrument(SharedModularGraph graph, StoragePlan plan, std::optional<NodeResources> resources, Bank bank,
                                     std::optional<dsp_core::SynthesisReservation> reservation)
    : graph_(std::move(graph)),
      plan_(std::move(plan)),
      resources_(std::move(resources)),
      bank_(std::move(bank)),
      reservation_(std::move(reservation)) {}

std::size_t ModularInstrument::voice_count() const {
    return std::visit(
        [](const auto& bank) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(bank)>, std::unique_ptr<MonoVoice<ModularVoice>>>) {
                return 1;
            } else {
                return bank.size();
            }
        },
        bank_);
}

// An index out of range fails in both bank kinds: a mono bank requires 0, and the pool's at()
// throws.
const ModularVoice& ModularInstrument::voice(std::size_t i) const {
    if (const auto* mono = mono_ptr()) {
        pcm_core::require(i == 0, "voice index");
        return mono->voice();
    }
    return std::get<VoicePool<PooledModularVoice>>(bank_).voices().at(i);
}

// A key is mapped when its table entry is above zero. Keys over 127 are read as 127, which keeps
// the lookup within the 128 MIDI keys.
bool ModularInstrument::mapped(std::uint8_t key) const {
    return graph_->key_table[std::min<std::uint8_t>(key, 127)] > 0.0;
}

bool ModularInstrument::set_performance_controls(const std::array<float, 4>& values) {
    // The sanitised values are kept as well as sent, so that copy_state_from can hand them to a
    // twin.
    controls_ = sanitize_performance_controls(values);
    if (auto* mono = mono_ptr()) {
        mono->voice().set_channel_values(controls_);
    } else {
        std::get<VoicePool<PooledModularVoice>>(bank_).broadcast_controls(controls_);
    }
    return true;
}

// Sorts messages by kind: 0 and 3 start a note, 1 and 5 end one, 2 and 4 change a running note,
// and 6 releases a hold group. Other kinds answer false.
bool ModularInstrument::identified_note_event(const TrackMessage& message) {
    const bool starts = message.kind == 0 || message.kind == 3;
    // Starting an unmapped key is refused, but a start whose velocity converts to zero is let
    // through, as it may stand for a note-off.
    if (starts && velocity_byte(message.note.velocity) != 0 && !mapped(message.note.key)) {
        return false;
    }
    const NoteExpression none{};
    if (auto* mono = mono_ptr()) {
        switch (message.kind) {
            case 0:
                // The plain start shares its call with kind 3 and passes an empty expression in
                // place of the message's values.
                return mono->note_on_identified(message.note, none);
            case 3:
                return mono->note_on_identified(message.note, message.values);
            case 1:
                return mono->note_off(NoteIdentity::identified(message.note_id), 0, 0);
            case 5:
                // Kind 5 carries its hold and hold group along, where kind 1 ends the note with
                // zeros for both.
                return mono->note_off(NoteIdentity::identified(message.note_id), message.hold, message.hold_group);
            case 2:
                return mono->set_note_expression(message.note_id, message.values);
            case 4:
                return mono->set_note_controls(message.note_id, message.values);
            case 6:
                mono->release_hold_group(message.hold_group);
                return true;
            default:
                return false;
        }
    }
    auto& pool = std::get<VoicePool<PooledModularVoice>>(bank_);
    switch (message.kind) {
        case 0:
            // In the pool, a plain start with zero velocity is turned into a note-off for the same
            // note id.
            if (velocity_byte(message.note.velocity) == 0) {
                return pool.note_off_identified(message.note.note_id, 0, 0);
            }
            return pool.start_identified_voice(message.note).first;
        case 3:
            return pool.note_on_identified(message.note, sanitize_note_expression(message.values));
        case 1:
            return pool.note_off_identified(message.note_id, 0, 0);
        case 5:
            return pool.note_off_identified(message.note_id, message.hold, message.hold_group);
        case 2:
            return pool.set_note_expression(message.note_id, message.values);
        case 4:
            return pool.set_note_controls(message.note_id, message.values);
        case 6:
            // The answer is true whether or not a voice belonged to the group.
            pool.release_hold_group(message.hold_group);
            return true;
        default:
            return false;
    }
}

// In a mono bank a note that is held but not current still counts as active, whereas the current
// note counts only while the voice sounds. In a pool the voice must sound too, so an id left on a
// silent voice does not match.
bool ModularInstrument::identified_note_active(std::uint64_t id) const {
    if (const auto* mono = mono_ptr()) {
        const NoteIdentity identity = NoteIdentity::identified(id);
        const HeldNotes& held = mono->held();
        for (std::size_t i = 0; i < held.count(); ++i) {
            if (held[i].identity.matches(identity)) {
                return true;
            }
        }
        return mono->current().matches(identity) && mono->voice().sounding();
    }
    const auto& pool = std::get<VoicePool<PooledModularVoice>>(bank_);
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool.voices()[i].sounding() && pool.note_id(i) == id) {
            return true;
        }
    }
    return false;
}

float ModularInstrument::latency_samples() const {
    constexpr float base[] = {0.0f, 19.0f, 24.5f};
    constexpr float factor[] = {1.0f, 2.0f, 4.0f};
    // Codes 0, 1 and 2 stand for factors 1, 2 and 4; larger codes are treated as 2, which keeps
    // both table lookups in range.
    const std::uint8_t code = std::min<std::uint8_t>(graph_->oversampling, 2);
    // The transport latency counts in 32nds of an oversampled sample, and the division brings it
    // to output samples. With code 1 and a latency of 64, 64 / 32 / 2 gives 1, and the total is 19
    // + 1 = 20 samples.
    const float extra =
        static_cast<float>(static_cast<std::uint32_t>(graph_->transport_latency)) * 0.03125f / factor[code];
    return base[code] + extra;
}

void ModularInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    key = std::min<std::uint8_t>(key, 127);
    // Zero velocity is handled before the key is checked, so a note-off sent in this form still
    // goes through for an unmapped key.
    if (velocity_byte(velocity) == 0) {
        note_off(key);
        return;
    }
    if (!mapped(key)) {
        return;
    }
    if (auto* mono = mono_ptr()) {
        mono->note_on(key, cents, velocity);
    } else {
        std::get<VoicePool<PooledModularVoice>>(bank_).note_on(key, cents, velocity);
    }
}

void ModularInstrument::note_off(std::uint8_t key) {
    key = std::min<std::uint8_t>(key, 127);
    if (auto* mono = mono_ptr()) {
        (void)mono->note_off(NoteIdentity::plain(key), 0, 0);
    } else {
        std::get<VoicePool<PooledModularVoice>>(bank_).note_off(key);
    }
}

void ModularInstrument::set_sustain(bool down) {
    if (auto* mono = mono_ptr()) {
        mono->set_sustain(down);
    } else {
        std::get<VoicePool<PooledModularVoice>>(bank_).set_sustain(down);
    }
}

// Only a sounding mono voice is reused by this measure; a pool answers false even when all its
// voices are sounding.
bool ModularInstrument::note_on_reuses_voice() const {
    const auto* mono = mono_ptr();
    return mono != nullptr && mono->voice().sounding();
}

// Ends notes through the voices' release; all_sound_off fades the voices out instead.
void ModularInstrument::all_notes_off() {
    if (auto* mono = mono_ptr()) {
        mono->clear();
        mono->voice().release();
    } else {
        std::get<VoicePool<PooledModularVoice>>(bank_).release_all();
    }
}

void ModularInstrument::all_sound_off() {
    if (auto* mono = mono_ptr()) {
        mono->clear();
        mono->voice().begin_fade_out();
    } else {
        auto& pool = std::get<VoicePool<PooledModularVoice>>(bank_);
        // The holds are cleared first, and then every voice is told to fade, the silent ones
        // included.
        pool.clear_holds();
        for (auto& voice : pool.voices()) {
            voice.begin_fade_out();
        }
    }
}

// Payloads of other instruments are ignored. An attached update takes precedence over the form
// number, and form 7 is wrapped as an update so that both take the same path. Whether the update
// was accepted is not reported.
void ModularInstrument::handle_event(const InstrumentEvent& event) {
    const auto* modular = std::get_if<ModularEvent>(&event.payload);
    if (modular == nullptr) {
        return;
    }
    if (modular->update) {
        (void)apply_host_update(*modular->update);
    } else if (modular->form == 7) {
        (void)apply_host_update(HostUpdate{SetControls{modular->controls}});
    }
}

void ModularInstrument::distribute_transport() {
    // Voice 0 answers for the whole bank, as all voices come from the same graph. Without clock
    // users the scaling is skipped.
    if (!voice(0).uses_musical_clock()) {
        return;
    }
    // Voices get the clock at the oversampled rate. Rate and frames grow by the same factor, so
    // the time is unchanged: 96000 frames at 48000 Hz and 192000 at 96000 Hz are both 2 seconds.
    const unsigned factor = 1u << std::min<std::uint8_t>(graph_->oversampling, 2);
    MusicalClock scaled = transport_;
    scaled.sample_rate = transport_.sample_rate * factor;
    const unsigned __int128 frames = transport_.frames * factor;
    // An unsigned product that overflowed has wrapped, so dividing it by the factor no longer
    // gives back the original count.
    if (frames / factor != transport_.frames) {
        // Past 128 bits the count is folded into the beats.
        scaled.frames = 0;
        // Uses the unscaled frames with the unscaled rate: 480000 frames at 48000 Hz are 10
        // seconds, which at tempo 120 adds 20 beats.
        scaled.beats += static_cast<double>(transport_.frames) * transport_.tempo / (60.0 * transport_.sample_rate);
    } else {
        scaled.frames = frames;
    }
    if (auto* mono = mono_ptr()) {
        mono->voice().set_clock(scaled);
    } else {
        for (auto& v : std::get<VoicePool<PooledModularVoice>>(bank_).voices()) {
            v.set_clock(scaled);
        }
    }
}

void ModularInstrument::render(std::span<float> left, std::span<float> right) {
    // Only a graph with a Moment20 source needs checked, checkpointed
    // frames; staged storage admitted for another graph leaves its render on
    // the plain loop (the staged block renderer stays available to callers
    // that drive it themselves).
    if (staged_ && plan_.voices.eager_staging) {
        (void)render_staged(left, right);
        return;
    }
    render_plain(left, right);
}

// The clock goes out before the voices render and advances after them, so each voice sees the
// position at the start of the block. Nothing is written here directly: if no voice sounds, the
// buffers keep what the caller left in them.
void ModularInstrument::render_plain(std::span<float> left, std::span<float> right) {
    const std::size_t frames = std::min(left.size(), right.size());
    distribute_transport();
    if (auto* mono = mono_ptr()) {
        if (mono->voice().sounding()) {
            mono->voice().render(left, right);
        }
    } else {
        for (auto& voice : std::get<VoicePool<PooledModularVoice>>(bank_).voices()) {
            if (voice.sounding()) {
                voice.render(left.first(frames), right.first(frames));
            }
        }
    }
    // The transport moves on even when every voice is silent, so that a later note meets the right
    // position.
    advance_transport(frames);
}

void ModularInstrument::advance_transport(std::uint64_t frames) {
    if (transport_.running != 0) {
        const unsigned __int128 sum = transport_.frames + frames;
        // A sum below its starting count has wrapped. The old frames are then folded into the
        // beats at the current tempo, and the count starts again with this block alone. A stopped
        // transport does not move.
        if (sum < transport_.frames) {
            transport_.beats += static_cast<double>(transport_.frames) * transport_.tempo /
                                (60.0 * transport_.sample_rate);
            transport_.frames = frames;
        } else {
            transport_.frames = sum;
        }
    }
}

// Whatever clock comes in, the stored one runs at the planned rate, which the frame counting in
// advance_transport depends on.
void ModularInstrument::set_musical_clock(const MusicalClock& clock) {
    MusicalClock taken = clock;
    const double rate = plan_.voices.sample_rate;
    const bool rate_valid = std::isfinite(clock.sample_rate) && clock.sample_rate > 0.0;
    const bool tempo_valid = std::isfinite(clock.tempo) && clock.tempo > 0.0;
    if (!rate_valid || !tempo_valid) {
        // Folding would leave the beats NaN, infinite or reversed: the
        // frames are dropped, the beats kept.
        taken.frames = 0;
        // A usable tempo survives a bad rate; only an unusable one is replaced by 120.
        taken.tempo = tempo_valid ? clock.tempo : 120.0;
        taken.sample_rate = rate;
        if (!std::isfinite(taken.beats)) {
            taken.beats = 0.0;
        }
    } else if (clock.sample_rate != rate) {
        // Frames counted at another rate cannot be added to ours, so they become beats and the
        // count restarts. With 88200 frames at 44100 Hz and tempo 120, 2 seconds add 4 beats.
        taken.beats += static_cast<double>(clock.frames) * clock.tempo / (clock.sample_rate * 60.0);
        taken.frames = 0;
        taken.sample_rate = rate;
    }
    transport_ = taken;
}

bool ModularInstrument::is_idle() const { return active_voice_count() == 0; }

// Counts the voices that sound, so one still ringing out after its note-off keeps is_idle false.
std::uint64_t ModularInstrument::active_voice_count() const {
    if (const auto* mono = mono_ptr()) {
        return mono->voice().sounding() ? 1 : 0;
    }
    const auto& voices = std::get<VoicePool<PooledModularVoice>>(bank_).voices();
    return static_cast<std::uint64_t>(
        std::count_if(voices.begin(), voices.end(), [](const PooledModularVoice& v) { return v.sounding(); }));
}

// A mono bank compares the current note only; other keys still held do not count here, unlike in
// identified_note_active.
bool ModularInstrument::key_is_active(std::uint8_t key) const {
    key = std::min<std::uint8_t>(key, 127);
    if (const auto* mono = mono_ptr()) {
        return mono->current().matches(NoteIdentity::plain(key)) && mono->voice().sounding();
    }
    return std::get<VoicePool<PooledModularVoice>>(bank_).key_is_active(key);
}

// Puts the transport back to a fresh clock at the planned rate and clears notes and voices. The
// parameter rows, macro values, envelope, tuning and glide kept by the instrument are not touched.
void ModularInstrument::reset() {
    MusicalClock fresh;
    fresh.sample_rate = plan_.voices.sample_rate;
    transport_ = fresh;
    if (auto* mono = mono_ptr()) {
        mono->clear();
        mono->voice().reset();
    } else {
        auto& pool = std::get<VoicePool<PooledModularVoice>>(bank_);
        pool.clear();
        for (auto& voice : pool.voices()) {
            voice.reset();
        }
    }
}

}  // namespace synth_core::modular

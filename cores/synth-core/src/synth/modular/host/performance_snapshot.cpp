// The common parameter table and the host performance snapshot: reading,
// setting and validating the twenty common parameters, and the snapshot
// side of host updates.
#include <algorithm>
#include <bit>
#include <cmath>

#include "synth_core/envelope.hpp"
#include "synth_core/host_update.hpp"
#include "synth_core/instrument.hpp"

namespace synth_core::modular {
namespace {

constexpr CommonParameterChoice play_mode_choices[] = {{"Polyphonic", 0.0}, {"Monophonic", 1.0}};
constexpr CommonParameterChoice priority_choices[] = {{"Last played", 0.0}, {"Highest key", 1.0}, {"Lowest key", 2.0}};
constexpr CommonParameterChoice switch_choices[] = {{"Off", 0.0}, {"On", 1.0}};
constexpr CommonParameterChoice legato_velocity_choices[] = {{"Keep first note", 0.0}, {"Follow each note", 1.0}};
constexpr CommonParameterChoice glide_application_choices[] = {{"Every note", 0.0}, {"Overlapping notes only", 1.0}};
constexpr CommonParameterChoice glide_law_choices[] = {
    {"Off", 0.0}, {"Linear rate", 1.0}, {"Exponential time constant", 2.0}};

constexpr auto common_linear = ParameterScale::Linear;
constexpr auto common_logarithmic = ParameterScale::Logarithmic;
constexpr auto common_stepped = ParameterScale::Stepped;

// Rows are looked up as common_table[id], so each row must sit at the index equal to its id.
// Defaults and bounds written as static_cast<double>(0.7f) or (0.01f) are the widened binary32
// numbers, which match what get returns for a float field; a plain 0.01 would lie slightly above
// 0.01f and shut that float out.
constexpr CommonParameter common_table[common_parameter_count] = {
    {0, "Attack", "ms", {}, 0.5, 20000.0, 5.0, common_logarithmic, false, false},
    {1, "Decay", "ms", {}, 1.0, 20000.0, 150.0, common_logarithmic, false, false},
    {2, "Sustain", "linear", {}, 0.0, 1.0, static_cast<double>(0.7f), common_linear, false, false},
    {3, "Release", "ms", {}, 2.0, 30000.0, 250.0, common_logarithmic, false, false},
    {4, "Voice gain", "linear", {}, 0.0, 4.0, 0.5, common_linear, false, false},
    {5, "Velocity amount", "linear", {}, 0.0, 1.0, 1.0, common_linear, false, false},
    {6, "Play mode", "", play_mode_choices, 0.0, 1.0, 0.0, common_stepped, false, true},
    {7, "Note priority", "", priority_choices, 0.0, 2.0, 0.0, common_stepped, false, false},
    {8, "Legato", "", switch_choices, 0.0, 1.0, 1.0, common_stepped, false, false},
    {9, "Legato velocity", "", legato_velocity_choices, 0.0, 1.0, 0.0, common_stepped, false, false},
    {10, "Glide application", "", glide_application_choices, 0.0, 1.0, 1.0, common_stepped, false, false},
    {11, "Glide law", "", glide_law_choices, 0.0, 2.0, 0.0, common_stepped, false, false},
    {12, "Linear glide rise", "st/s", {}, 0.0, 1000000000.0, 24.0, common_linear, false, false},
    {13, "Linear glide fall", "st/s", {}, 0.0, 1000000000.0, 36.0, common_linear, false, false},
    {14, "Exponential glide rise", "ms", {}, static_cast<double>(0.01f), 60000.0, 80.0, common_logarithmic, false, false},
    {15, "Exponential glide fall", "ms", {}, static_cast<double>(0.01f), 60000.0, 120.0, common_logarithmic, false, false},
    {16, "Master transpose", "st", {}, -96.0, 96.0, 0.0, common_linear, false, false},
    {17, "Master fine tune", "cent", {}, -1200.0, 1200.0, 0.0, common_linear, false, false},
    {18, "Override reference", "", switch_choices, 0.0, 1.0, 0.0, common_stepped, false, false},
    {19, "Reference frequency", "Hz", {}, 0.000001, 1000000.0, 440.0, common_logarithmic, true, false},
};

// Matches the table defaults: law 0 for id 11, flags[0] to flags[2] for ids 8 to 10 (1, 0, 1) and
// flags[3] for id 7 (0). A change to one of those defaults has to be made in both places.
constexpr MonoSettings default_mono{0, 0.0f, 0.0f, {1, 0, 1, 0}};

// Repeats by id what the table says with common_stepped, so a new stepped row has to be added here
// too or fractions would be accepted for it.
bool snapshot_stepped(std::uint8_t id) { return (id >= 6 && id <= 11) || id == 18; }

bool within_row(const CommonParameter& row, double value) {
    return std::isfinite(value) && value >= row.minimum && value <= row.maximum;
}

// The range rule of a common parameter's value (finite, within the row,
// integral when common_stepped, and still within it as binary32 but for id 19).
bool value_acceptable(std::uint8_t id, double value) {
    // No bounds check on id here: set tests it first, and the loop in is_valid stays below the
    // count.
    const CommonParameter& row = common_table[id];
    if (!within_row(row, value)) {
        return false;
    }
    // Lets 2.0 pass and refuses 1.5, which is why later casts of these values to an integer lose
    // nothing.
    if (snapshot_stepped(id) && value != std::trunc(value)) {
        return false;
    }
    // Most ids are stored as float, so the rounded value must fit as well. The reference frequency
    // stays a double, and its minimum 0.000001 rounds to a binary32 number just below itself, so
    // this test would refuse the minimum.
    return id == 19 || within_row(row, static_cast<double>(static_cast<float>(value)));
}

// Both ends are included, and NaN or an infinity in either value fails the pair.
bool glide_pair_within(float rise, float fall, float low, float high) {
    const auto ok = [&](float v) { return std::isfinite(v) && v >= low && v <= high; };
    return ok(rise) && ok(fall);
}

// An infinity takes the fallback, not the nearest bound. For attack, 0.1 becomes 0.5 and 90000
// becomes 20000, while NaN and infinity both become 5.
float envelope_value(float value, float fallback, float low, float high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

}  // namespace

// Repairs instead of refusing. The limits and fallbacks repeat table rows 0 to 5 and must stay
// inside them, since update still runs is_valid on the result.
HostEnvelope sanitize_host_envelope(const HostEnvelope& values) {
    HostEnvelope out;
    out.attack = envelope_value(values.attack, 5.0f, 0.5f, 20000.0f);
    out.decay = envelope_value(values.decay, 150.0f, 1.0f, 20000.0f);
    out.sustain = envelope_value(values.sustain, 0.7f, 0.0f, 1.0f);
    out.release = envelope_value(values.release, 250.0f, 2.0f, 30000.0f);
    out.velocity_amount = envelope_value(values.velocity_amount, 1.0f, 0.0f, 1.0f);
    out.voice_gain = envelope_value(values.voice_gain, 0.5f, 0.0f, 4.0f);
    return out;
}

std::span<const CommonParameter> common_parameters() { return common_table; }

// A snapshot takes two numbers, 0 without a reference override and 1 with one, so the other
// payloads are shifted up by one: the alternative at index 7 reports 8.
std::uint32_t HostUpdate::kind() const {
    if (const auto* snapshot = std::get_if<PerformanceSnapshot>(&payload)) {
        return snapshot->reference_override ? 1 : 0;
    }
    return static_cast<std::uint32_t>(payload.index()) + 1;
}

// Finds the mono settings that the parameters 7 to 15 refer to, even while the instrument plays
// polyphonically: the live mode if it is mono, then the stored record, then the defaults.
MonoSettings PerformanceSnapshot::mono_in_force() const {
    if (!voice_mode.polyphonic()) {
        return voice_mode;
    }
    // Both bits are needed; a stored-mono bit without the present bit falls through to the
    // defaults.
    const std::uint8_t stored = snapshot_present | snapshot_stored_mono;
    if ((presence & stored) == stored && !stored_mono.polyphonic()) {
        return stored_mono;
    }
    return default_mono;
}

double PerformanceSnapshot::get(std::uint8_t id) const {
    // Worked out once for ids 7 to 15, so in polyphonic mode these ids show the settings a switch
    // to mono would use.
    const MonoSettings mono = mono_in_force();
    switch (id) {
        case 0:
            return envelope.attack;
        case 1:
            return envelope.decay;
        case 2:
            return envelope.sustain;
        case 3:
            return envelope.release;
        case 4:
            return envelope.voice_gain;
        case 5:
            return envelope.velocity_amount;
        case 6:
            return voice_mode.polyphonic() ? 0.0 : 1.0;
        case 7:
            // The byte is read as signed, so one with its top bit set comes out negative and fails
            // the row minimum of 0 in is_valid.
            return static_cast<std::int8_t>(mono.flags[3]);
        case 8:
        case 9:
        case 10:
            // Ids 8, 9 and 10 map to flags[0], flags[1] and flags[2]; the priority of id 7 sits
            // after them in flags[3].
            return static_cast<std::int8_t>(mono.flags[id - 8]);
        case 11:
            return static_cast<double>(mono.law);
        case 12:
        case 13: {
            // Rise and fall of the record mean rates only under law 1. Under another law the pair
            // kept aside answers, or 24 and 36 when its presence bit is clear, as in the table.
            if (mono.law == 1) {
                return id == 12 ? mono.rise : mono.fall;
            }
            const std::array<float, 2> times =
                (presence & snapshot_linear_times) != 0 ? linear_times : std::array<float, 2>{24.0f, 36.0f};
            return times[id - 12];
        }
        case 14:
        case 15: {
            // The same scheme for law 2, where rise and fall are times in milliseconds and the
            // defaults are 80 and 120.
            if (mono.law == 2) {
                return id == 14 ? mono.rise : mono.fall;
            }
            const std::array<float, 2> times = (presence & snapshot_exponential_times) != 0
                                                   ? exponential_times
                                                   : std::array<float, 2>{80.0f, 120.0f};
            return times[id - 14];
        }
        case 16:
            return transpose;
        case 17:
            return fine_tune;
        case 18:
            return reference_override ? 1.0 : 0.0;
        case 19:
            // The override wins over the patch reference, and the graph's own reference answers
            // only when neither is there.
            if (reference_override) {
                return *reference_override;
            }
            return (presence & snapshot_patch_reference) != 0 ? patch_reference : graph_reference;
        default:
            // NaN fails within_row, so an unknown id cannot pass as a value in range.
            return std::nan("");
    }
}

bool PerformanceSnapshot::is_valid() const {
    // Checked on its own because get(19) hides it behind an override or a patch reference, and it
    // would come into force once those are gone.
    if (!(std::isfinite(graph_reference) && graph_reference >= 0.000001 && graph_reference <= 1000000.0)) {
        return false;
    }
    // get shows either the live or the kept value, not both: under law 1 the kept linear_times are
    // out of its sight. The kept values are therefore gathered here and validated together,
    // whatever is in force.
    GlideSettings glide;
    const bool has_mono = (presence & snapshot_stored_mono) != 0;
    // Law 3 stands for the absence of a mono record; it is also the law that set writes to go
    // polyphonic.
    glide.law = has_mono ? stored_mono.law : 3;
    glide.rise = stored_mono.rise;
    glide.fall = stored_mono.fall;
    glide.has_rates = (presence & snapshot_linear_times) != 0;
    glide.rise_rate = linear_times[0];
    glide.fall_rate = linear_times[1];
    glide.has_times = (presence & snapshot_exponential_times) != 0;
    glide.rise_ms = exponential_times[0];
    glide.fall_ms = exponential_times[1];
    glide.has_reference = (presence & snapshot_patch_reference) != 0;
    glide.reference_hz = patch_reference;
    if (!glide.validate()) {
        return false;
    }
    // Going through get checks the values a reader would see, defaults included.
    for (std::uint8_t id = 0; id < common_parameter_count; ++id) {
        if (!value_acceptable(id, get(id))) {
            return false;
        }
    }
    return true;
}

// Replaces the voice mode and keeps aside what the replacement would lose. On failure it returns
// false and changes nothing.
bool PerformanceSnapshot::set_voice_mode(const MonoSettings& record) {
    // The meaning of rise and fall depends on the law, so the range does too: milliseconds from
    // 0.01 for law 2, rates from 0 for the rest, and no check for law 0. is_valid would not catch
    // a bad pair in a polyphonic record, because get then reads the stored mono settings.
    if (record.law == 2) {
        if (!glide_pair_within(record.rise, record.fall, 0.01f, 60000.0f)) {
            return false;
        }
    } else if (record.law != 0 && !glide_pair_within(record.rise, record.fall, 0.0f, 1000000000.0f)) {
        return false;
    }
    PerformanceSnapshot next = *this;
    const MonoSettings old = mono_in_force();
    if (record.polyphonic()) {
        // Leaving mono stores the live settings so that a later return finds them. If the mode is
        // already polyphonic, the stored record must stay, or the polyphonic one would overwrite
        // it.
        if (!voice_mode.polyphonic()) {
            next.stored_mono = voice_mode;
            next.presence |= snapshot_present | snapshot_stored_mono;
        }
    } else if (old.law != record.law) {
        // A record under a new law overwrites rise and fall, so the pair of the old law is saved
        // first. With law 1, rise 10 and fall 20, a record of law 2 leaves linear_times at {10,
        // 20}, and ids 12 and 13 still read 10 and 20.
        if (old.law == 1) {
            next.linear_times = {old.rise, old.fall};
            next.presence |= snapshot_present | snapshot_linear_times;
        } else if (old.law == 2) {
            next.exponential_times = {old.rise, old.fall};
            next.presence |= snapshot_present | snapshot_exponential_times;
        }
    }
    next.voice_mode = record;
    if (!next.is_valid()) {
        return false;
    }
    *this = next;
    return true;
}

bool PerformanceSnapshot::set(std::uint8_t id, double value) {
    // The id test has to come first, because value_acceptable indexes the table with it.
    if (id >= common_parameter_count || !value_acceptable(id, value)) {
        return false;
    }
    const MonoSettings mono = mono_in_force();
    // For these ids the value read may be a default that is not stored. In polyphonic mode with no
    // stored record, set(8, 1.0) equals what get returns, yet it must still write the record and
    // its presence bit.
    const bool shortcut_barred = (id >= 7 && id <= 11 && voice_mode.polyphonic()) ||
                                 ((id == 12 || id == 13) && mono.law != 1) ||
                                 ((id == 14 || id == 15) && mono.law != 2);
    // Comparing bits keeps 0.0 and -0.0 apart, so a change of sign is still written.
    if (!shortcut_barred && std::bit_cast<std::uint64_t>(get(id)) == std::bit_cast<std::uint64_t>(value)) {
        // An unchanged value still reports failure if the snapshot as a whole is not valid.
        return is_valid();
    }
    PerformanceSnapshot next = *this;
    const float narrow = static_cast<float>(value);
    // Writes the mono settings in force back where they live.
    const auto write_mono = [&next](const MonoSettings& settings) {
        // mono was read from the live mode or from the stored record, and a change has to go back
        // to the same place. The stored copy also needs its presence bits, or mono_in_force would
        // pass over it.
        if (!next.voice_mode.polyphonic()) {
            next.voice_mode = settings;
        } else {
            next.stored_mono = settings;
            next.presence |= snapshot_present | snapshot_stored_mono;
        }
    };
    switch (id) {
        case 0:
            next.envelope.attack = narrow;
            break;
        case 1:
            next.envelope.decay = narrow;
            break;
        case 2:
            next.envelope.sustain = narrow;
            break;
        case 3:
            next.envelope.release = narrow;
            break;
        case 4:
            next.envelope.voice_gain = narrow;
            break;
        case 5:
            next.envelope.velocity_amount = narrow;
            break;
        case 6: {
            MonoSettings record = mono;
            // Law 3 makes the record polyphonic. For 1.0 the record in force is used as it stands,
            // which brings back the stored mono settings or the defaults.
            if (value == 0.0) {
                record.law = 3;
            }
            // Goes through set_voice_mode on the copy so that the settings being left are kept by
            // the same rules.
            if (!next.set_voice_mode(record)) {
                return false;
            }
            break;
        }
        case 7: {
            MonoSettings settings = mono;
            // value_acceptable has already limited the value to 0, 1 or 2, so the last branch
            // stands for 2.
            settings.flags[3] = value == 0.0 ? 0 : (value == 1.0 ? 1 : 2);
            write_mono(settings);
            break;
        }
        case 8:
        case 9:
        case 10: {
            MonoSettings settings = mono;
            settings.flags[id - 8] = value != 0.0 ? 1 : 0;
            write_mono(settings);
            break;
        }
        case 11: {
            const auto law = static_cast<std::uint32_t>(value);
            MonoSettings settings = mono;
            // Rise and fall serve both laws, so a change of law swaps pairs. From law 1 with {24,
            // 36} to law 2 with nothing kept, linear_times takes {24, 36} and the record takes
            // {80, 120}.
            if (mono.law != law) {
                if (mono.law == 1) {
                    next.linear_times = {mono.rise, mono.fall};
                    next.presence |= snapshot_present | snapshot_linear_times;
                } else if (mono.law == 2) {
                    next.exponential_times = {mono.rise, mono.fall};
                    next.presence |= snapshot_present | snapshot_exponential_times;
                }
                settings.law = law;
                if (law == 1) {
                    // next must still hold the old law here. After write_mono, get(12) would
                    // return the record's own rise, not the kept rate.
                    settings.rise = static_cast<float>(next.get(12));
                    settings.fall = static_cast<float>(next.get(13));
                } else if (law == 2) {
                    settings.rise = static_cast<float>(next.get(14));
                    settings.fall = static_cast<float>(next.get(15));
                }
            }
            // Law 0 leaves the old rise and fall in the record, where they go unused.
            write_mono(settings);
            break;
        }
        case 12:
        case 13:
        case 14:
        case 15: {
            const std::uint32_t law = id <= 13 ? 1 : 2;
            const bool rise = id == 12 || id == 14;
            // Under the matching law the live record holds the pair. Otherwise the value is only
            // kept aside, to be picked up when id 11 selects that law.
            if (mono.law == law) {
                MonoSettings settings = mono;
                (rise ? settings.rise : settings.fall) = narrow;
                write_mono(settings);
            } else if (law == 1) {
                // One presence bit covers the pair, so the other half must be filled in too. With
                // nothing kept, setting id 13 to 50 under law 0 stores {24, 50}.
                next.linear_times = {static_cast<float>(get(12)), static_cast<float>(get(13))};
                next.linear_times[rise ? 0 : 1] = narrow;
                next.presence |= snapshot_present | snapshot_linear_times;
            } else {
                next.exponential_times = {static_cast<float>(get(14)), static_cast<float>(get(15))};
                next.exponential_times[rise ? 0 : 1] = narrow;
                next.presence |= snapshot_present | snapshot_exponential_times;
            }
            break;
        }
        case 16:
            next.transpose = narrow;
            break;
        case 17:
            next.fine_tune = narrow;
            break;
        case 18:
            if (value == 0.0) {
                // The override's value moves into the patch reference, so id 19 reads the same
                // before and after the switch.
                if (next.reference_override) {
                    next.patch_reference = *next.reference_override;
                    next.presence |= snapshot_present | snapshot_patch_reference;
                }
                next.reference_override.reset();
            } else {
                // Starts the override at the reference in force, so switching it on does not shift
                // the tuning.
                next.reference_override = get(19);
            }
            break;
        case 19:
            // Written where get(19) will read it: into the override while there is one, otherwise
            // into the patch reference.
            if (next.reference_override) {
                next.reference_override = value;
            } else {
                next.patch_reference = value;
                next.presence |= snapshot_present | snapshot_patch_reference;
            }
            break;
        default:
            return false;
    }
    if (!next.is_valid()) {
        return false;
    }
    *this = next;
    return true;
}

bool PerformanceSnapshot::update(const HostUpdate& update) {
    PerformanceSnapshot next = *this;
    // The cases are positions in the payload variant, and std::get throws if the type at that
    // position differs, so reordering the alternatives means renumbering here.
    switch (update.payload.index()) {
        case 0: {
            const auto& incoming = std::get<PerformanceSnapshot>(update.payload);
            // A whole snapshot is taken only if it fits this instrument: the same graph reference
            // and the same play mode, polyphonic or mono.
            if (!incoming.is_valid() || incoming.graph_reference != graph_reference ||
                incoming.voice_mode.polyphonic() != voice_mode.polyphonic()) {
                return false;
            }
            next = incoming;
            break;
        }
        case 5:
            next.envelope = sanitize_host_envelope(std::get<SetEnvelope>(update.payload).values);
            break;
        case 7: {
            const auto& tuning = std::get<SetTuning>(update.payload);
            // A value that is not finite leaves the old one in place; a finite one is clamped and
            // not refused.
            if (std::isfinite(tuning.transpose)) {
                next.transpose = std::clamp(tuning.transpose, -96.0f, 96.0f);
            }
            if (std::isfinite(tuning.fine_tune)) {
                next.fine_tune = std::clamp(tuning.fine_tune, -1200.0f, 1200.0f);
            }
            // An override that is not finite keeps the current one, while an absent override turns
            // it off and hands its value to the patch reference, as id 18 does in set.
            if (tuning.reference_override) {
                if (std::isfinite(*tuning.reference_override)) {
                    next.reference_override = std::clamp(*tuning.reference_override, 0.000001, 1000000.0);
                }
            } else if (next.reference_override) {
                next.patch_reference = *next.reference_override;
                next.presence |= snapshot_present | snapshot_patch_reference;
                next.reference_override.reset();
            }
            break;
        }
        case 8:
            // Refused while polyphonic; the stored mono settings are reached through the common
            // parameters instead.
            if (voice_mode.polyphonic()) {
                return false;
            }
            return set_voice_mode(std::get<SetVoiceMode>(update.payload).mode);
        case 9: {
            const auto& common = std::get<SetCommonParameter>(update.payload);
            // Play mode, id 6, is refused on this path although set itself accepts it.
            return common.id != 6 && set(common.id, common.value);
        }
        default:
            return false;
    }
    if (!next.is_valid()) {
        return false;
    }
    *this = next;
    return true;
}

bool host_tuning_valid(const std::optional<double>& reference_override, float transpose, float fine_tune,
                       const std::optional<StoredGlideSettings>& stored, double graph_reference) {
    // Tests a tuning by building a snapshot around it, so it obeys the same rules as a live one.
    // Fields not given here keep their constructed values.
    PerformanceSnapshot snapshot;
    snapshot.reference_override = reference_override;
    snapshot.transpose = transpose;
    snapshot.fine_tune = fine_tune;
    snapshot.take_stored_glide(stored);
    snapshot.graph_reference = graph_reference;
    return snapshot.is_valid();
}

// Reports the kept value and the mono record's value for one id separately, without choosing
// between them as get does.
HostMappingValues host_mapping_snapshot(std::uint8_t id, const std::optional<StoredGlideSettings>& glide) {
    HostMappingValues values;
    if (!glide) {
        return values;
    }
    const bool linear = id == 12 || id == 13;
    const bool exponential = id == 14 || id == 15;
    const bool rise = id == 12 || id == 14;
    if (linear && glide->linear_times) {
        values.stored = (*glide->linear_times)[rise ? 0 : 1];
    } else if (exponential && glide->exponential_times) {
        values.stored = (*glide->exponential_times)[rise ? 0 : 1];
    } else if (id == 19 && glide->patch_reference) {
        values.stored = *glide->patch_reference;
    }
    if (const auto& mono = glide->mono) {
        if (id == 7) {
            values.mono = mono->flags[3];
        } else if (id >= 8 && id <= 10) {
            values.mono = mono->flags[id - 8];
        } else if (id == 11) {
            values.mono = static_cast<double>(mono->law);
        } else if ((linear && mono->law == 1) || (exponential && mono->law == 2)) {
            values.mono = rise ? mono->rise : mono->fall;
        }
    }
    return values;
}

namespace {

bool same_stored_mono(const std::optional<MonoSettings>& a, const std::optional<MonoSettings>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    if (a->law != b->law || a->flags != b->flags) {
        return false;
    }
    // Rise and fall matter only under laws 1 and 2, so leftovers in a record of another law do not
    // count as a change.
    return (a->law != 1 && a->law != 2) || (a->rise == b->rise && a->fall == b->fall);
}

template <class T>
const T& merged_field(const T& base, const T& incoming, const T& live) {
    // Equal base and incoming means the sender did not touch the field, so the live value stays.
    // With base 440 and live 442, an incoming 440 yields 442 and an incoming 445 yields 445. The
    // result refers to one of the arguments and must be copied while they live.
    return base == incoming ? live : incoming;
}

}  // namespace

StoredGlideSettings merge_host_snapshots(const StoredGlideSettings& base, const StoredGlideSettings& incoming,
                                         const StoredGlideSettings& live) {
    StoredGlideSettings merged;
    merged.patch_reference = merged_field(base.patch_reference, incoming.patch_reference, live.patch_reference);
    // Uses its own comparison, since plain equality could take an unused rise or fall for an edit.
    merged.mono = same_stored_mono(base.mono, incoming.mono) ? live.mono : incoming.mono;
    merged.linear_times = merged_field(base.linear_times, incoming.linear_times, live.linear_times);
    merged.exponential_times = merged_field(base.exponential_times, incoming.exponential_times, live.exponential_times);
    return merged;
}

// The counterpart of take_stored_glide: a field is filled only if its presence bit is set, so a
// default is not passed off as a stored value.
StoredGlideSettings PerformanceSnapshot::stored_glide() const {
    StoredGlideSettings stored;
    if ((presence & snapshot_patch_reference) != 0) {
        stored.patch_reference = patch_reference;
    }
    if ((presence & snapshot_stored_mono) != 0) {
        stored.mono = stored_mono;
    }
    if ((presence & snapshot_linear_times) != 0) {
        stored.linear_times = linear_times;
    }
    if ((presence & snapshot_exponential_times) != 0) {
        stored.exponential_times = exponential_times;
    }
    return stored;
}

void PerformanceSnapshot::take_stored_glide(const std::optional<StoredGlideSettings>& stored) {
    // Assigned and not or-ed, which drops the bits of the earlier contents. The values are reset
    // as well, so nothing old remains behind a cleared bit.
    presence = snapshot_present;
    stored_mono = default_mono;
    linear_times = {24.0f, 36.0f};
    exponential_times = {80.0f, 120.0f};
    patch_reference = 440.0;
    if (!stored) {
        return;
    }
    if (stored->patch_reference) {
        patch_reference = *stored->patch_reference;
        presence |= snapshot_patch_reference;
    }
    if (stored->mono) {
        stored_mono = *stored->mono;
        presence |= snapshot_stored_mono;
    }
    if (stored->linear_times) {
        linear_times = *stored->linear_times;
        presence |= snapshot_linear_times;
    }
    if (stored->exponential_times) {
        exponential_times = *stored->exponential_times;
        presence |= snapshot_exponential_times;
    }
}

}  // namespace synth_core::modular

namespace synth_core {

ModularEvent ModularEvent::of(const modular::HostUpdate& update) {
    ModularEvent event;
    event.form = static_cast<std::uint8_t>(update.kind());
    if (const auto* controls = std::get_if<modular::SetControls>(&update.payload)) {
        // Controls are also copied to the event's own field, besides travelling inside the update.
        event.controls = controls->values;
    }
    event.update = update;
    return event;
}

}  // namespace synth_core

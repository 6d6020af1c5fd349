// The descriptor lists of every node kind, as constant arrays built at
// compile time, and the two lookups over them. Every number is a binary32
// literal: the shortest decimal that rounds to the stored value.
//
// Counted kinds are a head followed by one block per instance. Unison,
// Additive, SampleHoldBank, TriggerDelay and SpectralMorph keep the list of
// their largest count, and a smaller count is its prefix; the heads of
// SequentialSwitch, ControlSequencer and FunctionGenerator depend on the
// count, so each count has a list of its own, all of them in one array.
#include <algorithm>
#include <array>

#include "synth_core/modular_parameters.hpp"

namespace synth_core::modular {
namespace {
// Scoped so that the short table names stay out of the files a unity build
// puts beside this one.
namespace catalogue_tables {

using D = ParameterDescriptor;
using U = ParameterUnit;
constexpr ParameterScale lin = ParameterScale::Linear;
// In this namespace the name log means this constant and hides the math function of the same name.
// Each row given this scale has a minimum above zero, which a logarithm needs; times that must
// reach 0 use lin instead, as the Contour list's attack does.
constexpr ParameterScale log = ParameterScale::Logarithmic;
// Stepped rows pair this scale with U::Discrete and a smoothing time of 0, because a mode number
// or a count has no useful value halfway between two steps.
constexpr ParameterScale step = ParameterScale::Stepped;

// Takes the columns in the order the tables read best, identity first and numbers after, and puts
// them into the field order of the descriptor. The instance comes last and defaults to 0, so rows
// of fixed lists and of heads leave it out and only block rows pass it.
constexpr D row(std::string_view label, std::uint8_t id, U unit, ParameterScale scale, float minimum, float maximum,
                float default_value, float smoothing_ms, std::uint8_t instance = 0) {
    // The initializer is positional, so it has to follow the member order of ParameterDescriptor.
    // Several neighbours are floats, and swapping two of them would still compile.
    return D{label, minimum, maximum, default_value, smoothing_ms, id, instance, unit, scale};
}

// Concatenates arrays in argument order, with the result length worked out from the argument
// types. The order is part of the result: a row's position in the joined array is the column that
// parameter_index reports. At least one part is needed, since a + fold over an empty pack does not
// compile.
template <std::size_t... N>
constexpr auto join(const std::array<D, N>&... parts) {
    std::array<D, (N + ...)> out{};
    // Write position, moved on by each part's length after that part is copied. The comma fold
    // runs left to right, so joining 4 rows and 3 rows copies to 0 and then to 4, and ends at 7.
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
    return out;
}

// `count` blocks of `block(i)`, instance 0 first.
template <std::size_t B, std::size_t Count, class Block>
constexpr std::array<D, B * Count> repeat_blocks(Block block) {
    // One flat array with no gaps between blocks, so row r of instance i sits at i * B + r. The
    // lookup for indexed ids relies on this layout.
    std::array<D, B * Count> out{};
    for (std::size_t i = 0; i < Count; ++i) {
        // The instance number is stored in 8 bits, so Count may not pass 256; the largest used
        // here is 64.
        const std::array<D, B> one = block(static_cast<std::uint8_t>(i));
        std::copy(one.begin(), one.end(), out.begin() + i * B);
    }
    return out;
}

// Where the list of count n starts in an array of every count's list.
constexpr std::size_t per_count_offset(std::size_t head, std::size_t block, std::size_t n) {
    // Adds up the lists of counts 1 to n - 1: that is n - 1 heads, and 1 + 2 + ... + (n - 1)
    // blocks. With a head of 8 and a block of 1, count 3 starts at 2 * 8 + 1 * 2 * 3 / 2 = 19,
    // right after lists of 9 and 10 rows. The division is exact because one of two neighbouring
    // numbers is even. n must be at least 1, as n - 1 is unsigned.
    return (n - 1) * head + block * (n - 1) * n / 2;
}

// Writes the lists of counts 1 to MaxCount one after another, each a head made for that count
// followed by its own blocks. Unlike repeat_blocks, the blocks are stored again for each count, so
// that every list is one contiguous span behind the right head.
template <std::size_t F, std::size_t B, std::size_t MaxCount, class Head, class Block>
constexpr auto per_count_lists(Head head, Block block) {
    // The start of the list after the last one is also the total length. For a head of 8, a block
    // of 1 and 16 counts it is 16 * 8 + 16 * 17 / 2 = 264 rows.
    std::array<D, per_count_offset(F, B, MaxCount + 1)> out{};
    std::size_t at = 0;
    // The order has to be ascending from 1, because per_count_offset finds a list by adding up the
    // lengths of all smaller counts.
    for (std::size_t n = 1; n <= MaxCount; ++n) {
        // The count goes in as a float because the head uses it directly as a maximum or a default
        // value.
        const std::array<D, F> h = head(static_cast<float>(n));
        // The copy returns the end of what it wrote, and its distance from the beginning becomes
        // the next write position.
        at = std::copy(h.begin(), h.end(), out.begin() + at) - out.begin();
        for (std::size_t i = 0; i < n; ++i) {
            const std::array<D, B> one = block(static_cast<std::uint8_t>(i));
            at = std::copy(one.begin(), one.end(), out.begin() + at) - out.begin();
        }
    }
    return out;
}

// Shared opening rows of the pitched sources, ids 0 to 3 in columns 0 to 3. Adding a row here
// moves every later column in the lists that join it, and also changes the head lengths written in
// unison_shape, additive_shape and spectral_morph_shape.
constexpr std::array<D, 4> pitch_head{{
    row("Frequency ratio", 0, U::Plain, lin, 0, 64, 1, 5),
    row("Transpose", 1, U::Semitones, lin, -96, 96, 0, 5),
    row("Fine tune", 2, U::Cents, lin, -1200, 1200, 0, 5),
    row("Level", 3, U::Plain, lin, 0, 4, 1, 10),
}};

// Columns follow the order of the rows and not the ids: ids 5 and 6 are absent, so id 7 is in
// column 5 and id 8 in column 6. This is why fixed lists are searched instead of indexed by id.
constexpr auto oscillator_list = join(pitch_head, std::array<D, 3>{{
    row("Pulse width", 4, U::Plain, lin, 0.05f, 0.95f, 0.5f, 5),
    row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
    row("Restart phase on note", 8, U::Discrete, step, 0, 1, 0, 0),
}});

// The first pitch rows belong to the leading oscillator, and ids 160 to 163 repeat the same
// controls for the following one. Phase restart defaults to on and sync to mode 1, hard, while the
// plain oscillator list leaves restart off.
constexpr auto sync_oscillator_list = join(pitch_head, std::array<D, 11>{{
    row("Pulse width", 4, U::Plain, lin, 0.05f, 0.95f, 0.5f, 5),
    row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
    row("Restart both phases on note", 8, U::Discrete, step, 0, 1, 1, 0),
    row("Following frequency ratio", 160, U::Plain, lin, 0, 64, 2.5f, 5),
    row("Following transpose", 161, U::Semitones, lin, -96, 96, 0, 5),
    row("Following fine tune", 162, U::Cents, lin, -1200, 1200, 0, 5),
    row("Following note start phase", 163, U::Phase, lin, 0, 1, 0, 0),
    row("Sync mode: free / hard / reverse / soft", 168, U::Discrete, step, 0, 3, 1, 0),
    row("Sync reset/pull target", 169, U::Phase, lin, 0, 1, 0, 5),
    row("Soft circular phase pull", 170, U::Plain, lin, 0, 1, 1, 5),
    row("Following read phase modulation index", 6, U::ModulationIndex, lin, 0, 64, 0, 5),
}});

// Uses ids 164 to 167 for the sync clock where the sync oscillator has 160 to 163 for its
// follower, but shares 168 to 170 with it. The default sync mode here is 0, free. Id 6 is the last
// row, in column 14, although its number is low.
constexpr auto multi_wave_list = join(pitch_head, std::array<D, 11>{{
    row("Pulse width", 4, U::Plain, lin, 0.05f, 0.95f, 0.5f, 5),
    row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
    row("Restart audible and sync phases on note", 8, U::Discrete, step, 0, 1, 1, 0),
    row("Sync clock frequency ratio", 164, U::Plain, lin, 0, 64, 1, 5),
    row("Sync clock transpose", 165, U::Semitones, lin, -96, 96, 0, 5),
    row("Sync clock fine tune", 166, U::Cents, lin, -1200, 1200, 0, 5),
    row("Sync clock note start phase", 167, U::Phase, lin, 0, 1, 0, 0),
    row("Sync mode: free / hard / reverse / soft", 168, U::Discrete, step, 0, 3, 0, 0),
    row("Audible sync reset/pull target", 169, U::Phase, lin, 0, 1, 0, 5),
    row("Soft circular phase pull", 170, U::Plain, lin, 0, 1, 1, 5),
    row("Audible read phase modulation index", 6, U::ModulationIndex, lin, 0, 64, 0, 5),
}});

// An id has no fixed meaning or range across kinds. Id 154 is a logarithmic fold threshold from
// 0.01 to 4 here, and a linear trigger threshold from -16 to 16 in the sequencer lists, so a
// descriptor must be looked up through its node kind.
constexpr std::array<D, 7> wavefolder_list{{
    row("Fold drive", 21, U::Plain, lin, 0, 32, 2, 5),
    row("Input bias", 66, U::Plain, lin, -8, 8, 0, 5),
    row("Fold threshold", 154, U::Plain, log, 0.01f, 4, 1, 5),
    row("Aligned dry / folded mix", 32, U::Plain, lin, 0, 1, 1, 5),
    row("Output gain", 25, U::Plain, lin, -4, 4, 1, 10),
    row("Output offset", 10, U::Plain, lin, -4, 4, 0, 10),
    row("Reset folding history on note", 8, U::Discrete, step, 0, 1, 1, 0),
}};

// The comb lists are split around column 3, the one row in which the two modes differ. Both come
// out at 3 + 1 + 5 = 9 rows with the same columns elsewhere.
constexpr std::array<D, 3> comb_head{{
    row("Fundamental ratio", 0, U::Plain, lin, 0, 64, 1, 5),
    row("Transpose", 1, U::Semitones, lin, -96, 96, 0, 5),
    row("Fine tune", 2, U::Cents, lin, -1200, 1200, 0, 5),
}};
constexpr std::array<D, 5> comb_tail{{
    row("Loop damping memory", 18, U::Plain, lin, 0, 0.95f, 0.25f, 5),
    row("Excitation gain", 26, U::Plain, lin, 0, 4, 1, 10),
    row("Output gain", 25, U::Plain, lin, -4, 4, 1, 10),
    row("Dry/resonant mix", 32, U::Plain, lin, 0, 1, 1, 10),
    row("Clear resonance on note", 8, U::Discrete, step, 0, 1, 1, 0),
}};
// The limits stay just inside -1 and 1, since a loop gain of magnitude 1 would no longer die away.
// Negative values are allowed and invert the signal on each pass.
constexpr auto comb_feedback_list = join(
    comb_head, std::array<D, 1>{{row("Signed loop feedback", 17, U::Plain, lin, -0.999999f, 0.999999f, 0.8f, 5)}},
    comb_tail);
// Has id 19, a decay time, in the column where the other mode has id 17. Looking up id 17 in this
// mode finds nothing, so the mode decides which of the two addresses exists.
constexpr auto comb_decay_list = join(
    comb_head,
    std::array<D, 1>{{row("Fundamental decay target", 19, U::Milliseconds, log, 50, 60000, 1000, 10)}}, comb_tail);

// The head is 4 + 7 = 11 rows and 16 blocks of 6 follow, 107 rows in all. A node with 3
// oscillators sees the first 11 + 18 = 29. No head row depends on the count, which is what allows
// one list to serve all counts.
constexpr auto unison_list = join(
    pitch_head,
    std::array<D, 7>{{
        row("Pulse width", 4, U::Plain, lin, 0.05f, 0.95f, 0.5f, 5),
        row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
        row("Restart phase on note", 8, U::Discrete, step, 0, 1, 0, 0),
        row("Outer unison detune", 137, U::Cents, lin, 0, 2400, 15, 5),
        row("Symmetric stereo spread", 138, U::Plain, lin, 0, 1, 0.6f, 10),
        row("Restart phase span", 139, U::Phase, lin, 0, 1, 0, 0),
        row("Count gain normalization exponent", 140, U::Plain, lin, 0, 1, 1, 10),
    }},
    repeat_blocks<6, 16>([](std::uint8_t i) {
        // Ids 185 to 190 must stay ascending and without gaps, because the lookup computes the row
        // from id - 185. The pulse width offset reaches 0.45 either way, which from the default
        // width of 0.5 gives the same 0.05 to 0.95 as the main row.
        return std::array<D, 6>{{
            row("Oscillator frequency ratio", 185, U::Plain, lin, 0, 64, 1, 5, i),
            row("Oscillator fine tune", 186, U::Cents, lin, -2400, 2400, 0, 5, i),
            row("Oscillator signed level", 187, U::Plain, lin, -4, 4, 1, 10, i),
            row("Oscillator pan offset", 188, U::Plain, lin, -1, 1, 0, 10, i),
            row("Oscillator restart phase offset", 189, U::Phase, lin, -1, 1, 0, 0, i),
            row("Oscillator pulse width offset", 190, U::Plain, lin, -0.45f, 0.45f, 0, 5, i),
        }};
    }));

constexpr auto fm_operator_list = join(pitch_head, std::array<D, 3>{{
    row("Phase modulation index", 6, U::ModulationIndex, lin, 0, 64, 1, 5),
    row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
    row("Restart phase on note", 8, U::Discrete, step, 0, 1, 0, 0),
}});

// The partial block of Additive and SpectralMorph, ids 171 to 184; the
// first four rows are the kind's own.
constexpr std::array<D, 10> partial_contour(std::uint8_t i) {
    // These ten rows fill places 4 to 13 of a 14-row block, so id 175 has to come first and the
    // ids have to rise by one. The ranges and defaults match the Contour envelope list, which
    // holds the same controls under other ids.
    return {{
        row("Delay", 175, U::Milliseconds, lin, 0, 20000, 0, 0, i),
        row("Attack", 176, U::Milliseconds, lin, 0, 20000, 5, 0, i),
        row("Hold", 177, U::Milliseconds, lin, 0, 20000, 0, 0, i),
        row("Decay", 178, U::Milliseconds, lin, 0, 20000, 150, 0, i),
        row("Sustain", 179, U::Plain, lin, 0, 1, 0.7f, 0, i),
        row("Release", 180, U::Milliseconds, lin, 0, 30000, 250, 0, i),
        row("Attack curvature", 181, U::Plain, lin, -8, 8, 0, 5, i),
        row("Decay curvature", 182, U::Plain, lin, -8, 8, 0, 5, i),
        row("Release curvature", 183, U::Plain, lin, -8, 8, 0, 5, i),
        row("Reset envelope level on gate", 184, U::Discrete, step, 0, 1, 0, 0, i),
    }};
}

// Joined straight after pitch_head by both partial-based kinds, so it counts as 3 rows of their
// heads.
constexpr std::array<D, 3> partial_source_head{{
    row("Phase modulation index", 6, U::ModulationIndex, lin, 0, 64, 1, 5),
    row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
    row("Restart phase on note", 8, U::Discrete, step, 0, 1, 0, 0),
}};

// 7 head rows and 64 blocks of 14 make 903 rows. A node with fewer partials uses the front part
// only.
constexpr auto additive_list =
    join(pitch_head, partial_source_head, repeat_blocks<14, 64>([](std::uint8_t i) {
             // The default ratios form the harmonic series: instance 0 gets 1 and instance 63 gets
             // 64, exactly the row's maximum, so a larger partial count would need a wider range
             // as well. Only instance 0 has a default level of 1; the others start at 0, which
             // leaves a single partial by default.
             return join(std::array<D, 4>{{
                             row("Partial frequency ratio", 171, U::Plain, lin, 0, 64, static_cast<float>(i + 1), 5, i),
                             row("Partial signed level", 172, U::Plain, lin, -4, 4, i == 0 ? 1.0f : 0.0f, 10, i),
                             row("Partial phase offset", 173, U::Phase, lin, -1, 1, 0, 5, i),
                             row("Partial envelope amount", 174, U::Plain, lin, 0, 1, 0, 5, i),
                         }},
                         partial_contour(i));
         }));

// Id 5 is a frame position from 0 to 1 here. The sample player uses the same id for a displacement
// from -1 to 1, another case where the limits come from the kind.
constexpr auto wavetable_list = join(pitch_head, std::array<D, 4>{{
    row("Frame position", 5, U::Plain, lin, 0, 1, 0, 10),
    row("Note start phase", 7, U::Phase, lin, 0, 1, 0, 0),
    row("Restart phase on note", 8, U::Discrete, step, 0, 1, 0, 0),
    row("Phase modulation index", 6, U::ModulationIndex, lin, 0, 64, 1, 5),
}});

// Depth reuses id 3, the level id of the oscillators, but stops at 1 where theirs goes up to 4.
constexpr std::array<D, 4> lfo_list{{
    row("Rate", 9, U::Hertz, lin, 0, 40, 1, 5),
    row("Depth", 3, U::Plain, lin, 0, 1, 1, 10),
    row("Offset", 10, U::Plain, lin, -1, 1, 0, 10),
    row("Restart on note", 8, U::Discrete, step, 0, 1, 0, 0),
}};

// The three times are logarithmic and therefore start above zero, at 0.5, 1 and 2 ms. The Contour
// list below uses the same ids 11, 12 and 14 on a linear scale, where 0 ms is allowed.
constexpr std::array<D, 5> envelope_list{{
    row("Attack", 11, U::Milliseconds, log, 0.5f, 20000, 5, 0),
    row("Decay", 12, U::Milliseconds, log, 1, 20000, 150, 0),
    row("Sustain", 13, U::Plain, lin, 0, 1, 0.7f, 0),
    row("Release", 14, U::Milliseconds, log, 2, 30000, 250, 0),
    row("Level", 3, U::Plain, lin, 0, 4, 1, 10),
}};

constexpr std::array<D, 3> filter_list{{
    row("Cutoff", 15, U::Hertz, log, 20, 20000, 1200, 5),
    row("Resonance", 16, U::Plain, lin, 0, 1, 0.2f, 10),
    row("Key tracking around MIDI 60", 20, U::Plain, lin, -2, 2, 0, 5),
}};

// The default Q is the square root of one half as a binary32 value. Ids 25 and 26 are in decibels
// here, so their neutral default is 0, while the comb lists hold them as plain factors with a
// neutral default of 1.
constexpr std::array<D, 8> state_variable_list{{
    row("Cutoff", 15, U::Hertz, log, 20, 20000, 1200, 5),
    row("Q", 30, U::Q, log, 0.25f, 32, 0.70710677f, 5),
    row("Key tracking around MIDI 60", 20, U::Plain, lin, -2, 2, 0, 5),
    row("Lowpass mix gain", 27, U::Plain, lin, -4, 4, 1, 10),
    row("Raw bandpass mix gain", 28, U::Plain, lin, -4, 4, 0, 10),
    row("Highpass mix gain", 29, U::Plain, lin, -4, 4, 0, 10),
    row("Input gain", 26, U::Decibels, lin, -96, 24, 0, 10),
    row("Output gain", 25, U::Decibels, lin, -96, 24, 0, 10),
}};

// Resonance runs up to 1.25, past the self-oscillation threshold that its label puts at 1, so
// settings above the threshold are valid input.
constexpr std::array<D, 8> ladder_list{{
    row("Stage cutoff / resonance tuning", 15, U::Hertz, log, 20, 20000, 1200, 5),
    row("Resonance (1 = self-oscillation threshold)", 16, U::Plain, lin, 0, 1.25f, 0.2f, 10),
    row("Key tracking around MIDI 60", 20, U::Plain, lin, -2, 2, 0, 5),
    row("Input drive", 21, U::Decibels, lin, -24, 36, 0, 10),
    row("Stage saturation", 22, U::Plain, lin, 0, 1, 1, 10),
    row("Low-frequency gain compensation", 23, U::Plain, lin, 0, 1, 0, 10),
    row("Output tap slope", 24, U::Slope, lin, 6, 24, 24, 10),
    row("Output gain", 25, U::Decibels, lin, -36, 12, 0, 10),
}};

// Eight global rows, then 14 levels, then 12 centers. The level of band k has id 35 + k in column
// 8 + k, and its center has id 48 + k in column 21 + k: band 3 uses ids 38 and 51, columns 11 and
// 24. The default centers double every second band, 125, 250, 500 and 175, 350, 700, between a
// lowpass at 100 Hz and a highpass at 7500 Hz.
constexpr std::array<D, 34> filter_bank_list{{
    row("Global tuning", 1, U::Semitones, lin, -48, 48, 0, 5),
    row("Bandpass Q", 30, U::Q, log, 0.5f, 32, 7, 5),
    row("Log-frequency spacing around 1 kHz", 31, U::Plain, log, 0.25f, 4, 1, 5),
    row("Lowpass cutoff", 33, U::Hertz, log, 20, 20000, 100, 5),
    row("Highpass cutoff", 34, U::Hertz, log, 20, 20000, 7500, 5),
    row("Output gain", 25, U::Decibels, lin, -36, 12, 0, 10),
    row("Dry/wet", 32, U::Plain, lin, 0, 1, 1, 10),
    row("Key tracking around MIDI 60", 20, U::Plain, lin, -2, 2, 0, 5),
    row("Lowpass level", 35, U::Plain, lin, -4, 4, 1, 10),
    row("Band 1 level", 36, U::Plain, lin, -4, 4, 1, 10),
    row("Band 2 level", 37, U::Plain, lin, -4, 4, 1, 10),
    row("Band 3 level", 38, U::Plain, lin, -4, 4, 1, 10),
    row("Band 4 level", 39, U::Plain, lin, -4, 4, 1, 10),
    row("Band 5 level", 40, U::Plain, lin, -4, 4, 1, 10),
    row("Band 6 level", 41, U::Plain, lin, -4, 4, 1, 10),
    row("Band 7 level", 42, U::Plain, lin, -4, 4, 1, 10),
    row("Band 8 level", 43, U::Plain, lin, -4, 4, 1, 10),
    row("Band 9 level", 44, U::Plain, lin, -4, 4, 1, 10),
    row("Band 10 level", 45, U::Plain, lin, -4, 4, 1, 10),
    row("Band 11 level", 46, U::Plain, lin, -4, 4, 1, 10),
    row("Band 12 level", 47, U::Plain, lin, -4, 4, 1, 10),
    row("Highpass level", 48, U::Plain, lin, -4, 4, 1, 10),
    row("Band 1 center", 49, U::Hertz, log, 20, 20000, 125, 5),
    row("Band 2 center", 50, U::Hertz, log, 20, 20000, 175, 5),
    row("Band 3 center", 51, U::Hertz, log, 20, 20000, 250, 5),
    row("Band 4 center", 52, U::Hertz, log, 20, 20000, 350, 5),
    row("Band 5 center", 53, U::Hertz, log, 20, 20000, 500, 5),
    row("Band 6 center", 54, U::Hertz, log, 20, 20000, 700, 5),
    row("Band 7 center", 55, U::Hertz, log, 20, 20000, 1000, 5),
    row("Band 8 center", 56, U::Hertz, log, 20, 20000, 1400, 5),
    row("Band 9 center", 57, U::Hertz, log, 20, 20000, 2000, 5),
    row("Band 10 center", 58, U::Hertz, log, 20, 20000, 2800, 5),
    row("Band 11 center", 59, U::Hertz, log, 20, 20000, 4000, 5),
    row("Band 12 center", 60, U::Hertz, log, 20, 20000, 5600, 5),
}};

// Ids 61 to 63 come back as the row gains of the control sequencer, there with a range of -16 to
// 16.
constexpr std::array<D, 4> mixer_list{{
    row("Input 1", 61, U::Plain, lin, -4, 4, 1, 10),
    row("Input 2", 62, U::Plain, lin, -4, 4, 1, 10),
    row("Input 3", 63, U::Plain, lin, -4, 4, 1, 10),
    row("Input 4", 64, U::Plain, lin, -4, 4, 1, 10),
}};

constexpr std::array<D, 3> vca_list{{
    row("Gain", 65, U::Plain, lin, 0, 4, 1, 10),
    row("Control bias", 66, U::Plain, lin, -1, 1, 0, 10),
    row("Exponential response (0 = linear)", 67, U::Plain, lin, 0, 8, 0, 10),
}};

constexpr std::array<D, 2> math_list{{
    row("Scale", 68, U::Plain, lin, -16, 16, 1, 10),
    row("Offset", 10, U::Plain, lin, -16, 16, 0, 10),
}};

constexpr std::array<D, 1> noise_list{{row("Level", 3, U::Plain, lin, 0, 4, 1, 10)}};

// The seed limit is 2 to the 24th minus 1. A binary32 float holds every integer up to 2 to the
// 24th exactly, so each seed in the range survives being stored as a float; a higher limit would
// let neighbouring seeds merge.
constexpr std::array<D, 6> noise_shaping_tail{{
    row("Approximation range start", 33, U::Hertz, log, 1, 20000, 20, 5),
    row("Approximation range end", 34, U::Hertz, log, 1, 20000, 20000, 5),
    row("Unity magnitude frequency", 146, U::Hertz, log, 1, 20000, 1000, 5),
    row("Note-start seed", 135, U::Discrete, step, 0, 16777215, 0, 0),
    row("Restart history on note", 8, U::Discrete, step, 0, 1, 0, 0),
    row("Output offset", 10, U::Plain, lin, -4, 4, 0, 10),
}};
// The default slope is ten times the base-10 logarithm of one half, about -3.0103.
constexpr auto colored_noise_list = join(std::array<D, 2>{{
                                             row("Output level", 3, U::Plain, lin, 0, 4, 1, 10),
                                             row("Bilinear spectrum slope", 24, U::Slope, lin, -6, 6, -3.0103f, 5),
                                         }},
                                         noise_shaping_tail);
// Has the same ids, columns, ranges and defaults as the colored noise list; only the label of the
// slope row differs.
constexpr auto physical_noise_list = join(std::array<D, 2>{{
                                              row("Output level", 3, U::Plain, lin, 0, 4, 1, 10),
                                              row("Physical-Hz spectrum slope", 24, U::Slope, lin, -6, 6, -3.0103f, 5),
                                          }},
                                          noise_shaping_tail);

// The head is the single reset row, so the block of instance i starts at column 1 + 6 * i. The
// full list has 1 + 32 * 6 = 193 rows.
constexpr auto sample_hold_bank_list =
    join(std::array<D, 1>{{row("Reset hold bank on note", 8, U::Discrete, step, 0, 1, 1, 0)}},
         repeat_blocks<6, 32>([](std::uint8_t i) {
             // Ids 207 to 212, in order. The threshold, hysteresis and capture rows have no
             // smoothing, while the live gain and offset glide over 5 ms.
             return std::array<D, 6>{{
                 row("Capture (0 rising, 1 falling, 2 both, 3 track high, 4 track low)", 207, U::Discrete, step, 0, 4,
                     0, 0, i),
                 row("Clock threshold", 208, U::Plain, lin, -16, 16, 0.5f, 0, i),
                 row("Clock hysteresis width", 209, U::Plain, lin, 0, 32, 0, 0, i),
                 row("Live mapped gain", 210, U::Plain, lin, -16, 16, 1, 5, i),
                 row("Live mapped offset", 211, U::Plain, lin, -1000000, 1000000, 0, 5, i),
                 row("Reset held value", 212, U::Plain, lin, -1000000, 1000000, 0, 0, i),
             }};
         }));

// Two head rows apply to the whole bank, followed by 32 blocks of 6, which makes 194 rows.
constexpr auto trigger_delay_list =
    join(std::array<D, 2>{{
             row("Coupling (0 independent, 1 parallel, 2 series)", 159, U::Discrete, step, 0, 2, 1, 0),
             row("Reset bank on note", 8, U::Discrete, step, 0, 1, 1, 0),
         }},
         repeat_blocks<6, 32>([](std::uint8_t i) {
             // Ids 201 to 206, in order. Delay and width are labelled as latched on arrival and
             // are not smoothed; the live level is the one smoothed row of the block.
             return std::array<D, 6>{{
                 row("Delay (latched on arrival)", 201, U::Milliseconds, lin, 0, 60000, 0, 0, i),
                 row("Pulse width (latched on arrival)", 202, U::Milliseconds, lin, 0, 60000, 10, 0, i),
                 row("Trigger threshold", 203, U::Plain, lin, -16, 16, 0.5f, 0, i),
                 row("Trigger hysteresis width", 204, U::Plain, lin, 0, 32, 0, 0, i),
                 row("Busy retrigger (0 ignore, 1 restart, 2 extend)", 205, U::Discrete, step, 0, 2, 1, 0, i),
                 row("Live pulse level", 206, U::Plain, lin, -16, 16, 1, 5, i),
             }};
         }));

// Shared by both slew modes, so ids 145, 8, 65 and 10 keep columns 2 to 5 whichever mode is
// chosen.
constexpr std::array<D, 4> slew_tail{{
    row("Reset value", 145, U::Plain, lin, -1000000, 1000000, 0, 0),
    row("Reset on note", 8, U::Discrete, step, 0, 1, 0, 0),
    row("Output gain", 65, U::Plain, lin, -4, 4, 1, 10),
    row("Output offset", 10, U::Plain, lin, -1000000, 1000000, 0, 10),
}};
// Linear mode sets its speed with rates, ids 143 and 144, and a rate may be 0. The other mode uses
// ids 141 and 142 instead, so changing the mode replaces two addresses and does not reinterpret
// the old values.
constexpr auto slew_linear_list = join(std::array<D, 2>{{
                                           row("Rise rate", 143, U::PerSecond, lin, 0, 1000000000, 24, 5),
                                           row("Fall rate", 144, U::PerSecond, lin, 0, 1000000000, 36, 5),
                                       }},
                                       slew_tail);
// Time constants run on a logarithmic scale, which keeps their minimum at 0.01 ms and not 0.
constexpr auto slew_exponential_list =
    join(std::array<D, 2>{{
             row("Rise time constant", 141, U::Milliseconds, log, 0.01f, 60000, 120, 5),
             row("Fall time constant", 142, U::Milliseconds, log, 0.01f, 60000, 250, 5),
         }},
         slew_tail);

// Built by a lambda that runs at compile time, because 32 of the 35 rows differ only in their id.
// This is a fixed list: the number of steps in use is a parameter, id 71, so all 32 offsets are
// present whatever its value.
constexpr auto step_sequencer_list = [] {
    // The braces set the first three rows; the remaining 32 are empty descriptors until the loop
    // fills them.
    std::array<D, 35> out{{
        row("Internal step clock", 9, U::Hertz, lin, 0, 40, 4, 5),
        row("Steps", 71, U::Discrete, step, 1, 32, 8, 0),
        row("Gate fraction", 72, U::Plain, lin, 0.01f, 0.99f, 0.5f, 5),
    }};
    for (std::size_t k = 0; k < 32; ++k) {
        // Each step has an id of its own, 73 to 104, and instance 0, unlike the counted kinds,
        // whose instances share their ids. Step k is in column 3 + k, so the last one, k = 31, is
        // id 104 in column 34. The next id, 105, already belongs to the Contour delay.
        out[3 + k] = row("Step pitch offset", static_cast<std::uint8_t>(73 + k), U::Semitones, lin, -96, 96, 0, 0);
    }
    return out;
}();

// The range goes from 1/64 to 64, so on the logarithmic scale the default of 1 lies exactly in the
// middle.
constexpr std::array<D, 3> musical_clock_list{{
    row("Cycles / quarter", 0, U::Plain, log, 0.015625f, 64, 1, 0),
    row("Phase offset", 10, U::Phase, lin, 0, 1, 0, 0),
    row("Pulse duty", 72, U::Plain, lin, 0, 1, 0.5f, 0),
}};

constexpr std::array<D, 1> constant_list{{row("Value", 69, U::Plain, lin, -1000000, 1000000, 0, 10)}};

constexpr std::array<D, 2> output_list{{
    row("Gain", 65, U::Plain, lin, 0, 4, 1, 10),
    row("Stereo balance", 70, U::Plain, lin, -1, 1, 0, 10),
}};

// The curvature rows and the level are smoothed, while the times and the sustain are not. The rows
// begin in stage order, which is why id 105 stands before id 11.
constexpr std::array<D, 11> contour_envelope_list{{
    row("Delay", 105, U::Milliseconds, lin, 0, 20000, 0, 0),
    row("Attack", 11, U::Milliseconds, lin, 0, 20000, 5, 0),
    row("Hold", 106, U::Milliseconds, lin, 0, 20000, 0, 0),
    row("Decay", 12, U::Milliseconds, lin, 0, 20000, 150, 0),
    row("Sustain", 13, U::Plain, lin, 0, 1, 0.7f, 0),
    row("Release", 14, U::Milliseconds, lin, 0, 30000, 250, 0),
    row("Attack curvature", 107, U::Plain, lin, -8, 8, 0, 5),
    row("Decay curvature", 108, U::Plain, lin, -8, 8, 0, 5),
    row("Release curvature", 109, U::Plain, lin, -8, 8, 0, 5),
    row("Reset envelope level on gate", 8, U::Discrete, step, 0, 1, 0, 0),
    row("Contour level", 3, U::Plain, lin, 0, 4, 1, 10),
}};

// Id 5 is centered on 0 because it moves the read position away from where playback stands; in the
// granular list below it is a position from 0 to 1 with a default of 0.5. Ids 114, 115, 116, 121
// and 122 have the same ranges and defaults in both.
constexpr auto sample_player_list = join(pitch_head, std::array<D, 11>{{
    row("Signed playback speed", 114, U::Plain, lin, -4, 4, 1, 5),
    row("Source region start", 115, U::Plain, lin, 0, 1, 0, 5),
    row("Source region end", 116, U::Plain, lin, 0, 1, 1, 5),
    row("Note start within source region", 117, U::Plain, lin, 0, 1, 0, 0),
    row("One shot / forward / ping pong", 118, U::Discrete, step, 0, 2, 0, 0),
    row("Source loop overlap", 119, U::Milliseconds, lin, 0, 2000, 0, 5),
    row("Linear to cosine overlap", 120, U::Plain, lin, 0, 1, 1, 5),
    row("Restart on note", 8, U::Discrete, step, 0, 1, 1, 0),
    row("Freeze source cursor/scan", 121, U::Discrete, step, 0, 1, 0, 0),
    row("Live read-position displacement", 5, U::Plain, lin, -1, 1, 0, 5),
    row("Source position CV amount", 122, U::Plain, lin, -4, 4, 1, 5),
}});

// The spread and probability rows all default to 0, so grains show no random variation until one
// is raised. The seed has the same 24-bit limit as the noise seed, for the same reason.
constexpr auto granular_list = join(pitch_head, std::array<D, 23>{{
    row("Signed playback speed", 114, U::Plain, lin, -4, 4, 1, 5),
    row("Grain scan position", 5, U::Plain, lin, 0, 1, 0.5f, 5),
    row("Source region start", 115, U::Plain, lin, 0, 1, 0, 5),
    row("Source region end", 116, U::Plain, lin, 0, 1, 1, 5),
    row("Grain density", 9, U::Hertz, lin, 0, 1000, 40, 5),
    row("Grain duration", 123, U::Milliseconds, lin, 1, 2000, 100, 5),
    row("Birth-position spread", 124, U::Plain, lin, 0, 1, 0, 5),
    row("Birth-pitch spread", 125, U::Cents, lin, 0, 2400, 0, 5),
    row("Stereo balance", 70, U::Plain, lin, -1, 1, 0, 10),
    row("Birth-pan spread", 126, U::Plain, lin, 0, 1, 0, 5),
    row("Birth-gain spread", 127, U::Decibels, lin, 0, 24, 0, 5),
    row("Birth-duration spread", 128, U::Plain, lin, 0, 1, 0, 5),
    row("Launch-interval spread", 129, U::Plain, lin, 0, 1, 0, 5),
    row("Reverse-grain probability", 130, U::Plain, lin, 0, 1, 0, 5),
    row("Hann / triangle / Gaussian / Tukey", 131, U::Discrete, step, 0, 3, 0, 0),
    row("Gaussian width / Tukey taper", 132, U::Plain, lin, 0.05f, 1, 0.5f, 5),
    row("Window peak position", 133, U::Plain, lin, 0.05f, 0.95f, 0.5f, 5),
    row("Independent source scan rate", 136, U::Hertz, lin, -4, 4, 0, 5),
    row("Restart on note", 8, U::Discrete, step, 0, 1, 1, 0),
    row("Freeze source cursor/scan", 121, U::Discrete, step, 0, 1, 0, 0),
    row("Clamp / wrap / reflect grains", 134, U::Discrete, step, 0, 2, 0, 0),
    row("Birth-randomness seed", 135, U::Discrete, step, 0, 16777215, 0, 0),
    row("Source position CV amount", 122, U::Plain, lin, -4, 4, 1, 5),
}});

// Holds 16 lists, the one for count n being 8 + n rows long. One shared list would not do, because
// the limits in the first two rows change with n.
constexpr auto sequential_switch_lists = per_count_lists<8, 1, 16>(
    [](float n) {
        // With n = 4 the active stages run from 1 to 4 and default to 4, and the zero-based reset
        // stage runs from 0 to 3. With n = 1 the reset stage has 0 as its only value.
        return std::array<D, 8>{{
            row("Active stages", 71, U::Discrete, step, 1, n, n, 0),
            row("Reset stage (zero-based)", 152, U::Discrete, step, 0, n - 1, 0, 0),
            row("Direction (0 forward, 1 reverse, 2 ping-pong)", 153, U::Discrete, step, 0, 2, 0, 0),
            row("Clock/reset threshold", 154, U::Plain, lin, -16, 16, 0.5f, 0),
            row("Clock/reset hysteresis width", 155, U::Plain, lin, 0, 32, 0, 0),
            row("Reset on note", 8, U::Discrete, step, 0, 1, 1, 0),
            row("Output gain", 65, U::Plain, lin, -16, 16, 1, 5),
            row("Output offset", 10, U::Plain, lin, -1000000, 1000000, 0, 5),
        }};
    },
    [](std::uint8_t i) { return std::array<D, 1>{{row("Channel signed gain", 194, U::Plain, lin, -16, 16, 1, 5, i)}}; });

// Holds 32 lists, the one for count n being 14 + 6 * n rows long, 3616 rows altogether.
constexpr auto control_sequencer_lists = per_count_lists<14, 6, 32>(
    [](float n) {
        // The head depends on n in rows 1 and 2 only. All three gains come before all three
        // offsets, so the pair for one row is 3 columns apart: Row 1 has columns 8 and 11.
        return std::array<D, 14>{{
            row("Internal rate", 9, U::Hertz, lin, 0, 1000, 4, 5),
            row("Active steps", 71, U::Discrete, step, 1, n, n, 0),
            row("Reset step (zero-based)", 152, U::Discrete, step, 0, n - 1, 0, 0),
            row("Direction (0 forward, 1 reverse, 2 ping-pong)", 153, U::Discrete, step, 0, 2, 0, 0),
            row("Trigger threshold", 154, U::Plain, lin, -16, 16, 0.5f, 0),
            row("Trigger hysteresis width", 155, U::Plain, lin, 0, 32, 0, 0),
            row("Reset on note", 8, U::Discrete, step, 0, 1, 1, 0),
            row("Traversal (0 once, 1 loop)", 118, U::Discrete, step, 0, 1, 1, 0),
            row("Row 1 gain", 61, U::Plain, lin, -16, 16, 1, 5),
            row("Row 2 gain", 62, U::Plain, lin, -16, 16, 1, 5),
            row("Row 3 gain", 63, U::Plain, lin, -16, 16, 1, 5),
            row("Row 1 offset", 156, U::Plain, lin, -1000000, 1000000, 0, 5),
            row("Row 2 offset", 157, U::Plain, lin, -1000000, 1000000, 0, 5),
            row("Row 3 offset", 158, U::Plain, lin, -1000000, 1000000, 0, 5),
        }};
    },
    [](std::uint8_t i) {
        // Ids 195 to 200, in order. The values are smoothed over 5 ms, but duration, gate fraction
        // and mode are not.
        return std::array<D, 6>{{
            row("Row 1 value", 195, U::Plain, lin, -1000000, 1000000, 0, 5, i),
            row("Row 2 value", 196, U::Plain, lin, -1000000, 1000000, 0, 5, i),
            row("Row 3 value", 197, U::Plain, lin, -1000000, 1000000, 0, 5, i),
            row("Step duration multiplier (latched on entry)", 198, U::Plain, lin, 0.125f, 128, 1, 0, i),
            row("Internal gate fraction", 199, U::Plain, lin, 0, 1, 0.5f, 0, i),
            row("Step mode (0 normal, 1 skip, 2 stop; latched on entry)", 200, U::Discrete, step, 0, 2, 0, 0, i),
        }};
    });

// Holds 64 lists, the one for count n being 10 + 3 * n rows long, 6880 rows altogether.
constexpr auto function_generator_lists = per_count_lists<10, 3, 64>(
    [](float n) {
        // The segment rows do not all count alike. Loop points are zero-based, 0 to n - 1; hold is
        // one-based with 0 as off; release is zero-based with n as an extra value meaning
        // completion. For n = 4 the defaults are a loop from 0 to 3, no hold and release at
        // segment 3, the last one.
        return std::array<D, 10>{{
            row("Initial value", 145, U::Plain, lin, -1000000, 1000000, 0, 0),
            row("Segment time multiplier", 147, U::Plain, log, 0.001f, 1000, 1, 5),
            row("Loop: off / while gate / always", 118, U::Discrete, step, 0, 2, 0, 0),
            row("First loop segment (zero based)", 148, U::Discrete, step, 0, n - 1, 0, 0),
            row("Last loop segment (inclusive)", 149, U::Discrete, step, 0, n - 1, n - 1, 0),
            row("Hold after segment: 0 off, 1..count", 150, U::Discrete, step, 0, n, 0, 0),
            row("Release segment (count completes)", 151, U::Discrete, step, 0, n, n - 1, 0),
            row("Restart level: current / initial", 8, U::Discrete, step, 0, 1, 1, 0),
            row("Function gain", 65, U::Plain, lin, -4, 4, 1, 10),
            row("Function offset", 10, U::Plain, lin, -1000000, 1000000, 0, 10),
        }};
    },
    [](std::uint8_t i) {
        // Ids 191 to 193, in order. Duration and target are not smoothed; curvature is.
        return std::array<D, 3>{{
            row("Segment duration", 191, U::Milliseconds, lin, 0, 60000, 100, 0, i),
            row("Segment target", 192, U::Plain, lin, -1000000, 1000000, 0, 0, i),
            row("Segment curvature", 193, U::Plain, lin, -8, 8, 0, 5, i),
        }};
    });

// The head is 4 + 3 + 4 = 11 rows, so with the same block as Additive each partial starts four
// columns later. The full list has 11 + 64 * 14 = 907 rows.
constexpr auto spectral_morph_list =
    join(pitch_head, partial_source_head,
         std::array<D, 4>{{
             row("Morph position", 110, U::Plain, lin, 0, 1, 0, 5),
             row("Morph position CV amount", 111, U::Plain, lin, -4, 4, 1, 5),
             row("Scan start", 112, U::Plain, lin, 0, 1, 0, 5),
             row("Scan end", 113, U::Plain, lin, 0, 1, 1, 5),
         }},
         repeat_blocks<14, 64>([](std::uint8_t i) {
             // Ids 171 to 174 are multipliers here, so the defaults are 1 for every instance.
             // Additive uses the same ids for absolute values and has defaults that depend on the
             // instance.
             return join(std::array<D, 4>{{
                             row("Partial frequency multiplier", 171, U::Plain, lin, 0, 64, 1, 5, i),
                             row("Partial signed level multiplier", 172, U::Plain, lin, -4, 4, 1, 10, i),
                             row("Partial phase offset", 173, U::Phase, lin, -1, 1, 0, 5, i),
                             row("Partial envelope amount", 174, U::Plain, lin, 0, 1, 0, 5, i),
                         }},
                         partial_contour(i));
         }));

// The shape of a counted kind: head F, block B, first indexed id, and where
// its lists live.
struct CountedShape {
    // Rows before the first block. These carry instance 0 and are found by searching.
    std::size_t head = 0;
    // Rows per instance, and also the number of consecutive ids from first_id on.
    std::size_t block = 0;
    std::uint8_t first_id = 0;
    // Highest count with a stored list; counted_list refuses anything above it.
    std::uint8_t largest = 0;
    // First row of the kind's array. The pointer does not own the rows, which are constants that
    // last for the whole program.
    const D* lists = nullptr;
    bool per_count = false;  // each count has a list of its own
};

// The numbers in these shapes repeat the lengths and first ids of the lists above and have to be
// changed together with them. Here 11 is the 4 rows of pitch_head plus 7 more, 6 the block length,
// 185 the first block id and 16 the number of stored blocks.
constexpr CountedShape unison_shape{11, 6, 185, 16, unison_list.data(), false};
constexpr CountedShape additive_shape{7, 14, 171, 64, additive_list.data(), false};
constexpr CountedShape sample_hold_bank_shape{1, 6, 207, 32, sample_hold_bank_list.data(), false};
constexpr CountedShape trigger_delay_shape{2, 6, 201, 32, trigger_delay_list.data(), false};
// For the per-count kinds, head, block and largest must equal the template arguments of
// per_count_lists, since the start of each list is computed from them again at lookup.
constexpr CountedShape sequential_switch_shape{8, 1, 194, 16, sequential_switch_lists.data(), true};
constexpr CountedShape control_sequencer_shape{14, 6, 195, 32, control_sequencer_lists.data(), true};
constexpr CountedShape function_generator_shape{10, 3, 191, 64, function_generator_lists.data(), true};
constexpr CountedShape spectral_morph_shape{11, 14, 171, 64, spectral_morph_list.data(), false};

// The span only points at the array, so the argument has to be one of the constants above and not
// a temporary.
template <std::size_t N>
constexpr std::span<const D> view(const std::array<D, N>& list) {
    return {list.data(), N};
}

// Pairs a shape with the count taken from the node. A null shape marks a kind without counted
// blocks, and the count then means nothing.
struct Counted {
    const CountedShape* shape = nullptr;
    std::uint8_t count = 0;
};

// The counted shape and count of a kind, or none.
Counted counted_of(const NodeKind& node_kind) {
    // Each test asks the variant for one type and gets null if it holds another, so at most one of
    // them returns. The count is passed on unchecked; counted_list compares it with the limit.
    if (const auto* k = std::get_if<kind::Unison>(&node_kind)) return {&unison_shape, k->oscillators};
    if (const auto* k = std::get_if<kind::Additive>(&node_kind)) return {&additive_shape, k->partials};
    if (const auto* k = std::get_if<kind::SampleHoldBank>(&node_kind)) return {&sample_hold_bank_shape, k->channels};
    if (const auto* k = std::get_if<kind::TriggerDelay>(&node_kind)) return {&trigger_delay_shape, k->channels};
    if (const auto* k = std::get_if<kind::SequentialSwitch>(&node_kind)) {
        return {&sequential_switch_shape, k->channels};
    }
    if (const auto* k = std::get_if<kind::ControlSequencer>(&node_kind)) return {&control_sequencer_shape, k->steps};
    if (const auto* k = std::get_if<kind::FunctionGenerator>(&node_kind)) {
        return {&function_generator_shape, k->segments};
    }
    if (const auto* k = std::get_if<kind::SpectralMorph>(&node_kind)) return {&spectral_morph_shape, k->partials};
    return {};
}

// Cuts the list of one count out of the stored array without copying. The shape must not be null,
// so callers test it first.
std::span<const D> counted_list(const Counted& counted) {
    const CountedShape& shape = *counted.shape;
    // A count with no stored list gives an empty span, which both lookups pass on as no
    // parameters. The test also keeps 0 away from per_count_offset, where n - 1 would wrap around.
    if (counted.count < 1 || counted.count > shape.largest) {
        return {};
    }
    const std::size_t length = shape.head + counted.count * shape.block;
    // Prefix kinds begin at the start of their array whatever the count. For a SequentialSwitch
    // with 3 channels the list starts at 19 and has 8 + 3 = 11 rows.
    const std::size_t start = shape.per_count ? per_count_offset(shape.head, shape.block, counted.count) : 0;
    return {shape.lists + start, length};
}

std::span<const D> fixed_list(const NodeKind& node_kind) {
    // The case numbers are positions in the NodeKind variant, so inserting or moving an
    // alternative there means renumbering here. Counted kinds do not arrive, because both callers
    // ask counted_of first.
    switch (node_kind.index()) {
        case 1: return view(oscillator_list);
        case 2: return view(sync_oscillator_list);
        case 3: return view(multi_wave_list);
        case 4: return view(wavefolder_list);
        case 5:
            // The mode is part of the node kind and not a parameter, so it selects the whole list.
            // std::get would throw if position 5 held another type.
            return std::get<kind::CombResonator>(node_kind).mode == CombMode::Feedback ? view(comb_feedback_list)
                                                                                      : view(comb_decay_list);
        case 7: return view(fm_operator_list);
        case 9: return view(wavetable_list);
        case 10: return view(lfo_list);
        case 11: return view(envelope_list);
        case 12: return view(filter_list);
        case 13: return view(state_variable_list);
        case 14: return view(ladder_list);
        case 15: return view(filter_bank_list);
        case 16: return view(mixer_list);
        case 17: return view(vca_list);
        case 18: return view(math_list);
        case 19: return view(noise_list);
        case 20: return view(colored_noise_list);
        case 21: return view(physical_noise_list);
        case 25:
            return std::get<kind::Slew>(node_kind).mode == SlewMode::Linear ? view(slew_linear_list)
                                                                            : view(slew_exponential_list);
        case 26: return view(step_sequencer_list);
        case 27: return view(musical_clock_list);
        case 31: return view(constant_list);
        case 32: return view(output_list);
        case 33: return view(contour_envelope_list);
        case 36: return view(sample_player_list);
        case 37: return view(granular_list);
        default: return {};  // Performance, SampleHold, UnitDelay
    }
}

std::optional<std::size_t> first_match(std::span<const D> list, ParameterAddress wanted) {
    // A plain search from the front that returns the position of the first hit. It is used on
    // fixed lists and on heads, which have at most 35 rows; blocks are reached by arithmetic
    // instead. An empty list gives no result.
    for (std::size_t column = 0; column < list.size(); ++column) {
        if (ParameterAddress::same_target(list[column].address(), wanted)) {
            return column;
        }
    }
    return std::nullopt;
}

}  // namespace catalogue_tables
}  // namespace

// Returns whole descriptors, in the order of the columns that parameter_index reports. The span
// points at constant tables, so it stays valid after the node is gone. It is empty for kinds
// without parameters and for a count outside the stored range.
std::span<const ParameterDescriptor> node_parameter_names(const NodeKind& node_kind) {
    using namespace catalogue_tables;
    const Counted counted = counted_of(node_kind);
    return counted.shape ? counted_list(counted) : fixed_list(node_kind);
}

// Turns an address into its column in the list that node_parameter_names returns for the same
// node. An address the node does not have gives no value.
std::optional<std::size_t> parameter_index(const NodeKind& node_kind, std::uint8_t id, std::uint8_t instance) {
    using namespace catalogue_tables;
    const Counted counted = counted_of(node_kind);
    if (!counted.shape) {
        return first_match(fixed_list(node_kind), {id, instance});
    }
    const std::span<const D> list = counted_list(counted);
    // The count was out of range, so there is no head to search; taking the first shape.head rows
    // of an empty span would be undefined.
    if (list.empty()) {
        return std::nullopt;
    }
    const CountedShape& shape = *counted.shape;
    if (!is_indexed_id(id)) {
        // The search stops at the end of the head, so an id that is not indexed never walks
        // through up to 896 block rows.
        return first_match(list.first(shape.head), {id, instance});
    }
    // An indexed id may belong to another counted kind, so it has to lie within this kind's own
    // block; Unison accepts 185 to 190. The instance is compared with the node's count and not
    // with the largest one, because the rows beyond the count are not in its list.
    if (id < shape.first_id || id >= shape.first_id + shape.block || instance >= counted.count) {
        return std::nullopt;
    }
    // Skips the head and the earlier blocks, then moves to the row within the block. For Additive,
    // id 176 of instance 1 is 7 + 1 * 14 + (176 - 171) = 26. This holds only while block ids are
    // consecutive and blocks are stored in instance order.
    return shape.head + instance * shape.block + (id - shape.first_id);
}

}  // namespace synth_core::modular

// The three playback sounds: each patch's instrument preset and its master
// effect chain.
#include <array>

#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "synth_core/fm.hpp"

namespace lorvane_engine {

namespace {

using fx_core::EffectKindTag;
using fx_core::EffectNode;
using fx_core::EffectNodeKind;

// Parameter keys of the chain's nodes.
constexpr std::uint8_t key_output_gain = 0;
constexpr std::uint8_t key_frequency = 2;
constexpr std::uint8_t key_gain_db = 3;
constexpr std::uint8_t key_q = 4;
// The chorus and the plate reverb both use this key. Each node holds its own parameters, so the
// two mixes don't collide.
constexpr std::uint8_t key_dry_wet = 7;
constexpr std::uint8_t key_plate_decay = 11;
constexpr std::uint8_t key_plate_damping = 12;
constexpr std::uint8_t key_plate_predelay = 13;
constexpr std::uint8_t key_width = 14;
constexpr std::uint8_t key_drive_db = 24;
constexpr std::uint8_t key_chorus_rate = 25;
constexpr std::uint8_t key_chorus_depth = 26;
constexpr std::uint8_t key_chorus_spread = 27;
constexpr std::uint8_t key_chorus_voices = 28;
constexpr std::uint8_t key_chorus_base = 29;
constexpr std::uint8_t key_chorus_excursion = 30;

// Only what differs between patches lives here; settings shared by all three, such as the filters'
// q and the chorus rate, are written straight into patch_effect_chain. chain_values fills the
// fields by position, so reordering or inserting one silently shifts the values after it.
struct ChainValues {
    double high_pass_hz;
    double low_shelf_hz, low_shelf_db;
    bool bell;
    double high_shelf_hz, high_shelf_db;
    double chorus_mix;
    double plate_decay, plate_damping, plate_predelay_ms, plate_mix;
    double width;
};

// A value outside the enum falls back to the Acoustic row, as it does in patch_instrument_spec, so
// instrument and effects still belong to the same patch.
constexpr ChainValues chain_values(PianoPatch patch) {
    switch (patch) {
        case PianoPatch::Electric:
            return {32, 210, 2.4, false, 5200, -1.8, 0.26, 0.6, 0.52, 22, 0.24, 1.22};
        case PianoPatch::Synth:
            return {30, 180, 1.8, false, 6400, -1.5, 0.24, 0.66, 0.48, 26, 0.26, 1.24};
        case PianoPatch::Acoustic:
        default:
            // The only row with the bell on, and its chorus mix of 0.0 keeps the chorus node out
            // of the chain.
            return {28, 190, 2.2, true, 5800, -2.4, 0.0, 0.62, 0.56, 24, 0.25, 1.12};
    }
}

}  // namespace

synth_core::InstrumentSpec patch_instrument_spec(PianoPatch patch) {
    switch (patch) {
        case PianoPatch::Electric: {
            synth_core::FmSpec fm;
            fm.controls = synth_core::electric_piano_controls();
            fm.voices = 44;
            return {fm};
        }
        case PianoPatch::Synth: {
            synth_core::SubtractiveSpec synth;
            synth_core::SubtractiveControls& c = synth.controls;
            c.filter_attack_ms = 18;
            c.filter_decay_ms = 440;
            c.filter_sustain = 0.34f;
            c.filter_release_ms = 380;
            c.amp_attack_ms = 18;
            c.amp_decay_ms = 280;
            c.amp_sustain = 0.7f;
            c.amp_release_ms = 380;
            c.lfo_rate_hz = 4.6f;
            c.vibrato_cents = 5.0f;
            c.noise_level = 0.0f;
            c.cutoff_hz = 960;
            c.resonance = 0.16f;
            c.filter_env_octaves = 1.5f;
            c.key_tracking = 0.55f;
            c.velocity_to_cutoff = 0.5f;
            c.output_gain = 0.8f;
            // The two oscillators differ only in the sign of their first value, -5.5 against 5.5;
            // change both together to keep the pair symmetrical.
            c.oscillator1 = {-5.5f, 0.48f, 0.5f, 0, synth_core::Waveform::Saw};
            c.oscillator2 = {5.5f, 0.48f, 0.5f, 0, synth_core::Waveform::Saw};
            synth.voices = 40;
            return {synth};
        }
        case PianoPatch::Acoustic:
        default: {
            synth_core::PianoSpec piano;
            piano.controls = {0.56f, 0.44f, 0.78f, 0.76f, 560.0f, 0.0f, 1.0f};
            piano.voices = 48;
            return {piano};
        }
    }
}

// Builds a single line of nodes, each fed by the one before, so the order of the append calls is
// the order the sound passes through.
std::vector<fx_core::EffectBus> patch_effect_chain(PianoPatch patch) {
    const ChainValues v = chain_values(patch);
    std::vector<EffectNode> nodes;
    // A node's identity is its index in the list, and its one connection, at 1.0, goes to the node
    // before it. With one node present, the new one gets identity 1 and connects to 0. The list
    // must not be empty here, or size() - 1 would wrap around.
    const auto append = [&nodes](EffectNodeKind kind, std::initializer_list<std::pair<std::uint8_t, double>> values) {
        EffectNode node;
        node.identity = static_cast<std::uint32_t>(nodes.size());
        node.kind = kind;
        for (const auto& [key, value] : values) {
            node.parameters[key] = value;
        }
        nodes.push_back(std::move(node).with_connection(static_cast<std::uint32_t>(nodes.size() - 1), 1.0));
    };
    // Pushed directly because the input has no predecessor to connect to; it takes identity 0,
    // matching its index.
    nodes.push_back(EffectNode{0, EffectNodeKind::plain(EffectKindTag::GraphInput), {}, {}});
    append(EffectNodeKind::filter_band(4), {{key_frequency, v.high_pass_hz}, {key_q, 0.707}});
    append(EffectNodeKind::filter_band(1), {{key_frequency, v.low_shelf_hz}, {key_gain_db, v.low_shelf_db}, {key_q, 0.72}});
    // Identities come from the list's size, so a skipped node leaves no gap: the high shelf is
    // node 4 with the bell and node 3 without.
    if (v.bell) {
        append(EffectNodeKind::filter_band(0), {{key_frequency, 2750}, {key_gain_db, -2}, {key_q, 1.15}});
    }
    append(EffectNodeKind::filter_band(2), {{key_frequency, v.high_shelf_hz}, {key_gain_db, v.high_shelf_db}, {key_q, 0.7}});
    // At 0.26 or 0.24 the node is added; at 0.0 it is left out altogether instead of running with
    // no mix.
    if (v.chorus_mix > 0.01) {
        append(EffectNodeKind::plain(EffectKindTag::Chorus),
               {{key_chorus_voices, 3}, {key_chorus_rate, 0.36}, {key_chorus_depth, 0.33}, {key_chorus_spread, 0.78},
                {key_dry_wet, v.chorus_mix}, {key_chorus_base, 11}, {key_chorus_excursion, 3.3}});
    }
    append(EffectNodeKind::plain(EffectKindTag::PlateReverb),
           {{key_plate_decay, v.plate_decay}, {key_plate_damping, v.plate_damping},
            {key_plate_predelay, v.plate_predelay_ms}, {key_dry_wet, v.plate_mix}});
    append(EffectNodeKind::plain(EffectKindTag::StereoBusImager), {{key_width, v.width}});
    append(EffectNodeKind::drive(1), {{key_drive_db, 0}, {key_output_gain, 0.96}});
    fx_core::EffectGraphDocument document;
    // The document takes the highest schema version any of its nodes needs, and at least 1: nodes
    // needing 1, 3 and 2 would give 3.
    std::uint32_t version = 1;
    for (const EffectNode& node : nodes) {
        version = std::max(version, node.kind.base_schema_version());
    }
    document.schema_version = version;
    // Read before the move below, which leaves nodes with no last element to rely on. The last
    // node appended, the drive, is the chain's output.
    document.output = nodes.back().identity;
    document.nodes = std::move(nodes);
    return fx_core::effect_buses_from_document(std::move(document));
}

}  // namespace lorvane_engine

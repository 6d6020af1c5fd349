/*
 * Pairs note-on and note-off events of one track chunk into notes and sorts them out by channel. A
 * single pass over the chunk keeps a running tick and fills a TrackState: a note on occupies the
 * slot of its channel and key, and whatever ends it goes through close, which moves it to the
 * channel's list. After the pass, held notes are closed and each channel that sounded becomes one
 * MidiTrack.
 */
#include "files/parse/track/extraction.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "text_core/utf8_text.hpp"
#include "files/smf/smf_reader.hpp"

namespace midi_core {

namespace {

constexpr std::size_t channel_count = 16;
constexpr std::size_t key_count = 128;
// Channels count from 0 here, so this is the one musicians call channel 10.
constexpr std::uint8_t percussion_channel = 9;

// A note on still waiting for its end; its channel and key follow from the slot it sits in.
struct Pending {
    std::uint64_t start = 0;
    std::uint8_t velocity = 0;
};

struct TrackState {
    // Indexed by channel x 128 + key, so key 60 on channel 1 has slot 188.
    std::array<std::optional<Pending>, channel_count * key_count> pending{};
    std::array<std::vector<MidiNote>, channel_count> notes{};
    std::array<std::optional<std::uint8_t>, channel_count> programs{};
    std::vector<std::uint8_t> sounding_order;  // channels by first note on
    std::optional<std::string> name;

    // Ends the note in a slot, if there is one; a note off without a sounding note therefore does
    // nothing.
    void close(std::size_t slot, std::uint64_t tick) {
        if (const auto& p = pending[slot]) {
            notes[slot / key_count].push_back(MidiNote{p->start, tick, static_cast<std::uint8_t>(slot % key_count),
                                                       p->velocity});
            // Comes after the push, because p refers to this very slot.
            pending[slot].reset();
        }
    }
};

}  // namespace

std::vector<MidiTrack> extract_track(std::span<const std::uint8_t> chunk) {
    // The 2048 slots live on the heap, not on the stack.
    auto state = std::make_unique<TrackState>();
    std::uint64_t tick = 0;
    smf::TrackReader reader(chunk);
    for (;;) {
        auto next = reader.next();
        if (!next || !*next) {
            break;
        }
        const smf::Event& e = **next;
        tick += e.delta;
        if (e.kind == smf::EventKind::Meta) {
            // The first name event wins, even an empty one.
            if (e.meta_type == smf::meta::track_name && !state->name) {
                const auto payload = e.payload();
                state->name = text_core::lossy_utf8(
                    std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
            }
            continue;
        }
        if (e.kind != smf::EventKind::Channel) {
            continue;
        }
        const smf::ChannelMessage& m = e.channel;
        const std::size_t slot = std::size_t{m.channel} * key_count + m.data1;
        switch (m.kind) {
        case smf::ChannelKind::NoteOn:
            if (m.data2 > 0) {
                // Has to run before the slot is overwritten, or the earlier note would be lost.
                state->close(slot, tick);  // a re-struck key ends the sounding note
                state->pending[slot] = Pending{tick, m.data2};
                auto& order = state->sounding_order;
                if (std::find(order.begin(), order.end(), m.channel) == order.end()) {
                    order.push_back(m.channel);
                }
                break;
            }
            [[fallthrough]];  // velocity 0 is a note off
        case smf::ChannelKind::NoteOff: state->close(slot, tick); break;
        case smf::ChannelKind::ProgramChange:
            // Only the first program change of a channel is kept, wherever it stands in the track.
            if (!state->programs[m.channel]) {
                state->programs[m.channel] = m.data1;
            }
            break;
        default: break;
        }
    }
    // Notes still held last to the end of the track, closed in slot order.
    for (std::size_t slot = 0; slot < state->pending.size(); ++slot) {
        // The tick is now the track's final one, including the end-of-track delta.
        state->close(slot, tick);
    }

    std::vector<MidiTrack> tracks;
    if (state->sounding_order.empty()) {
        tracks.push_back(MidiTrack{{}, state->name, std::nullopt, std::nullopt, false});
        return tracks;
    }
    tracks.reserve(state->sounding_order.size());
    for (const std::uint8_t channel : state->sounding_order) {
        std::vector<MidiNote>& notes = state->notes[channel];
        // Notes were stored in the order they ended: key 64 from 480 to 600 precedes key 60 from 0
        // to 960 until this sort.
        std::stable_sort(notes.begin(), notes.end(), [](const MidiNote& a, const MidiNote& b) {
            return a.start != b.start ? a.start < b.start : a.key < b.key;
        });
        tracks.push_back(MidiTrack{std::move(notes), state->name, channel, state->programs[channel],
                                   channel == percussion_channel});
    }
    return tracks;
}

}  // namespace midi_core

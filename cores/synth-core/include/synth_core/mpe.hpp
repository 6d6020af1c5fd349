// The MPE receiver: packed MIDI channel messages laid out as MIDI
// Polyphonic Expression (a lower and an upper zone, each a master channel
// and a run of member channels) turned into identified-note track messages
// and zone-wide performance controls. Each zone plays on one engine track
// (its row); every note gets a 64-bit id when it starts and every later
// change of it is addressed to that id. Nothing allocates after
// construction; the engine's command thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "synth_core/instrument.hpp"

namespace synth_core {

// What a receiver reaches of the engine during one call.
class MpeContext {
public:
    virtual ~MpeContext() = default;
    virtual std::size_t track_count() const = 0;
    // The engine's track-message router: whether the row took the message.
    virtual bool send(std::size_t row, const TrackMessage& message) = 0;
    // The row's instrument takes zone-wide controls; latched on the track when it does.
    virtual bool set_performance_controls(std::size_t row, const NoteExpression& values) = 0;
    virtual bool identified_note_active(std::size_t row, std::uint64_t note_id) const = 0;
};

struct MpeReceiverStatus {
    std::uint64_t dropped = 0;
    std::uint64_t unmatched = 0;
    std::uint8_t lower_members = 0;
    std::uint8_t upper_members = 0;
    std::uint8_t lower_member_range = 48;
    std::uint8_t upper_member_range = 48;
    std::uint8_t lower_master_range = 2;
    std::uint8_t upper_master_range = 2;
    std::uint16_t notes = 0;
    bool exhausted = false;
    friend bool operator==(const MpeReceiverStatus&, const MpeReceiverStatus&) = default;
};

struct MpeNoteEntry {
    std::uint64_t note_id = 0;
    std::uint64_t saved_skip = 0;
    std::uint8_t row = 0;
    std::uint8_t channel = 0;
    std::uint8_t key = 0;
    std::uint8_t zone = 2;  // 0 lower, 1 upper, 2 free
};

class MpeNoteTable {
public:
    static constexpr std::size_t capacity = 128;
    MpeNoteTable() : skips_(16 * 128, 0) {}

    struct NoteOff {
        enum Kind : std::uint8_t { Found, Swallowed, NotFound };
        Kind kind = NotFound;
        std::uint64_t note_id = 0;
        std::uint8_t row = 0;
    };

    std::uint64_t& skip(std::uint8_t channel, std::uint8_t key) { return skips_[channel * 128u + key]; }
    // False when all 128 entries are occupied; the (channel, key) skip
    // counter is saved in the entry and restarts at 0.
    bool insert(MpeNoteEntry entry);
    NoteOff take_note_off(std::uint8_t channel, std::uint8_t key);
    void prune_finished(MpeContext& context);
    void update_channel(std::uint8_t channel, const NoteExpression& expression, MpeContext& context);
    void release_channel(std::uint8_t channel, MpeContext& context);
    void release_zone(std::uint8_t zone, MpeContext& context);
    // Every entry of the zone freed without release messages.
    void forget_zone(std::uint8_t zone);
    void clear();
    std::uint16_t occupied() const;

private:
    std::array<MpeNoteEntry, capacity> entries_{};
    std::vector<std::uint64_t> skips_;
};

class MpeReceiver {
public:
    // Configured member counts (0..15 each), the zones' rows and the source tag of every note id.
    MpeReceiver(std::uint8_t lower_members, std::uint8_t upper_members, std::uint8_t lower_row, std::uint8_t upper_row,
                std::uint8_t source_tag);

    // True when the message was taken (also when taken and ignored).
    bool receive(std::uint32_t message, MpeContext& context);
    // Back to the configured layout; both rows silenced.
    void reset(MpeContext& context);
    MpeReceiverStatus status() const;

private:
    struct Selection {
        std::uint8_t kind = 1;  // 1 registered, 0 non-registered
        std::uint8_t msb = 127;
        std::uint8_t lsb = 127;
    };
    struct ChannelState {
        std::uint16_t bend = 8192;
        std::uint8_t pressure = 0;
        std::uint8_t modulation = 0;
        std::uint8_t timbre = 0;
    };
    struct Place {
        bool in_zone = false;
        std::uint8_t zone = 0;  // 0 lower, 1 upper
        bool master = false;
    };

    static Place place_in(std::uint8_t channel, std::uint8_t lower, std::uint8_t upper);
    Place place(std::uint8_t channel) const { return place_in(channel, lower_, upper_); }
    std::uint8_t row(std::uint8_t zone) const { return zone == 0 ? lower_row_ : upper_row_; }
    std::uint8_t& master_range(std::uint8_t zone) { return ranges_[zone * 2]; }
    std::uint8_t& member_range(std::uint8_t zone) { return ranges_[zone * 2 + 1]; }
    NoteExpression expression(std::uint8_t channel, std::uint8_t range) const;
    ChannelState channel_defaults(std::uint8_t channel, std::uint8_t lower, std::uint8_t upper) const;
    void zone_controls(std::uint8_t zone, const NoteExpression& values, MpeContext& context);

    bool bend_range(std::uint8_t channel, std::uint8_t value, MpeContext& context);
    bool zone_configuration(std::uint8_t channel, std::uint8_t value, MpeContext& context);
    bool note_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, const Place& where,
                 MpeContext& context);
    bool note_off(std::uint8_t channel, std::uint8_t key, const Place& where, MpeContext& context);
    bool control_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, const Place& where,
                        MpeContext& context);
    void publish_channel(std::uint8_t channel, const Place& where, MpeContext& context);
    void reset_zone_controllers(std::uint8_t zone, MpeContext& context);
    void reset_zone(std::uint8_t zone, std::uint8_t old_lower, std::uint8_t old_upper, std::uint8_t new_lower,
                    std::uint8_t new_upper, MpeContext& context);
    // Layout, table, counters, selections, ranges and channels back to the configured state.
    void restore_configured();

    std::array<Selection, 16> selections_{};
    MpeNoteTable notes_;
    std::array<ChannelState, 16> channels_{};
    std::uint64_t next_sequence_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t unmatched_ = 0;
    std::array<std::uint8_t, 4> ranges_{2, 48, 2, 48};  // lower master, lower member, upper master, upper member
    std::uint8_t lower_ = 0;
    std::uint8_t upper_ = 0;
    bool exhausted_ = false;
    std::uint8_t configured_lower_ = 0;
    std::uint8_t configured_upper_ = 0;
    std::uint8_t source_tag_ = 0;
    std::uint8_t lower_row_ = 0;
    std::uint8_t upper_row_ = 1;
};

}  // namespace synth_core

// The MPE receiver: message routing, the registered parameters (bend range
// and zone configuration), notes and the zone-wide controls.
#include <algorithm>
#include <limits>

#include "midi_core/channel_message.hpp"
#include "synth_core/mpe.hpp"

namespace synth_core {

namespace {

// The sequence number uses the low 56 bits of a note id and leaves the top byte to the source tag.
constexpr std::uint64_t id_space = std::uint64_t{1} << 56;
constexpr std::uint64_t counter_max = std::numeric_limits<std::uint64_t>::max();

// Counters stop at their maximum instead of wrapping to zero, where many events would look like
// none.
void bump(std::uint64_t& counter) {
    if (counter != counter_max) {
        ++counter;
    }
}

TrackMessage kind_only(std::uint8_t kind) {
    TrackMessage message;
    message.kind = kind;
    return message;
}

// Two active zones share 14 member channels, and the newly set one has priority. Setting 10
// members cuts another zone of 7 down to 4, and setting 14 or 15 removes it. If either zone is
// empty, the other keeps its size.
std::uint8_t shrink_other_zone(std::uint8_t value, std::uint8_t other) {
    if (value == 0 || other == 0) {
        return other;
    }
    const std::uint8_t room = value >= 14 ? 0 : static_cast<std::uint8_t>(14 - value);
    return std::min(other, room);
}

}  // namespace

// The clamped sizes are stored as configured values, and restore_configured copies them into the
// live ones. Later zone messages change only the live sizes, so a reset can return to these.
MpeReceiver::MpeReceiver(std::uint8_t lower_members, std::uint8_t upper_members, std::uint8_t lower_row,
                         std::uint8_t upper_row, std::uint8_t source_tag)
    : configured_lower_(std::min<std::uint8_t>(lower_members, 15)),
      configured_upper_(std::min<std::uint8_t>(upper_members, 15)),
      source_tag_(source_tag),
      lower_row_(lower_row),
      upper_row_(upper_row) {
    restore_configured();
}

// The lower zone runs up from channel 0 and the upper one down from channel 15. With 4 lower and 3
// upper members, 0 is a master with members 1 to 4, 15 is a master with members 12 to 14, and 5 to
// 11 belong to no zone. Where zones would overlap, the lower one is tested first and wins.
MpeReceiver::Place MpeReceiver::place_in(std::uint8_t channel, std::uint8_t lower, std::uint8_t upper) {
    if (lower != 0 && channel <= lower) {
        return {true, 0, channel == 0};
    }
    if (upper != 0 && channel >= 15 - upper) {
        return {true, 1, channel == 15};
    }
    return {};
}

NoteExpression MpeReceiver::expression(std::uint8_t channel, std::uint8_t range) const {
    const ChannelState& state = channels_[channel];
    const double offset = static_cast<double>(state.bend) - 8192.0;
    // The halves have different divisors because 8192 steps lie below the centre and 8191 above.
    // Over a range of 48, a bend of 0 gives -48 and 16383 gives exactly 48.
    const double normalised = state.bend < 8192 ? offset / 8192.0 : offset / 8191.0;
    return {static_cast<float>(normalised * range), state.pressure / 127.0f, state.modulation / 127.0f,
            state.timbre / 127.0f};
}

MpeReceiver::ChannelState MpeReceiver::channel_defaults(std::uint8_t channel, std::uint8_t lower,
                                                        std::uint8_t upper) const {
    const Place where = place_in(channel, lower, upper);
    ChannelState state;
    // Member channels start with timbre at the middle value 64; masters and channels outside the
    // zones start at 0.
    state.timbre = where.in_zone && !where.master ? 64 : 0;
    return state;
}

void MpeReceiver::zone_controls(std::uint8_t zone, const NoteExpression& values, MpeContext& context) {
    // A zone may be assigned a row the context does not have, in which case its controls are
    // dropped silently.
    if (row(zone) < context.track_count()) {
        (void)context.set_performance_controls(row(zone), values);
    }
}

void MpeReceiver::restore_configured() {
    lower_ = configured_lower_;
    upper_ = configured_upper_;
    notes_.clear();
    selections_.fill(Selection{});
    // The order is lower master, lower member, upper master, upper member, as status reads them
    // back.
    ranges_ = {2, 48, 2, 48};
    for (std::uint8_t c = 0; c < 16; ++c) {
        channels_[c] = channel_defaults(c, lower_, upper_);
    }
    // The drop count, the id sequence and the exhausted flag are left alone here, so ids handed
    // out before a restore are not used again.
    unmatched_ = 0;
}

// The message packs kind, channel and two data bytes from the lowest byte up. True means it was
// consumed, even if it had no effect; false means it was declined, as for an invalid message or a
// channel outside both zones.
bool MpeReceiver::receive(std::uint32_t message, MpeContext& context) {
    const auto kind = static_cast<std::uint8_t>(message & 0xff);
    const auto channel = static_cast<std::uint8_t>(message >> 8 & 0xff);
    const auto data1 = static_cast<std::uint8_t>(message >> 16 & 0xff);
    const auto data2 = static_cast<std::uint8_t>(message >> 24 & 0xff);
    if (kind > 6 || !midi_core::is_valid_channel_message(message)) {
        return false;
    }
    // Parameter messages are handled before the zone lookup because they can come from a channel
    // that is in no zone yet. Otherwise an empty zone could not be set up from its master channel.
    if (kind == 3) {
        Selection& selection = selections_[channel];
        switch (data1) {
            case 98:
            // Choosing a non-registered parameter clears the selection, so data entry that follows
            // it is consumed without changing a registered one.
            case 99: selection.kind = 0; return true;
            case 100:
                selection.lsb = data2;
                selection.kind = 1;
                return true;
            case 101:
                selection.msb = data2;
                selection.kind = 1;
                return true;
            // The fine data byte is consumed and ignored, so bend ranges are whole numbers.
            case 38: return true;
            case 6:
                // On channel 0, controller 101 = 0, 100 = 6 and then 6 = 7 sets a lower zone of 7
                // members. Selecting 0 in place of 6 sets the bend range.
                if (selection.kind != 1 || selection.msb != 0) {
                    return true;
                }
                if (selection.lsb == 0) {
                    return bend_range(channel, data2, context);
                }
                if (selection.lsb == 6) {
                    return zone_configuration(channel, data2, context);
                }
                return true;
            default: break;
        }
    }
    const Place where = place(channel);
    if (!where.in_zone) {
        return false;
    }
    switch (kind) {
        case 0: return note_off(channel, data1, where, context);
        // By MIDI convention a note-on with velocity 0 is a note-off.
        case 1: return data2 == 0 ? note_off(channel, data1, where, context) : note_on(channel, data1, data2, where, context);
        case 3: return control_change(channel, data1, data2, where, context);
        case 5:
            channels_[channel].pressure = data1;
            publish_channel(channel, where, context);
            return true;
        case 6:
            // Both data bytes are taken together as one 16-bit number with its centre at 8192, the
            // scale expression expects.
            channels_[channel].bend = static_cast<std::uint16_t>(message >> 16);
            publish_channel(channel, where, context);
            return true;
        default: return false;
    }
}

// A range sent on a master changes only the zone-wide bend, while one sent on any member applies
// to all members of that zone. Values above 96 are refused.
bool MpeReceiver::bend_range(std::uint8_t channel, std::uint8_t value, MpeContext& context) {
    const Place where = place(channel);
    if (value > 96 || !where.in_zone) {
        return false;
    }
    if (where.master) {
        master_range(where.zone) = value;
        zone_controls(where.zone, expression(channel, value), context);
        return true;
    }
    member_range(where.zone) = value;
    // Bends are stored as raw positions, so each member's expression must be computed again for
    // sounding notes to follow the new range.
    for (std::uint8_t c = 0; c < 16; ++c) {
        const Place other = place(c);
        if (other.in_zone && other.zone == where.zone && !other.master) {
            notes_.update_channel(c, expression(c, value), context);
        }
    }
    return true;
}

// The sizes are passed in because this runs before the live ones change. Rows, notes, ranges and
// skip counts of the zone all go back to their starting point.
void MpeReceiver::reset_zone(std::uint8_t zone, std::uint8_t old_lower, std::uint8_t old_upper,
                             std::uint8_t new_lower, std::uint8_t new_upper, MpeContext& context) {
    (void)context.send(row(zone), kind_only(11));
    notes_.forget_zone(zone);
    master_range(zone) = 2;
    member_range(zone) = 48;
    for (std::uint8_t c = 0; c < 16; ++c) {
        const Place before = place_in(c, old_lower, old_upper);
        const Place after = place_in(c, new_lower, new_upper);
        // Channels that leave the zone are included along with those that join, so no skip count
        // from the old layout survives on either.
        if ((before.in_zone && before.zone == zone) || (after.in_zone && after.zone == zone)) {
            for (std::uint8_t key = 0; key < 128; ++key) {
                notes_.skip(c, key) = 0;
            }
        }
    }
}

// Channel 0 sets the lower zone and channel 15 the upper, and a value of 0 removes the zone. With
// two zones of 7, setting the lower to 10 leaves the upper with 4: channels 0 to 10 and 11 to 15.
bool MpeReceiver::zone_configuration(std::uint8_t channel, std::uint8_t value, MpeContext& context) {
    if ((channel != 0 && channel != 15) || value > 15) {
        return false;
    }
    const std::uint8_t old_lower = lower_;
    const std::uint8_t old_upper = upper_;
    const std::uint8_t configured = channel == 0 ? 0 : 1;
    const std::uint8_t new_lower = configured == 0 ? value : shrink_other_zone(value, old_lower);
    const std::uint8_t new_upper = configured == 1 ? value : shrink_other_zone(value, old_upper);
    // The configured zone is reset even when its size stays the same. The other zone is reset only
    // if it had to shrink, so otherwise its notes keep sounding.
    if (configured == 0 || new_lower != old_lower) {
        reset_zone(0, old_lower, old_upper, new_lower, new_upper, context);
    }
    if (configured == 1 || new_upper != old_upper) {
        reset_zone(1, old_lower, old_upper, new_lower, new_upper, context);
    }
    lower_ = new_lower;
    upper_ = new_upper;
    for (std::uint8_t c = 0; c < 16; ++c) {
        const Place before = place_in(c, old_lower, old_upper);
        const Place after = place_in(c, new_lower, new_upper);
        // Only channels whose zone or role changed get default values. A member that stays a
        // member keeps its bend, pressure and timbre.
        if (before.in_zone != after.in_zone || before.zone != after.zone || before.master != after.master) {
            channels_[c] = channel_defaults(c, new_lower, new_upper);
        }
    }
    // This holds in exactly the cases where the zone was reset above. Its master range is then 2
    // again, so the zone controls must be sent anew, or neutral ones if the zone is now empty.
    if (!(configured == 1 && new_lower == old_lower)) {
        zone_controls(0, new_lower == 0 ? NoteExpression{} : expression(0, master_range(0)), context);
    }
    if (!(configured == 0 && new_upper == old_upper)) {
        zone_controls(1, new_upper == 0 ? NoteExpression{} : expression(15, master_range(1)), context);
    }
    return true;
}

// A note that cannot start is still consumed: it raises the drop count and, while there is room,
// the skip count of its channel and key.
bool MpeReceiver::note_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, const Place& where,
                          MpeContext& context) {
    std::uint64_t& skip = notes_.skip(channel, key);
    // Once the ids run out the flag stays set, even through reset, because a further id would
    // repeat or spill into the tag byte.
    if (exhausted_ || next_sequence_ >= id_space) {
        exhausted_ = true;
        bump(dropped_);
        bump(skip);
        return true;
    }
    // A full skip count could not record another drop, so the note is refused before it takes an
    // id.
    if (skip == counter_max) {
        bump(dropped_);
        return true;
    }
    // The tag goes in the top byte with its high bit flipped, so tag 1 becomes 129. The sequence
    // is below 2^56 and cannot carry into it. It advances even if the send below fails, leaving a
    // gap.
    const std::uint64_t id = (static_cast<std::uint64_t>(source_tag_ ^ 128u) << 56) + next_sequence_++;
    IdentifiedNote note;
    // A note on a master channel starts neutral because that channel's bend and controls already
    // act through the zone-wide controls.
    note.expression = where.master ? NoteExpression{} : expression(channel, member_range(where.zone));
    note.note_id = id;
    note.velocity = static_cast<float>(std::min<std::uint8_t>(velocity, 127)) / 127.0f;
    note.key = key;
    if (!context.send(row(where.zone), TrackMessage::identified_start(note))) {
        bump(dropped_);
        bump(notes_.skip(channel, key));
        return true;
    }
    // Pruning comes before the insert so that any places it frees can take the new note.
    notes_.prune_finished(context);
    if (notes_.insert({id, 0, row(where.zone), channel, key, where.zone})) {
        return true;
    }
    (void)context.send(lower_row_, kind_only(11));
    (void)context.send(upper_row_, kind_only(11));
    // The table had no place for a note that was already sent, so both rows get a kind 11 message
    // and the whole receiver returns to its configured state. The drop count restarts at 1 for
    // this note, and its skip is recorded only afterwards because the restore clears the table.
    restore_configured();
    dropped_ = 1;
    bump(notes_.skip(channel, key));
    return true;
}

bool MpeReceiver::note_off(std::uint8_t channel, std::uint8_t key, const Place& where, MpeContext& context) {
    // Besides Found and NotFound there is an outcome that neither sends a release nor counts as
    // unmatched.
    const auto off = notes_.take_note_off(channel, key);
    if (off.kind == MpeNoteTable::NoteOff::Found) {
        (void)context.send(row(where.zone), TrackMessage::identified_release(off.note_id));
    } else if (off.kind == MpeNoteTable::NoteOff::NotFound) {
        bump(unmatched_);
    }
    return true;
}

bool MpeReceiver::control_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, const Place& where,
                                 MpeContext& context) {
    // Controllers 1, 64 and 121 are accepted only on a master channel and declined on members.
    // Controller 74 works on both, and 123 differs in its reach.
    switch (controller) {
        case 1:
            if (!where.master) {
                return false;
            }
            channels_[channel].modulation = value;
            publish_channel(channel, where, context);
            return true;
        case 64:
            if (!where.master) {
                return false;
            }
            (void)context.send(row(where.zone), TrackMessage::sustain(value >= 64));
            return true;
        case 74:
            channels_[channel].timbre = value;
            publish_channel(channel, where, context);
            return true;
        case 121:
            if (!where.master) {
                return false;
            }
            reset_zone_controllers(where.zone, context);
            return true;
        case 123:
            // On a master this releases the whole zone and clears the skip counts of all its
            // channels. On a member it releases just that channel and leaves the counts alone.
            if (where.master) {
                notes_.release_zone(where.zone, context);
                for (std::uint8_t c = 0; c < 16; ++c) {
                    const Place other = place(c);
                    if (other.in_zone && other.zone == where.zone) {
                        for (std::uint8_t key = 0; key < 128; ++key) {
                            notes_.skip(c, key) = 0;
                        }
                    }
                }
            } else {
                notes_.release_channel(channel, context);
            }
            return true;
        default: return false;
    }
}

// Callers store the new channel value first, since the expression is built from the stored state.
// A master's values reach the zone controls with the master range; a member's reach its own notes
// with the member range.
void MpeReceiver::publish_channel(std::uint8_t channel, const Place& where, MpeContext& context) {
    if (where.master) {
        zone_controls(where.zone, expression(channel, master_range(where.zone)), context);
    } else {
        notes_.update_channel(channel, expression(channel, member_range(where.zone)), context);
    }
}

// Parameter selections and channel values go back to defaults, but the bend ranges and zone sizes
// stay as they were.
void MpeReceiver::reset_zone_controllers(std::uint8_t zone, MpeContext& context) {
    (void)context.send(row(zone), TrackMessage::sustain(false));
    const auto reset_member = [&](std::uint8_t c) {
        selections_[c] = Selection{};
        channels_[c] = ChannelState{8192, 0, 0, 64};
        notes_.update_channel(c, expression(c, member_range(zone)), context);
    };
    const auto reset_master = [&](std::uint8_t c) {
        selections_[c] = Selection{};
        channels_[c] = ChannelState{};
        zone_controls(zone, NoteExpression{}, context);
    };
    if (zone == 0) {
        if (lower_ != 0) {
            reset_master(0);
            for (std::uint8_t c = 1; c <= lower_; ++c) {
                reset_member(c);
            }
        }
        return;
    }
    // Membership is looked up for each channel, so those that the lower zone claims in an overlap
    // are not reset here.
    for (std::uint8_t c = 0; c < 15; ++c) {
        const Place where = place(c);
        if (where.in_zone && where.zone == 1) {
            reset_member(c);
        }
    }
    // Channel 15 is the upper master only while the lower zone has at most 14 members; with 15 it
    // is a lower member.
    if (upper_ >= 1 && lower_ <= 14) {
        reset_master(15);
    }
}

// Both rows are silenced and given neutral controls even if their zone is empty. The zones then
// return to their constructed sizes, undoing any zone messages, while the id sequence runs on.
void MpeReceiver::reset(MpeContext& context) {
    for (const std::uint8_t zone : {std::uint8_t{0}, std::uint8_t{1}}) {
        (void)context.send(row(zone), kind_only(11));
        zone_controls(zone, NoteExpression{}, context);
    }
    restore_configured();
    dropped_ = 0;
    unmatched_ = 0;
}

MpeReceiverStatus MpeReceiver::status() const {
    MpeReceiverStatus status;
    status.dropped = dropped_;
    status.unmatched = unmatched_;
    status.lower_members = lower_;
    status.upper_members = upper_;
    // The odd entries of ranges_ are the member ranges and the even ones the master ranges, lower
    // zone first.
    status.lower_member_range = ranges_[1];
    status.upper_member_range = ranges_[3];
    status.lower_master_range = ranges_[0];
    status.upper_master_range = ranges_[2];
    status.notes = notes_.occupied();
    status.exhausted = exhausted_;
    return status;
}

}  // namespace synth_core

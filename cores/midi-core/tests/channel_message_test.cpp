/*
 * Checks is_valid_channel_message against a table of packed 32-bit messages. The rows lie on both
 * sides of the limits for channel and data bytes, and show which bytes a kind leaves unchecked.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "midi_core/channel_message.hpp"

namespace midi_core {
namespace {

// Kind sits in the lowest byte, then channel, first and second data byte: pack(1, 15, 127, 127) is
// 0x7F7F0F01. Nothing is masked, so arguments must stay below 256.
std::uint32_t pack(std::uint32_t kind, std::uint32_t channel, std::uint32_t first, std::uint32_t second) {
    return kind | (channel << 8) | (first << 16) | (second << 24);
}

TEST(ChannelMessage, ChecksTheBytesEachKindUses) {
    struct Row {
        const char* name;
        std::uint32_t packed;
        bool valid;
    };
    // The pitch bend rows put one 14-bit value in the upper half: 16383 gives the bytes 0xFF and
    // 0x3F and passes although the first is above 127.
    const std::vector<Row> rows = {
        {"note on 127/127 on channel 15", pack(1, 15, 127, 127), true},
        {"channel 16", pack(1, 16, 60, 100), false},
        {"note off with velocity 128", pack(0, 0, 60, 128), false},
        {"aftertouch with key 128", pack(2, 0, 128, 0), false},
        {"controller value 128", pack(3, 0, 7, 128), false},
        {"controller 127/127", pack(3, 0, 127, 127), true},
        {"program change, second byte 255 not looked at", pack(4, 0, 10, 255), true},
        {"program 128", pack(4, 0, 128, 0), false},
        {"channel aftertouch 127", pack(5, 3, 127, 200), true},
        {"pitch bend 16383", 6u | (16383u << 16), true},
        {"pitch bend 16384", 6u | (16384u << 16), false},
        // Kinds above 6 are judged by their two data bytes like kinds 0 to 3;
        // the synthesizer turns them away before it asks.
        {"kind 7 with data bytes below 128", pack(7, 0, 0, 127), true},
        {"kind 7 with data 2 of 128", pack(7, 0, 0, 128), false},
        {"kind 255 with data 1 of 128 on channel 15", pack(255, 15, 128, 0), false},
        {"kind 200 on channel 16", pack(200, 16, 0, 0), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_valid_channel_message(row.packed), row.valid);
    }
}

}  // namespace
}  // namespace midi_core

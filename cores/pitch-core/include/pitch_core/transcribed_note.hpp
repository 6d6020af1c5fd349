// TranscribedNote: one note found by a transcription decoder. Times are
// milliseconds from the start of the audio; pitch is a MIDI note number
// (21..108). Lists of notes from a decoder are sorted stably by start_ms and
// then pitch. A plain value record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pitch_core {

struct TranscribedNote {
    std::string label;                   // "basic-pitch" or "piano-note": the decoder that made it
    std::optional<std::uint32_t> extra;  // left empty by the decoders
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;            // never below start_ms
    float strength = 0.0F;               // the decoder's evidence, 0..1
    std::uint8_t pitch = 0;              // MIDI note number
    std::uint8_t velocity = 0;           // MIDI velocity, 0..127

    friend bool operator==(const TranscribedNote&, const TranscribedNote&) = default;
};

}  // namespace pitch_core

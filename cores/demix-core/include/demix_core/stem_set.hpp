// The stem files of one separation: the entries a run returns, the checked
// set read back from disk and one stem decoded into memory.
//
// Stem files are 16-bit stereo PCM WAV at 44,100 Hz with the canonical
// 44-byte header. Checking and reading the set reads headers only; samples
// are decoded only by StemSet::decode, for the one stem asked for. Nothing
// here deletes or repairs a file. Caller's thread; no shared state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "demix_core/separation_error.hpp"
#include "demix_core/stem_kind.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace demix_core {

struct StemEntry {
    std::filesystem::path path;
    StemKind kind;
    // RMS level relative to the loudest stem of the run, in [0, 1].
    std::optional<float> confidence;
};

// Stereo, 44,100 Hz, interleaved 32-bit float.
struct DecodedStem {
    pcm_core::AudioBuffer buffer;
    StemKind kind;
    std::optional<float> confidence;
};

struct StemSet {
    std::vector<StemEntry> entries;  // in model order
    std::size_t frames = 0;          // frames of every file

    // Decodes the first entry of that kind.
    [[nodiscard]] std::expected<DecodedStem, SeparationError> decode(const StemKind& kind) const;
};

// Each of the six model kinds exactly once, nothing else, every path a
// regular file (links followed), every confidence finite in [0, 1].
[[nodiscard]] std::expected<void, SeparationError> check_stem_set(std::span<const StemEntry> entries);

// check_stem_set, then sorts into model order and checks each file's header
// (16-bit, 2 channels, 44,100 Hz, at least one frame, the same frame count
// in every file).
[[nodiscard]] std::expected<StemSet, SeparationError> read_stem_files(std::vector<StemEntry> entries);

}  // namespace demix_core

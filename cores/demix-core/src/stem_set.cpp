/*
 * Turns the list of written stem files into a checked set and decodes single stems from it on
 * demand. read_stem_files first has check_stem_set confirm that the list is complete, then
 * compares the WAV headers without reading samples, and keeps the common frame count.
 * StemSet::decode later holds the decoded audio against that count.
 */
#include "demix_core/stem_set.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec_core/audio_decode.hpp"
#include "stem_wav_file.hpp"

namespace demix_core {

// Counts come before files, so a missing or doubled stem is reported as such. With the third stem
// twice and the last absent, the message shows counts=[1, 1, 2, 1, 1, 0].
std::expected<void, SeparationError> check_stem_set(std::span<const StemEntry> entries) {
    std::array<unsigned, 6> counts{};
    for (const StemEntry& entry : entries) {
        const auto index = entry.kind.model_index();
        if (!index) {
            return std::unexpected(
                inference_failed(fmt::format("universal separator returned unexpected stem {}", debug_name(entry.kind))));
        }
        counts[*index] = std::min(counts[*index] + 1, 255u);
    }
    if (std::any_of(counts.begin(), counts.end(), [](unsigned c) { return c != 1; })) {
        return std::unexpected(inference_failed(fmt::format(
            "universal separator must return each of six stems exactly once; counts=[{}]", fmt::join(counts, ", "))));
    }
    for (const StemEntry& entry : entries) {
        std::error_code ignored;
        // With the error_code overload a failed lookup returns false instead of throwing, and so
        // counts as a missing file.
        if (!std::filesystem::is_regular_file(entry.path, ignored)) {
            return std::unexpected(inference_failed(fmt::format("universal {} stem file was not written: {}",
                                                                debug_name(entry.kind), entry.path.string())));
        }
        // The confidence is optional; if present it must lie in [0, 1], and NaN is refused.
        if (entry.confidence && !(std::isfinite(*entry.confidence) && *entry.confidence >= 0.0f &&
                                  *entry.confidence <= 1.0f)) {
            return std::unexpected(inference_failed(
                fmt::format("universal {} stem file has invalid confidence", debug_name(entry.kind))));
        }
    }
    return {};
}

std::expected<StemSet, SeparationError> read_stem_files(std::vector<StemEntry> entries) {
    if (auto checked = check_stem_set(entries); !checked) {
        return std::unexpected(checked.error());
    }
    // Puts the entries in model order whatever order they came in. The check above leaves one
    // entry per index, so there are no ties and the fallback value is not reached.
    std::stable_sort(entries.begin(), entries.end(), [](const StemEntry& a, const StemEntry& b) {
        return a.kind.model_index().value_or(SIZE_MAX) < b.kind.model_index().value_or(SIZE_MAX);
    });
    std::optional<std::size_t> frames;
    for (const StemEntry& entry : entries) {
        const auto header = read_wav_header(entry.path);
        if (!header) {
            return std::unexpected(decode_failure(header.error()));
        }
        // A frame is two 16-bit samples, 4 bytes: 4,000 data bytes are 1,000 frames. An incomplete
        // last frame is dropped by the division.
        const std::size_t entry_frames = static_cast<std::size_t>(header->data_bytes / 4);
        // The first file sets the frame count and the others must match it. Empty stems are
        // refused.
        const bool shape_ok = header->integer_samples && header->bits_per_sample == 16 &&
                              header->channels == kStemChannels && header->sample_rate == kStemSampleRate &&
                              entry_frames >= 1 && (!frames || *frames == entry_frames);
        if (!shape_ok) {
            return std::unexpected(
                decode_failure(fmt::format("universal {} stem WAV has an invalid or mismatched header: {}",
                                           debug_name(entry.kind), entry.path.string())));
        }
        frames = entry_frames;
    }
    return StemSet{std::move(entries), frames.value_or(0)};
}

std::expected<DecodedStem, SeparationError> StemSet::decode(const StemKind& kind) const {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const StemEntry& e) { return e.kind == kind; });
    if (found == entries.end()) {
        return std::unexpected(
            invalid_input(fmt::format("universal {} stem file is unavailable", debug_name(kind))));
    }
    auto decoded = codec_core::decode_audio_path_unlimited(found->path);
    if (!decoded) {
        return std::unexpected(SeparationError::from_audio_error(decoded.error()));
    }
    const pcm_core::AudioBuffer& buffer = *decoded;
    // The file is read anew here, so one that changed after read_stem_files is caught if its
    // format or length differs. Samples must be interleaved, with two per frame.
    const bool valid = buffer.layout == pcm_core::PcmLayout::stereo() && buffer.sample_rate == kStemSampleRate &&
                       !buffer.planar && buffer.samples.size() % 2 == 0 && buffer.samples.size() / 2 == frames &&
                       std::all_of(buffer.samples.begin(), buffer.samples.end(), [](float v) { return std::isfinite(v); });
    if (!valid) {
        return std::unexpected(decode_failure(
            fmt::format("universal {} stem file failed audio-shape/finite validation", debug_name(kind))));
    }
    return DecodedStem{std::move(*decoded), found->kind, found->confidence};
}

}  // namespace demix_core

/*
 * Opens and saves a project bundle: an archive holding the project document and up to three WAV
 * tracks. Opening reads the archive, validates the project, then decodes the declared tracks and
 * normalizes the notes. Saving validates first, writes each track present as a float WAV into a
 * scratch directory, and hands those files with the document to the bundle writer. Both directions
 * share the track table, and saving reports a single progress value across staging and bundling.
 */
#include "lorvane_engine/infra/bundle/project_bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "codec_core/wav_writer.hpp"
#include "infra/files/scratch_directory.hpp"
#include "lorvane_engine/infra/document/document.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "project_core/bundle_reader.hpp"
#include "project_core/bundle_writer.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane_engine {
namespace {

// `file_name` names both the scratch file and the asset's original name; `entry` is the path
// inside the archive and the key by which opening finds a track.
struct BundleTrackFile {
    TrackKind kind;
    std::string_view file_name;  // the "originalName"
    std::string_view entry;
};

// Walked in this order by both operations; the archive itself lists the
// assets in byte order of their entry names.
constexpr std::array<BundleTrackFile, 3> bundle_track_files{{
    {TrackKind::Original, "original.wav", "audio/original.wav"},
    {TrackKind::Keyboard, "keyboard.wav", "audio/keyboard.wav"},
    {TrackKind::Backing, "backing.wav", "audio/backing.wav"},
}};

constexpr std::string_view wav_media_type = "audio/wav";

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// A failure of the private files the save writes the tracks into, named
// after the bundle the user asked for (the scratch files are gone by the
// time anyone reads it).
std::string staging_failure(const std::filesystem::path& target, std::string_view reason) {
    return fmt::format("I/O error while writing the tracks for {}: {}", text_core::printable_text(target.native()),
                       reason);
}

// A file created exclusively (it must not exist yet), written through an
// 8192-byte buffer.
// `written`, when given, is told the bytes of each write.
class ExclusiveFileSink final : public codec_core::ByteSink {
public:
    static std::expected<std::unique_ptr<ExclusiveFileSink>, std::string> create(
        const std::filesystem::path& path, std::function<void(std::uint64_t)> written = {}) {
        // O_EXCL makes the open fail if the path exists, 0600 gives access to the owner alone, and
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(system_text(errno));
        // The constructor is private, out of make_unique's reach.
        return std::unique_ptr<ExclusiveFileSink>(new ExclusiveFileSink(fd, std::move(written)));
    }
    ~ExclusiveFileSink() override { (void)close(); }

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        if (fd_ < 0) return std::unexpected(system_text(EBADF));
        // Told when the bytes are accepted, which can be before they leave the buffer.
        if (written_) written_(bytes.size());
        // Older bytes must go out first to keep the file in order: with 8000 bytes buffered, a
        // write of 300 drains the 8000 and then buffers the 300.
        if (buffer_.size() + bytes.size() > buffer_bytes) {
            if (auto flushed = drain(); !flushed) return flushed;
        }
        if (bytes.size() >= buffer_bytes) return write_all(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::expected<void, std::string> seek(std::uint64_t offset) override {
        // Buffered bytes belong at the old position, so they are written before the offset moves.
        if (auto flushed = drain(); !flushed) return flushed;
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(system_text(errno));
        return {};
    }
    std::expected<void, std::string> flush() override { return drain(); }
    std::expected<void, std::string> close() override {
        if (fd_ < 0) return {};
        auto flushed = drain();
        // The descriptor is closed even when the drain failed, and the drain's error is the one
        // returned. Setting fd_ to -1 first makes a second close, such as the destructor's, do
        // nothing.
        const int closed = ::close(std::exchange(fd_, -1));
        if (!flushed) return flushed;
        if (closed != 0) return std::unexpected(system_text(errno));
        return {};
    }

private:
    static constexpr std::size_t buffer_bytes = 8192;
    ExclusiveFileSink(int fd, std::function<void(std::uint64_t)> written) : fd_(fd), written_(std::move(written)) {
        buffer_.reserve(buffer_bytes);
    }

    std::expected<void, std::string> drain() {
        if (fd_ < 0 || buffer_.empty()) return {};
        auto written = write_all(buffer_);
        // Cleared after a failure as well, so a later close does not write the same bytes again.
        buffer_.clear();
        return written;
    }
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) {
        // write() may take fewer bytes than asked, so the loop goes on with the rest; a call
        // interrupted by a signal is repeated with the same span.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_text(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    int fd_;
    std::function<void(std::uint64_t)> written_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

codec_core::AudioDecodeLimits bundle_decode_limits() {
    return {
        .max_encoded_bytes = 805306368,  // the bundle's largest asset
        .max_channels = 2,
        .max_duration_seconds = 1800,
        .max_frames = 180000000,
        .max_samples = 180000000,
        .min_sample_rate = 8000,
        .max_sample_rate = 192000,
    };
}

std::expected<OpenedProject, std::string> open_bundle(const std::filesystem::path& path) {
    return open_bundle(path, CancelToken());
}

std::expected<OpenedProject, std::string> open_bundle(const std::filesystem::path& path, const CancelToken& cancel,
                                                      const CancelCheckHook& at_check) {
    auto opened = project_core::read_bundle_archive(project_core::bundle_limits(), path);
    if (!opened) return std::unexpected(project_core::to_string(opened.error()));
    auto document = read_document(opened->document);
    if (!document) {
        return std::unexpected(project_core::to_string(project_core::BundleError{
            project_core::BundleError::Json{"deserializing the project document", document.error()}}));
    }
    if (auto valid = document->project.validate(); !valid) return std::unexpected(std::string(to_string(valid.error())));
    AudioTracks tracks;
    for (const BundleTrackFile& row : bundle_track_files) {
        bool declared = false;
        for (const auto& asset : opened->manifest.assets) declared = declared || asset.entry == row.entry;
        // A track the manifest does not list is no error; it stays unset in the result.
        if (!declared) continue;
        if (auto going = cancel_check(cancel, at_check); !going) return std::unexpected(going.error());
        auto bytes = project_core::read_declared_asset(*opened, row.entry);
        if (!bytes) return std::unexpected(project_core::to_string(bytes.error()));
        auto buffer = codec_core::decode_audio_bytes(std::move(*bytes), bundle_decode_limits());
        if (!buffer) return std::unexpected(codec_core::to_string(buffer.error()));
        // Asked again after the decode, so a cancel that arrives during the reading or decoding
        // takes effect before the track buffer is built.
        if (auto going = cancel_check(cancel, at_check); !going) return std::unexpected(going.error());
        tracks.set(row.kind, build_track_buffer(std::move(*buffer)));
    }
    OpenedProject result{std::move(document->project), std::move(tracks), document->patch};
    // Validation has shown that no note ends after end_tick, so this sorts the notes and leaves
    // the end as it was.
    result.project.normalize();
    return result;
}

std::expected<std::filesystem::path, std::string> save_bundle(const std::filesystem::path& target,
                                                              const Project& project, const AudioTracks& tracks,
                                                              PianoPatch patch, const SaveProgress& progress) {
    // An invalid project is refused before anything is written to disk.
    if (auto valid = project.validate(); !valid) return std::unexpected(std::string(to_string(valid.error())));
    // Must live until write_bundle returns, because the assets passed to it are paths inside this
    // directory.
    auto directory = ScratchDirectory::create();
    if (!directory) return std::unexpected(staging_failure(target, directory.error()));
    // The tracks' samples as binary32, written once to the WAV files and
    // twice more as the bundle hashes and copies them: three shares of the
    // work, told as the bytes go by.
    std::uint64_t sample_bytes = 0;
    for (const BundleTrackFile& row : bundle_track_files) {
        // Four bytes for each float sample.
        if (const AudioTrack* track = tracks.get(row.kind)) sample_bytes += 4 * track->samples().size();
    }
    std::uint64_t staged_bytes = 0;
    float reported = 0.0F;
    // `done` counts towards 3 x sample_bytes, and `reported` keeps the last value told, so
    // progress never goes backwards. Without samples nothing is reported, which also avoids
    // dividing by zero.
    const auto report = [&](std::uint64_t done) {
        if (!progress || sample_bytes == 0) return;
        const auto fraction = static_cast<float>(std::min(1.0, static_cast<double>(done) / (3.0 * sample_bytes)));
        // In steps of a thousandth: a chunk of 64 KiB is far less on a long
        // take, and each report asks the display for a frame.
        if (fraction - reported >= 0.001F || (fraction == 1.0F && reported < 1.0F)) {
            reported = fraction;
            progress(fraction);
        }
    };
    std::function<void(std::uint64_t)> written;
    if (progress) {
        written = [&](std::uint64_t bytes) {
            // The sink counts the WAV headers as well, so the sum is capped at the share set aside
            // for staging. It runs on across the tracks.
            staged_bytes = std::min(sample_bytes, staged_bytes + bytes);
            report(staged_bytes);
        };
    }
    std::vector<project_core::LocalAsset> assets;
    for (const BundleTrackFile& row : bundle_track_files) {
        const AudioTrack* track = tracks.get(row.kind);
        if (track == nullptr) continue;
        const std::filesystem::path file = directory->path() / row.file_name;
        // A track over zeroed storage keeps only its layout and rate in its
        // buffer: its samples are written from a buffer made of them.
        std::optional<pcm_core::AudioBuffer> gathered;
        if (track->zeroed_samples()) {
            auto copied = pcm_core::buffer_of_samples(track->buffer(), track->samples());
            if (!copied) {
                return std::unexpected(std::string("the track's samples do not fit in memory"));
            }
            gathered.emplace(std::move(*copied));
        }
        auto sink = ExclusiveFileSink::create(file, written);
        if (!sink) return std::unexpected(staging_failure(target, sink.error()));
        if (auto written = codec_core::write_wav_asset(std::move(*sink), gathered ? *gathered : track->buffer(),
                                                       codec_core::WavSampleFormat::Float32, std::nullopt);
            !written) {
            // An I/O failure is worded around the bundle's path instead of the scratch file's;
            // other errors keep the codec's own text.
            if (written.error().is<codec_core::AudioError::Io>()) {
                return std::unexpected(staging_failure(target, written.error().as<codec_core::AudioError::Io>().message));
            }
            return std::unexpected(codec_core::to_string(written.error()));
        }
        assets.push_back({file, std::string(row.entry), std::string(row.file_name), std::string(wav_media_type)});
    }
    const Document document{std::string(document_product), document_schema_version, project, patch};
    project_core::BundleWriteProgress bundled;
    if (progress) {
        // As a share in double: done x 2 x sample_bytes would pass 2^64
        // once the tracks hold more than 2 GiB (a bundle may hold 2.25).
        bundled = [&](std::uint64_t done, std::uint64_t total) {
            const double share = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
            // Staging fills the first third and bundling the other two. With sample_bytes =
            // 4000000, half of the bundling gives 4000000 + 4000000 of 12000000, or two thirds.
            report(sample_bytes + static_cast<std::uint64_t>(share * 2.0 * static_cast<double>(sample_bytes)));
        };
    }
    auto published = project_core::write_bundle(project_core::bundle_limits(), target, write_document(document),
                                                 std::move(assets), bundled);
    if (!published) return std::unexpected(project_core::to_string(published.error()));
    return std::move(*published);
}

}  // namespace lorvane_engine

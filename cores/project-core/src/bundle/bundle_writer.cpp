/*
 * Writes a bundle from a document and local assets, going over the asset bytes twice. The first
 * pass stages the assets, which yields the sizes and digests the manifest needs; the second copies
 * them into the archive and checks them against those values. Limits, the document header and the
 * compression of the two reserved entries are settled between or before the passes, so most
 * refusals come before an output file is prepared. The archive goes to an atomic output file, and
 * the target is replaced only by the final commit. Progress counts both passes through one shared
 * callback.
 */
#include "project_core/bundle_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <ctime>

#include "bundle/io_text.hpp"
#include "bundle/write_hook.hpp"
#include "project_core/atomic_output_file.hpp"
#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_manifest.hpp"
#include "project_core/bundle_reader.hpp"
#include "text_core/utf8_text.hpp"
#include "zip/zip_reader.hpp"
#include "zip/zip_writer.hpp"

namespace project_core {

// Hooks shared by all writes in the process. The first, when set, is called with the asset's index
// before its entry is started; the second is handed to the file output of the archive.
std::function<void(std::size_t)> detail::before_asset_copy;
zip::PositionedWrite detail::archive_write = nullptr;

namespace {

constexpr std::size_t copy_chunk_bytes = 65536;

// The size test comes first because std::equal reads as many characters from b as a has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Copies a staged asset into the started entry, counting and hashing the
// bytes once more.
std::expected<void, BundleError> copy_declared_asset(const StagedAsset& asset, zip::ZipWriter& writer,
                                                     const AssetBytesSeen& seen) {
    Sha256Hasher hasher;
    std::uint64_t total = 0;
    // Handles one chunk from either source. Size is checked before the write, so a file that grew
    // since staging stops at the chunk that passes the declared size, and that chunk never reaches
    // the archive. Between calls total is at most asset.size.
    const auto take = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, BundleError> {
        if (chunk.size() > UINT64_MAX - total) return std::unexpected(BundleError{BundleError::SizeOverflow{}});
        total += chunk.size();
        if (total > asset.size) {
            return std::unexpected(BundleError{BundleError::SizeMismatch{asset.entry, asset.size, total}});
        }
        hasher.update(chunk);
        if (auto written = writer.write(chunk); !written) {
            return std::unexpected(io_text("writing a declared asset", asset.entry, std::move(written.error())));
        }
        if (seen) seen(chunk.size());
        return {};
    };
    // A negative descriptor means the asset's bytes are held in memory. They go through in the
    // same chunk size as a file: 100000 bytes become 65536 and 34464, so progress advances in
    // similar steps.
    if (asset.fd() < 0) {
        const auto& bytes = asset.bytes();
        for (std::size_t at = 0; at < bytes.size(); at += copy_chunk_bytes) {
            const std::size_t n = std::min(copy_chunk_bytes, bytes.size() - at);
            if (auto taken = take(std::span(bytes.data() + at, n)); !taken) return taken;
        }
    } else {
        std::vector<std::uint8_t> buffer(copy_chunk_bytes);
        for (;;) {
            const ssize_t n = ::read(asset.fd(), buffer.data(), buffer.size());
            if (n < 0) {
                // A read interrupted by a signal has transferred nothing and is simply repeated.
                if (errno == EINTR) continue;
                return std::unexpected(io_errno("reading a declared asset", asset.original_name));
            }
            if (n == 0) break;
            if (auto taken = take(std::span(buffer.data(), static_cast<std::size_t>(n))); !taken) return taken;
        }
    }
    // Growth was caught chunk by chunk; this catches a source that ended early.
    if (total != asset.size) {
        return std::unexpected(BundleError{BundleError::SizeMismatch{asset.entry, asset.size, total}});
    }
    // Same length but different content is caught here. The bytes are already in the unpublished
    // archive by then, and the error keeps it from being committed. Hex digits may be in either
    // case.
    if (!equals_ignoring_ascii_case(hasher.finish_hex(), asset.sha256)) {
        return std::unexpected(BundleError{BundleError::DigestMismatch{asset.entry}});
    }
    return {};
}

// One of the two entries with a fixed name. The views do not own their text, which must stay alive
// until the archive is written.
struct ReservedEntryText {
    std::string_view name;
    std::string_view text;
    std::uint16_t method;
};

std::expected<void, BundleError> write_project_bundle_entry(zip::ZipWriter& writer, const ReservedEntryText& entry) {
    if (auto started = writer.start_entry(entry.name, entry.method); !started) {
        return std::unexpected(zip_error("starting a project bundle entry", std::move(started.error())));
    }
    if (auto written = writer.write(as_bytes(entry.text)); !written) {
        return std::unexpected(io_text("writing a project bundle entry", std::string(entry.name), std::move(written.error())));
    }
    return {};
}

bool is_full_disk(const std::error_code& error) {
    return error == std::error_code(ENOSPC, std::system_category()) ||
           error == std::error_code(EDQUOT, std::system_category());
}

// A full disk (or quota) is told as such and names the bundle being
// written, not the entry that happened to be written when space ran out;
// the target was not touched.
BundleError full_disk_error(const std::filesystem::path& target, const std::error_code& error) {
    return io_text("writing the project bundle", target.string(),
                   error.value() == EDQUOT ? "the disk quota is full" : "the disk is full");
}

// Writes the reserved entries first, then the assets in the order given, then closes the archive.
// The first failure ends the work and leaves the archive incomplete, so the caller must not commit
// after an error.
std::expected<void, BundleError> write_archive_entries(zip::ZipWriter& writer,
                                                       std::span<const ReservedEntryText> reserved,
                                                       std::span<const StagedAsset> assets,
                                                       const AssetBytesSeen& seen) {
    for (const ReservedEntryText& entry : reserved) {
        if (auto written = write_project_bundle_entry(writer, entry); !written) return written;
    }
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const StagedAsset& asset = assets[i];
        if (detail::before_asset_copy) detail::before_asset_copy(i);
        // Assets are stored uncompressed. Their ratio is therefore 1, and no asset can break the
        // compression limit, which is at least 1.
        if (auto started = writer.start_entry(asset.entry, zip_method_stored); !started) {
            return std::unexpected(zip_error("starting an asset entry", std::move(started.error())));
        }
        // The copy starts at the descriptor's current offset. Left where an earlier read ended, it
        // would yield too few bytes and fail the size check.
        if (asset.fd() >= 0 && ::lseek(asset.fd(), 0, SEEK_SET) != 0) {
            return std::unexpected(io_errno("rewinding a local asset", asset.original_name));
        }
        if (auto copied = copy_declared_asset(asset, writer, seen); !copied) return copied;
    }
    if (auto finished = writer.finish(); !finished) {
        return std::unexpected(zip_error("finishing the project bundle", std::move(finished.error())));
    }
    return {};
}

std::expected<void, BundleError> write_bundle_archive(const std::filesystem::path& target,
                                                      std::span<const ReservedEntryText> reserved,
                                                      std::span<const StagedAsset> assets,
                                                      const AssetBytesSeen& seen) {
    // All bytes go to the prepared file, and every return before the commit below leaves the
    // target unpublished.
    auto file = AtomicOutputFile::prepare(target, true, FileAccess::Document);
    if (!file) return std::unexpected(io_error("preparing a project bundle", target, file.error()));
    auto output = zip::file_output(file->fd(), detail::archive_write);
    zip::ZipWriter writer(*output, zip::dos_date_time(std::time(nullptr)));
    if (auto written = write_archive_entries(writer, reserved, assets, seen); !written) {
        // The errors from the entries carry only text by now, so the output is asked for its own
        // error code to recognize a full disk.
        if (is_full_disk(output->failure())) return std::unexpected(full_disk_error(target, output->failure()));
        return written;
    }
    if (auto committed = file->commit(); !committed) {
        // Space can also run out at the commit, and it gets the same message there.
        if (is_full_disk(committed.error())) return std::unexpected(full_disk_error(target, committed.error()));
        return std::unexpected(io_error("publishing the project bundle", target, committed.error()));
    }
    return {};
}

}  // namespace

// Works out the path that will really be written and makes sure its directory exists. With the
// extension "abc", "song" and "song.wav" both become "song.abc", "song.ABC" is kept as it is, and
// "v1.2" becomes "v1.abc" because the text after the last dot counts as its extension.
std::expected<std::filesystem::path, BundleError> resolve_bundle_target(const BundleFormat& format,
                                                                        const std::filesystem::path& target) {
    if (auto valid = format.validate(); !valid) return std::unexpected(valid.error());
    const std::string extension(format.bare_extension());
    // A path that ends in a separator, "." or ".." names no file, and no
    // extension is put on it.
    if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
        return std::unexpected(BundleError{BundleError::InvalidSpec{"bundle target must have a file name"}});
    }
    std::filesystem::path resolved = target;
    const std::string current = target.extension().string();  // ".wav", or empty (".profile" has none)
    const std::string_view current_bare = current.empty() ? std::string_view() : std::string_view(current).substr(1);
    // The extension is compared without regard to case, so one the user typed in capitals is not
    // rewritten. One that is not valid UTF-8 is replaced.
    if (current.empty() || !text_core::is_valid_utf8(current_bare) || !equals_ignoring_ascii_case(current_bare, extension)) {
        resolved.replace_extension(extension);
    }
    std::filesystem::path directory = resolved.parent_path();
    // A bare file name has an empty parent path, which stat would reject; it means the current
    // directory.
    if (directory.empty()) directory = ".";
    struct stat status {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(directory.c_str(), &status) != 0) {
        return std::unexpected(io_text("locating the bundle directory", directory.string(), "bundle directory does not exist"));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(io_text("locating the bundle directory", directory.string(), "not a directory"));
    }
    return resolved;
}

// Picks deflate unless it would shrink the entry beyond the allowed ratio, in which case the entry
// is stored. Without this, a very repetitive document could produce a bundle that the ratio check
// refuses on reading. The compressed size is measured by writing a one-entry archive in memory.
std::expected<std::uint16_t, BundleError> choose_entry_compression(std::string_view name,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t ratio) {
    // Non-empty data compresses to at least one byte, and one byte times the ratio already covers
    // this size, so no trial is needed. Empty data passes the ratio check as well.
    if (bytes.size() <= ratio) return zip_method_deflate;
    const std::string_view phase = "measuring compressed entry size";
    std::vector<std::uint8_t> archive;
    auto output = zip::memory_output(archive);
    zip::ZipWriter writer(*output, zip::dos_date_time(std::time(nullptr)));
    if (auto started = writer.start_entry(name, zip_method_deflate); !started) {
        return std::unexpected(zip_error(phase, std::move(started.error())));
    }
    if (auto written = writer.write(bytes); !written) {
        return std::unexpected(io_text(phase, std::string(name), std::move(written.error())));
    }
    if (auto finished = writer.finish(); !finished) return std::unexpected(zip_error(phase, std::move(finished.error())));
    // The central directory of the trial archive states the compressed size:
    // bytes 20..23 of its one record, which follows the entry's data.
    const std::size_t record = archive.size() - 22 - 46 - name.size();
    const std::uint64_t compressed = static_cast<std::uint64_t>(archive[record + 20]) |
                                     static_cast<std::uint64_t>(archive[record + 21]) << 8 |
                                     static_cast<std::uint64_t>(archive[record + 22]) << 16 |
                                     static_cast<std::uint64_t>(archive[record + 23]) << 24;
    if (check_compression_ratio(name, bytes.size(), compressed, ratio)) return zip_method_deflate;
    return zip_method_stored;
}

// Returns the path actually written, which can differ from target in its extension. The order
// matters: cheap checks of the target and the document come before the staging pass over the
// assets, and the manifest can be built only after it.
std::expected<std::filesystem::path, BundleError> write_bundle(const BundleFormat& format,
                                                               const std::filesystem::path& target,
                                                               std::string_view document,
                                                               std::vector<LocalAsset> assets,
                                                               const BundleWriteProgress& progress) {
    if (auto valid = format.validate(); !valid) return std::unexpected(valid.error());
    // The two passes over the assets' bytes, as the files measure now (a
    // file that changes meanwhile is refused by its digest, not here).
    std::uint64_t asset_bytes = 0;
    for (const LocalAsset& asset : assets) {
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&asset.source)) {
            asset_bytes += bytes->size();
        } else {
            std::error_code ignored;
            // A file that cannot be measured adds nothing to the total and raises no error here,
            // since these sizes serve only the progress report.
            const auto size = std::filesystem::file_size(std::get<std::filesystem::path>(asset.source), ignored);
            if (!ignored) asset_bytes += size;
        }
    }
    // Assets of 300 and 700 bytes give a total of 2000, as staging and copying each report them
    // once.
    const std::uint64_t total_bytes = 2 * asset_bytes;
    std::uint64_t done_bytes = 0;
    AssetBytesSeen seen;
    if (progress) {
        seen = [&](std::uint64_t bytes) {
            // The clamp keeps the reported amount within the total when a file has grown since it
            // was measured.
            done_bytes = std::min(total_bytes, done_bytes + bytes);
            progress(done_bytes, total_bytes);
        };
    }
    auto resolved = resolve_bundle_target(format, target);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto fits = check_entry_size(document_entry_name, document.size(), format.max_document_bytes); !fits) {
        return std::unexpected(fits.error());
    }
    // Passing true for writing demands the newest schema version of the format.
    auto header = read_project_header(format, document, true);
    if (!header) return std::unexpected(header.error());
    // The assets are moved away here; from this point on only the staged list may be used.
    auto staged = stage_local_assets(format, std::move(assets), seen);
    if (!staged) return std::unexpected(staged.error());
    // Sorting by entry name makes the order in the manifest and the archive independent of the
    // order in which the caller listed the assets.
    std::sort(staged->begin(), staged->end(),
              [](const StagedAsset& a, const StagedAsset& b) { return a.entry < b.entry; });
    // The subtraction cannot wrap, because validate required max_entries to be at least 2.
    if (staged->size() > format.max_entries - 2) {
        return std::unexpected(BundleError{BundleError::TooManyEntries{staged->size() + 2, format.max_entries}});
    }
    BundleManifest manifest;
    // Must equal the bundle version the reader accepts, or the bundle could be written but not
    // opened again.
    manifest.bundle_version = 1;
    manifest.product = format.product;
    manifest.document_schema_version = header->schema_version;
    manifest.document = {std::string(document_entry_name), document.size(), sha256_hex(as_bytes(document))};
    for (const StagedAsset& asset : *staged) {
        manifest.assets.push_back({asset.entry, asset.original_name, asset.media_type, asset.size, asset.sha256});
    }
    const std::string manifest_text = write_bundle_manifest(manifest);
    if (auto fits = check_entry_size(manifest_entry_name, manifest_text.size(), format.max_manifest_bytes); !fits) {
        return std::unexpected(fits.error());
    }
    // Adds up uncompressed sizes: manifest, document and assets.
    std::uint64_t total = manifest_text.size();
    const auto add = [&total](std::uint64_t size) {
        if (size > UINT64_MAX - total) return false;
        total += size;
        return true;
    };
    bool fits = add(manifest.document.size_bytes);
    // Once one addition would overflow, the short circuit skips the rest, and the overflow is
    // reported instead of a wrapped total that might look small enough.
    for (const AssetManifest& asset : manifest.assets) fits = fits && add(asset.size_bytes);
    if (!fits) return std::unexpected(BundleError{BundleError::SizeOverflow{}});
    if (total > format.max_total_bytes) {
        return std::unexpected(BundleError{BundleError::BundleTooLarge{total, format.max_total_bytes}});
    }
    auto manifest_method = choose_entry_compression(manifest_entry_name, as_bytes(manifest_text),
                                                    format.max_compression_ratio);
    if (!manifest_method) return std::unexpected(manifest_method.error());
    auto document_method = choose_entry_compression(document_entry_name, as_bytes(document), format.max_compression_ratio);
    if (!document_method) return std::unexpected(document_method.error());
    // The manifest is written before the document. The entries refer to manifest_text and
    // document, both of which outlive the call below.
    const std::array<ReservedEntryText, 2> reserved{{
        {manifest_entry_name, manifest_text, *manifest_method},
        {document_entry_name, document, *document_method},
    }};
    if (auto written = write_bundle_archive(*resolved, reserved, *staged, seen); !written) {
        return std::unexpected(written.error());
    }
    return std::move(*resolved);
}

}  // namespace project_core

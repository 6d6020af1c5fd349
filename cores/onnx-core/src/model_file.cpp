/*
 * Finds a model under its own path or its packed sibling's, reads it and takes its identity, the
 * size and SHA-256 of the unpacked bytes. The three readers each resolve the path first, and tell
 * a packed file by the signature in its content, not by its name. read_model_bytes gives the bytes
 * alone, read_verified_model the identity alone, and read_verified_model_bytes both, from a single
 * read that can be cancelled.
 */
#include "onnx_core/model_file.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <pcm_core/precondition.hpp>

#include "digest_core/sha256.hpp"
#include "display_path.hpp"
#include "onnx_core/packed_model.hpp"
#include "onnx_core/verified_model.hpp"
#include "open_file.hpp"

namespace onnx_core {

namespace {

constexpr std::size_t whole_file_piece_bytes = 65536;

std::string not_found(const std::filesystem::path& path) {
    return fmt::format("ONNX model file was not found: {}", display_path(path));
}

std::string read_failed(const std::filesystem::path& path, const std::error_code& error) {
    return fmt::format("failed to read ONNX model {}: {}", display_path(path), error.message());
}

// The whole content of an open file, read in pieces, with an optional poll
// before each read. Gives false in place of the bytes when the poll stopped.
struct WholeFile {
    std::vector<std::byte> bytes;
    bool stopped = false;
};
std::expected<WholeFile, std::error_code> read_whole(const OpenFile& file, std::size_t piece_bytes,
                                                     const std::function<bool()>& keep_going = {}) {
    WholeFile whole;
    // The size only saves regrowth: when the status fails or the file is not regular, the reserve
    // is skipped and the reads below still run to the end of the file.
    if (const auto status = file_status(file); status && status->regular) {
        whole.bytes.reserve(static_cast<std::size_t>(status->size));
    }
    const auto done = read_pieces(
        file, piece_bytes,
        [&](std::span<const std::byte> piece) { whole.bytes.insert(whole.bytes.end(), piece.begin(), piece.end()); },
        keep_going);
    if (!done) {
        return std::unexpected(done.error());
    }
    // read_pieces gives true at the end of the file and false when stopped, hence the inversion.
    whole.stopped = !*done;
    return whole;
}

}  // namespace

std::filesystem::path packed_model_sibling(const std::filesystem::path& path) {
    std::filesystem::path sibling = path;
    // += joins the text with no separator, so model.onnx becomes model.onnx.lvmp; /= would name an
    // entry inside a directory.
    sibling += ".lvmp";
    return sibling;
}

// The plain file wins when both exist. Only regular files count, so a directory at the path falls
// through to the sibling.
std::optional<std::filesystem::path> resolve_model_path(const std::filesystem::path& path) {
    if (is_regular_path(path)) {
        return path;
    }
    auto sibling = packed_model_sibling(path);
    if (is_regular_path(sibling)) {
        return sibling;
    }
    return std::nullopt;
}

bool is_packed_model_file(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) {
        return false;
    }
    std::vector<std::byte> head;
    // A read may give fewer than 5 bytes, so reading goes on until head holds at least 5 or the
    // file ends: reads of 3 and then 5 bytes leave 8.
    const auto done = read_pieces(
        *file, 5, [&](std::span<const std::byte> piece) { head.insert(head.end(), piece.begin(), piece.end()); },
        [&] { return head.size() < 5; });
    // done is tested here for a read error only: a pass stopped by the poll holds false yet still
    // converts to true.
    return done && has_packed_model_signature(head);
}

std::expected<std::vector<std::byte>, std::string> read_model_bytes(const std::filesystem::path& path) {
    const auto resolved = resolve_model_path(path);
    if (!resolved) {
        return std::unexpected(not_found(path));
    }
    auto file = open_for_reading(*resolved);
    if (!file) {
        return std::unexpected(read_failed(*resolved, file.error()));
    }
    auto whole = read_whole(*file, whole_file_piece_bytes);
    if (!whole) {
        return std::unexpected(read_failed(*resolved, whole.error()));
    }
    if (has_packed_model_signature(whole->bytes)) {
        return unpack_packed_model(whole->bytes);
    }
    return std::move(whole->bytes);
}

std::expected<ModelFileIdentity, ModelRuntimeError> read_verified_model(const std::filesystem::path& path) {
    const auto resolved = resolve_model_path(path);
    if (!resolved) {
        return std::unexpected(unavailable(not_found(path)));
    }
    // A packed file is restored in memory first, so that its identity is that of the restored
    // model; a plain one is hashed piece by piece without being held whole.
    if (is_packed_model_file(*resolved)) {
        auto bytes = read_model_bytes(*resolved);
        if (!bytes) {
            return std::unexpected(unavailable(std::move(bytes.error())));
        }
        return ModelFileIdentity{bytes->size(), digest_core::hex_digest(digest_core::sha256(*bytes))};
    }
    auto file = open_for_reading(*resolved);
    if (!file) {
        return std::unexpected(unavailable(
            fmt::format("failed to open ONNX model {}: {}", display_path(*resolved), file.error().message())));
    }
    const auto status = file_status(*file);
    if (!status) {
        return std::unexpected(unavailable(status.error().message()));
    }
    digest_core::Sha256 hash;
    const auto done =
        read_pieces(*file, whole_file_piece_bytes, [&](std::span<const std::byte> piece) { hash.update(piece); });
    if (!done) {
        return std::unexpected(unavailable(done.error().message()));
    }
    return ModelFileIdentity{status->size, digest_core::hex_digest(hash.finish())};
}

std::expected<VerifiedModel, ModelReadError> read_verified_model_bytes(const std::filesystem::path& path,
                                                                       const ModelReadOptions& options) {
    // With an empty buffer read would return 0, which read_pieces takes for the end of the file,
    // and the model would look empty.
    pcm_core::require(options.piece_bytes > 0, "model reads take at least one byte at a time");
    const auto resolved = resolve_model_path(path);
    if (!resolved) {
        return std::unexpected(unavailable(not_found(path)));
    }
    auto file = open_for_reading(*resolved);
    if (!file) {
        return std::unexpected(unavailable(
            fmt::format("failed to open ONNX model {}: {}", display_path(*resolved), file.error().message())));
    }
    const CancelToken* cancel = options.cancel;
    // The poll also precedes the read that finds the end: with 65536-byte pieces, a 100000-byte
    // file read in full pieces takes reads of 65536, 34464 and 0 bytes, so a token set after the
    // last data still cancels.
    auto whole = read_whole(*file, options.piece_bytes, [cancel] { return cancel == nullptr || !cancel->is_cancelled(); });
    if (!whole) {
        return std::unexpected(unavailable(read_failed(*resolved, whole.error())));
    }
    // Checked before the signature, since a stopped read leaves only the first part of the file in
    // bytes.
    if (whole->stopped) {
        return std::unexpected(ModelReadCancelled{});
    }
    VerifiedModel model;
    model.path = *resolved;
    model.packed = has_packed_model_signature(whole->bytes);
    if (model.packed) {
        auto restored = unpack_packed_model(whole->bytes);
        if (!restored) {
            return std::unexpected(unavailable(std::move(restored.error())));
        }
        // The container is released before the caller goes on to load.
        std::vector<std::byte>().swap(whole->bytes);
        model.bytes = std::move(*restored);
    } else {
        model.bytes = std::move(whole->bytes);
    }
    // Taken from model.bytes once it is filled, so a packed file is identified by its restored
    // content and not by its container.
    model.identity = ModelFileIdentity{model.bytes.size(), digest_core::hex_digest(digest_core::sha256(model.bytes))};
    return model;
}

}  // namespace onnx_core

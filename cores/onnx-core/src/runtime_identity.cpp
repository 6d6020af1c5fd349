/*
 * Pins a runtime library down to a canonical path, a size and a SHA-256, and later checks that a
 * file still matches. identify_runtime_library builds that record from a path;
 * verify_runtime_library measures the file again and hands back the open file, so that loading can
 * continue from the very file that was measured. Both rely on measure_runtime_file for the
 * numbers.
 */
#include <algorithm>

#include <fmt/format.h>

#include "digest_core/sha256.hpp"
#include "display_path.hpp"
#include "onnx_core/same_path.hpp"
#include "runtime_steps.hpp"

namespace onnx_core {

namespace {

constexpr std::size_t hash_piece_bytes = 65536;

// Uppercase digits are refused because digests are compared as plain text, where the same hash in
// another case would count as different.
bool is_lower_hex_digest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Identical content at a different path is still a different library. The size is compared first,
// which settles many cases without looking at paths.
bool same_library(const RuntimeExpectation& a, const RuntimeExpectation& b) {
    return a.bytes == b.bytes && same_path(a.path, b.path) && a.sha256 == b.sha256;
}

std::expected<std::filesystem::path, ModelRuntimeError> resolve_runtime_file(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) {
        return std::unexpected(unavailable(fmt::format("exact ONNX Runtime library {} cannot be resolved: {}",
                                                       display_path(path), error.message())));
    }
    // A failure of the test itself also yields false, so it is reported as "not a file" too.
    if (!std::filesystem::is_regular_file(canonical, error)) {
        return std::unexpected(
            unavailable(fmt::format("exact ONNX Runtime library is not a file: {}", display_path(canonical))));
    }
    return canonical;
}

std::expected<MeasuredFile, ModelRuntimeError> measure_runtime_file(const OpenFile& file) {
    const auto status = file_status(file);
    if (!status) {
        return std::unexpected(io_error(status.error().message()));
    }
    // Hashing piece by piece keeps memory use at one piece, however large the library is.
    digest_core::Sha256 hash;
    const auto read = read_pieces(file, hash_piece_bytes, [&](std::span<const std::byte> piece) { hash.update(piece); });
    if (!read) {
        return std::unexpected(io_error(read.error().message()));
    }
    return MeasuredFile{status->size, digest_core::hex_digest(hash.finish())};
}

// Checks the form only; whether a file really has this size and digest is for
// verify_runtime_library to find out.
std::expected<void, ModelRuntimeError> validate_runtime_expectation(const RuntimeExpectation& expectation) {
    if (expectation.bytes == 0 || !is_lower_hex_digest(expectation.sha256)) {
        return std::unexpected(unavailable("exact ONNX Runtime expectation needs nonzero bytes and lowercase SHA-256"));
    }
    return {};
}

std::expected<RuntimeExpectation, ModelRuntimeError> identify_runtime_library(const std::filesystem::path& path) {
    auto canonical = resolve_runtime_file(path);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    auto file = open_for_reading(*canonical);
    if (!file) {
        return std::unexpected(io_error(file.error().message()));
    }
    // The regular-file test is repeated on the open file: the path may have
    // been replaced by something else since it was resolved.
    const auto status = file_status(*file);
    if (!status) {
        return std::unexpected(io_error(status.error().message()));
    }
    if (!status->regular) {
        return std::unexpected(
            unavailable(fmt::format("exact ONNX Runtime library is not a file: {}", display_path(*canonical))));
    }
    auto measured = measure_runtime_file(*file);
    if (!measured) {
        return std::unexpected(measured.error());
    }
    RuntimeExpectation expectation{std::move(*canonical), std::move(measured->sha256), measured->bytes};
    // This is where an empty file is turned away: its digest is well formed, but its size is 0.
    if (auto valid = validate_runtime_expectation(expectation); !valid) {
        return std::unexpected(valid.error());
    }
    return expectation;
}

// Opens the expectation's path as it stands, without resolving it again.
std::expected<OpenFile, ModelRuntimeError> verify_runtime_library(const RuntimeExpectation& expectation) {
    auto file = open_for_reading(expectation.path);
    if (!file) {
        return std::unexpected(io_error(file.error().message()));
    }
    auto measured = measure_runtime_file(*file);
    if (!measured) {
        return std::unexpected(measured.error());
    }
    // Either difference is enough to fail, and the message gives both pairs of values.
    if (measured->bytes != expectation.bytes || measured->sha256 != expectation.sha256) {
        return std::unexpected(unavailable(fmt::format(
            "exact ONNX Runtime integrity failed at {}: expected {} bytes/{}, actual {} bytes/{}",
            display_path(expectation.path), expectation.bytes, expectation.sha256, measured->bytes, measured->sha256)));
    }
    // Ownership of the open file passes to the caller, which must keep it open until loading is
    // done, because the loader reaches the library through this descriptor.
    return std::move(*file);
}

}  // namespace onnx_core

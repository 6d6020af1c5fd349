// The six-stem separation model: its static description, where its file is
// looked for, the SHA-256 check of the file and the identity a run receives.
//
// The expected digest and byte count are build settings
// (LORVANE_STEM_MODEL_SHA256, LORVANE_STEM_MODEL_BYTES). A build made
// without them carries no model: verification refuses every file with
// "backend unavailable: six-stem separation model is not part of this
// build". Caller's thread; the descriptor is read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "demix_core/separation_error.hpp"
#include "demix_core/separation_request.hpp"
#include "demix_core/stem_kind.hpp"

namespace demix_core {

inline constexpr std::size_t kStemSourceCount = 6;

struct StemModelDescriptor {
    std::string_view id;
    std::string_view name;
    std::string_view display_name;
    std::string_view file_name;
    std::string_view sha256;  // 64 lower-case hexadecimal characters, or empty in a build without a model
    std::array<std::string_view, kStemSourceCount> sources;
    std::array<StemKind::Tag, kStemSourceCount> kinds;
    std::uint64_t bytes;
    std::size_t segment;  // frames per model run
    std::size_t hop;      // frames between segment starts
};

const StemModelDescriptor& stem_model_descriptor();

struct StemModelSearch {
    std::vector<std::filesystem::path> roots;
    std::optional<std::filesystem::path> explicit_path;
};

struct StemModelIdentity {
    std::filesystem::path model_path;
    std::filesystem::path session_path;
    const StemModelDescriptor* descriptor = nullptr;
    // The model bytes whose digest was checked, when the identity came from
    // verify_stem_model_bytes: the session is built from them, so a file
    // replaced after the check is never run. Empty: the session reads
    // session_path.
    std::shared_ptr<const std::vector<std::byte>> verified_bytes;
};

// Below each root: models/htdemucs-6s/<file>, then htdemucs-6s/<file>.
std::vector<std::filesystem::path> stem_model_candidates(const std::filesystem::path& root);

// The explicit path when it is a regular file, else the first candidate that
// is one; ModelNotFound naming every candidate otherwise.
[[nodiscard]] std::expected<std::filesystem::path, SeparationError> resolve_stem_model(const StemModelSearch& search);

// Resolves the path (or its packed sibling), computes the SHA-256 of the
// model bytes in 256 KiB reads and compares it with the descriptor's.
// With a request, reports (2, 0.02) and (2, 0.08) and polls its token.
[[nodiscard]] std::expected<std::filesystem::path, SeparationError> verify_stem_model(
    const std::filesystem::path& path, const SeparationRequest* request = nullptr);

StemModelIdentity stem_model_identity(const std::filesystem::path& path);

// verify_stem_model that keeps the bytes it checked (the effective model
// bytes of a packed file) in the identity it returns; the same progress,
// cancellation and errors.
[[nodiscard]] std::expected<StemModelIdentity, SeparationError> verify_stem_model_bytes(
    const std::filesystem::path& path, const SeparationRequest* request = nullptr);

// Intra-op threads of the separation session: AUDIO_CORE_ORT_INTRA_THREADS
// when it is a positive decimal number (one optional "+"), else the CPUs
// available to the process; limited to 1..8.
unsigned separation_intra_threads();
// The same rule on a given value of the variable (nothing: unset).
unsigned separation_intra_threads(std::optional<std::string_view> variable, unsigned available_cpus);

}  // namespace demix_core

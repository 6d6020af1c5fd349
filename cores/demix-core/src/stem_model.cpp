/*
 * Describes the six-stem model, finds its file, proves that the file is the expected one and picks
 * the thread count for its session. A path usually goes from resolve_stem_model to one of the two
 * verify functions, which share one internal check and differ in whether the checked bytes are
 * kept. Those bytes travel in the StemModelIdentity, so the session can be built from exactly what
 * was hashed. The descriptor is the shared, read-only reference for the file name, digest and
 * layout.
 */
#include "demix_core/stem_model.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "digest_core/sha256.hpp"
#include "onnx_core/model_file.hpp"
#include "onnx_core/verified_model.hpp"
#include "stem_model_release.hpp"

namespace demix_core {

namespace {

using Tag = StemKind::Tag;

// The digest and size come from the build (see stem_model_release.hpp):
// the model file is shipped separately from the code.
StemModelDescriptor make_descriptor() {
    // The initialisers are positional and must follow the field order of StemModelDescriptor;
    // sources and kinds are parallel and must be changed together. The fields are views, so the
    // digest text has to outlive the descriptor. Segment minus hop is 85,995 frames, exactly the
    // quarter-length ramp of overlap_window, which is what makes neighbouring weights sum to 1.
    return StemModelDescriptor{
        "htdemucs_6s_onnx",
        "htdemucs-6s-fp16weights",
        "htdemucs-6s-fp16weights",
        "htdemucs_6s_fp16weights.onnx",
        stem_model_release().sha256,
        {"drums", "bass", "other", "vocals", "guitar", "piano"},
        {Tag::Drums, Tag::Bass, Tag::Other, Tag::Vocals, Tag::Guitar, Tag::Piano},
        stem_model_release().bytes,
        343'980,  // 7.8 s at 44,100 Hz
        257'985,  // three quarters of a segment
    };
}

constexpr std::size_t kDigestReadBytes = 262'144;
constexpr unsigned kMaxIntraThreads = 8;

// Uses the overload that reports through an error code, so a missing or unreadable path counts as
// "no" instead of throwing.
bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal with three iterators would read past the end of a
    // shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The digest of a plain model file; its bytes are appended to `keep` when
// given.
std::expected<std::string, SeparationError> plain_file_digest(const std::filesystem::path& path,
                                                              const SeparationRequest* request,
                                                              std::vector<std::byte>* keep) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(io_failure(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
    }
    std::vector<char> piece(kDigestReadBytes);
    digest_core::Sha256 digest;
    // Reads until end of file, checking for cancellation before each piece. A file of 600,000
    // bytes arrives as 262,144, 262,144 and 75,712 bytes.
    for (;;) {
        if (request != nullptr && request->is_cancelled()) {
            return std::unexpected(cancelled());
        }
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // Only bad() means a read error. The last, short read sets the fail flag as well as eof,
        // so testing for fail would reject every file.
        if (in.bad()) {
            return std::unexpected(io_failure(fmt::format("cannot read {}", path.string())));
        }
        const auto read = std::as_bytes(std::span(piece.data(), got));
        digest.update(read);
        if (keep != nullptr) {
            keep->insert(keep->end(), read.begin(), read.end());
        }
        // Tested after the update so that the final partial piece is hashed and kept too.
        if (in.eof()) {
            break;
        }
    }
    return digest_core::hex_digest(digest.finish());
}

}  // namespace

const StemModelDescriptor& stem_model_descriptor() {
    // Built on the first call and kept until the program ends, so identities can hold a plain
    // pointer to it.
    static const StemModelDescriptor descriptor = make_descriptor();
    return descriptor;
}

std::vector<std::filesystem::path> stem_model_candidates(const std::filesystem::path& root) {
    const std::string_view file = stem_model_descriptor().file_name;
    return {root / "models/htdemucs-6s" / file, root / "htdemucs-6s" / file};
}

std::expected<std::filesystem::path, SeparationError> resolve_stem_model(const StemModelSearch& search) {
    // An explicit path decides alone: when it is not a regular file the search ends with an error
    // and the roots are not tried.
    if (search.explicit_path) {
        if (names_regular_file(*search.explicit_path)) {
            return *search.explicit_path;
        }
        return std::unexpected(model_not_found(
            fmt::format("explicit universal stem model is not a file: {}", search.explicit_path->string())));
    }
    // Roots are tried in the given order and the first hit wins; the list of misses only serves
    // the error message.
    std::vector<std::string> searched;
    for (const auto& root : search.roots) {
        for (const auto& candidate : stem_model_candidates(root)) {
            if (names_regular_file(candidate)) {
                return candidate;
            }
            searched.push_back(candidate.string());
        }
    }
    return std::unexpected(model_not_found(fmt::format("universal six-stem model `{}` was not found; searched {}",
                                                       stem_model_descriptor().file_name, fmt::join(searched, ", "))));
}

namespace {

// The check of verify_stem_model; the checked bytes go to `keep` when given.
std::expected<std::filesystem::path, SeparationError> verify(const std::filesystem::path& path,
                                                             const SeparationRequest* request,
                                                             std::vector<std::byte>* keep) {
    // A build that ships no model accepts no file, whatever its digest.
    if (stem_model_descriptor().sha256.empty()) {
        return std::unexpected(SeparationError{
            SeparationError::BackendUnavailable{"six-stem separation model is not part of this build"}});
    }
    const auto resolved = onnx_core::resolve_model_path(path);
    if (!resolved) {
        return std::unexpected(model_not_found(path.string()));
    }
    if (request != nullptr) {
        if (request->is_cancelled()) {
            return std::unexpected(cancelled());
        }
        report_separation_progress(*request, 2, 0.02f);
    }
    std::string digest;
    // A packed file is read in a single call that does not receive the token, so cancellation is
    // polled just before it. Its digest is that of the model inside, not of the packed file. A
    // plain file is hashed piece by piece and can be cancelled midway.
    if (onnx_core::is_packed_model_file(*resolved)) {
        if (request != nullptr && request->is_cancelled()) {
            return std::unexpected(cancelled());
        }
        if (keep != nullptr) {
            auto model = onnx_core::read_verified_model_bytes(*resolved);
            if (!model) {
                // The error is a variant; whatever is not a runtime error is reported as
                // cancellation.
                const auto* failure = std::get_if<onnx_core::ModelRuntimeError>(&model.error());
                return std::unexpected(failure != nullptr ? inference_failed(onnx_core::to_string(*failure))
                                                          : cancelled());
            }
            digest = model->identity.sha256;
            *keep = std::move(model->bytes);
        } else {
            auto identity = onnx_core::read_verified_model(*resolved);
            if (!identity) {
                return std::unexpected(inference_failed(onnx_core::to_string(identity.error())));
            }
            digest = identity->sha256;
        }
    } else {
        auto plain = plain_file_digest(*resolved, request, keep);
        if (!plain) {
            return std::unexpected(plain.error());
        }
        digest = *plain;
    }
    // With the equal-length comparison, the size test also makes an expected digest of any length
    // other than 64 match nothing.
    if (digest.size() != 64 || !equal_ignoring_ascii_case(digest, stem_model_descriptor().sha256)) {
        return std::unexpected(
            SeparationError{SeparationError::IntegrityMismatch{std::string(stem_model_descriptor().sha256), digest}});
    }
    if (request != nullptr) {
        if (request->is_cancelled()) {
            return std::unexpected(cancelled());
        }
        report_separation_progress(*request, 2, 0.08f);
        // Asked again because the progress callback itself may have cancelled the request.
        if (request->is_cancelled()) {
            return std::unexpected(cancelled());
        }
    }
    // The resolved path, which can differ from the one passed in when a packed sibling was chosen.
    return *resolved;
}

}  // namespace

std::expected<std::filesystem::path, SeparationError> verify_stem_model(const std::filesystem::path& path,
                                                                       const SeparationRequest* request) {
    // No bytes are kept, so a session opened from this result reads the file again.
    return verify(path, request, nullptr);
}

StemModelIdentity stem_model_identity(const std::filesystem::path& path) {
    return StemModelIdentity{path, std::filesystem::path(path.native()), &stem_model_descriptor(), nullptr};
}

std::expected<StemModelIdentity, SeparationError> verify_stem_model_bytes(const std::filesystem::path& path,
                                                                         const SeparationRequest* request) {
    // Filled during the check and handed on as a pointer to const, so the bytes can't be changed
    // through the identity. The whole model stays in memory for as long as an identity shares
    // them.
    auto bytes = std::make_shared<std::vector<std::byte>>();
    auto verified = verify(path, request, bytes.get());
    if (!verified) {
        return std::unexpected(std::move(verified.error()));
    }
    StemModelIdentity identity = stem_model_identity(*verified);
    identity.verified_bytes = std::move(bytes);
    return identity;
}

// "+4" gives 4 and "12" gives 8. Unset, empty, "0", "-2" and "4x" all fall back to the CPU count,
// which is limited in the same way.
unsigned separation_intra_threads(std::optional<std::string_view> variable, unsigned available_cpus) {
    unsigned n = 0;
    if (variable) {
        std::string_view digits = *variable;
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        unsigned long long value = 0;
        bool valid = !digits.empty();
        for (char c : digits) {
            // The bound guarantees that value * 10 + 9 still fits. A number too large for the
            // type, such as twenty nines, is treated as invalid and so yields the CPU count, not
            // 8.
            if (c < '0' || c > '9' || value > (std::numeric_limits<unsigned long long>::max() - 9) / 10) {
                valid = false;
                break;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (valid && value != 0) {
            // Limited before narrowing: 4,294,967,297 becomes 8, where a plain cast to a 32-bit
            // unsigned would leave 1.
            n = static_cast<unsigned>(std::min<unsigned long long>(value, kMaxIntraThreads));
        }
    }
    if (n == 0) {
        n = available_cpus == 0 ? 1 : available_cpus;
    }
    return std::clamp(n, 1u, kMaxIntraThreads);
}

unsigned separation_intra_threads() {
    const char* raw = std::getenv("AUDIO_CORE_ORT_INTRA_THREADS");
    unsigned cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because a process may be confined to fewer CPUs than the
    // machine has online. If that call fails the online count is used, and if that is unknown too,
    // 1.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    } else if (const long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
        cpus = static_cast<unsigned>(online);
    }
    return separation_intra_threads(raw ? std::optional<std::string_view>(raw) : std::nullopt, cpus);
}

}  // namespace demix_core

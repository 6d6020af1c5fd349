// SHA-256 digests of bundle entries in their text form: 64 hexadecimal
// characters, written lower case, compared ignoring ASCII case. Pure
// functions on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "project_core/bundle_error.hpp"

namespace digest_core {
class Sha256;
}

namespace project_core {

// Incremental SHA-256 (digest_core's) over entry bytes, giving the text form;
// one object per thread.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Lower-case hexadecimal digest of everything fed; feed no more after.
    std::string finish_hex();

private:
    std::unique_ptr<digest_core::Sha256> hash_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Exactly 64 bytes of 0-9, a-f, A-F; else InvalidDigest with the name.
[[nodiscard]] std::expected<void, BundleError> validate_digest_hex(std::string_view name, std::string_view digest);

// InvalidDigest for a malformed expected text, DigestMismatch when the
// bytes hash to another digest.
[[nodiscard]] std::expected<void, BundleError> verify_digest(std::string_view name, std::span<const std::uint8_t> bytes,
                                                             std::string_view expected);

}  // namespace project_core

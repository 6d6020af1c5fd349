/*
 * Computes SHA-256 digests as hexadecimal text and checks bytes against a stated digest.
 * Sha256Hasher takes the data in pieces through update and ends with finish_hex; sha256_hex does
 * both for one block, and verify_digest builds on it.
 */
#include "project_core/bundle_digest.hpp"

#include <digest_core/sha256.hpp>

namespace project_core {

Sha256Hasher::Sha256Hasher() : hash_(std::make_unique<digest_core::Sha256>()) {}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) { hash_->update(std::as_bytes(bytes)); }

std::string Sha256Hasher::finish_hex() { return digest_core::hex_digest(hash_->finish()); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

// Accepts 64 hexadecimal digits in either case; an empty digest fails on its length.
std::expected<void, BundleError> validate_digest_hex(std::string_view name, std::string_view digest) {
    bool valid = digest.size() == 64;
    for (char c : digest) {
        valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!valid) return std::unexpected(BundleError{BundleError::InvalidDigest{std::string(name)}});
    return {};
}

std::expected<void, BundleError> verify_digest(std::string_view name, std::span<const std::uint8_t> bytes,
                                               std::string_view expected) {
    // Must come first: it guarantees 64 characters, so expected[i] below stays in range.
    if (auto valid = validate_digest_hex(name, expected); !valid) return valid;
    const std::string actual = sha256_hex(bytes);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char e = expected[i];
        // Folds the stated digest to lower case, so "AB" matches a computed "ab".
        if (e >= 'A' && e <= 'F') e = static_cast<char>(e - 'A' + 'a');
        if (e != actual[i]) return std::unexpected(BundleError{BundleError::DigestMismatch{std::string(name)}});
    }
    return {};
}

}  // namespace project_core

#include "project_core/bundle_digest.hpp"

#include <openssl/evp.h>

#include "pcm_core/precondition.hpp"

namespace project_core {

struct Sha256Hasher::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    pcm_core::require(state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1,
                      "SHA-256 could not be started");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    pcm_core::require(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

std::string Sha256Hasher::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    pcm_core::require(EVP_DigestFinal_ex(state_->context, digest, &length) == 1 && length == 32,
                      "SHA-256 could not be finished");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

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
    if (auto valid = validate_digest_hex(name, expected); !valid) return valid;
    const std::string actual = sha256_hex(bytes);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char e = expected[i];
        if (e >= 'A' && e <= 'F') e = static_cast<char>(e - 'A' + 'a');
        if (e != actual[i]) return std::unexpected(BundleError{BundleError::DigestMismatch{std::string(name)}});
    }
    return {};
}

}  // namespace project_core

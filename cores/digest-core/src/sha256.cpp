/*
 * Computes SHA-256 through one OpenSSL context per object: the constructor starts it, update feeds
 * it and finish closes it, with each OpenSSL result checked by require.
 */
#include "digest_core/sha256.hpp"

#include <openssl/evp.h>

#include <pcm_core/precondition.hpp>

namespace digest_core {

// OpenSSL's digest, which uses the processor's SHA instructions where there
// are any: the model runtime's library (37 MB) is hashed on every bind.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // The null test comes first, so initialisation never receives a missing context.
    pcm_core::require(state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1,
                      "SHA-256 context could not be created");
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    // An empty span may carry a null pointer; skipping it leaves the running digest unchanged.
    if (!bytes.empty()) {
        pcm_core::require(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    pcm_core::require(EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 && length == digest.size(),
                      "SHA-256 finish failed");
    return digest;
}

Sha256Digest sha256(std::span<const std::byte> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string hex_digest(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        // High four bits first, so 0xba becomes "ba" and 32 bytes give 64 characters.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace digest_core

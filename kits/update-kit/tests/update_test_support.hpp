// Helpers of the update kit's tests: a scratch directory under TMPDIR,
// whole-file reads and writes, and an Ed25519 publisher key that signs
// release records.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update_kit/release.hpp"

namespace update_kit_test {

// Owns one directory from construction to destruction: the constructor creates it under a unique
// name, and the destructor deletes it with whatever the test left inside.
class UpdateScratch {
public:
    // A directory under TMPDIR, or under `base` when one is given.
    explicit UpdateScratch(const std::filesystem::path& base = {}) {
        const char* tmp = std::getenv("TMPDIR");
        // A given base wins, then a TMPDIR that is set and not empty, then /tmp.
        const std::string parent = !base.empty() ? base.string() : tmp && *tmp ? tmp : "/tmp";
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and
        // afterwards it holds the directory's real name.
        std::string pattern = parent + "/update-kit-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~UpdateScratch() {
        // With an error code, a failed removal is dropped instead of thrown out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the former content. The parent folder has to exist, since the stream creates files but
// no folders.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lower-case hex with two digits a byte, 64 characters in all; the padding keeps byte 0x0a as
// "0a", not "a".
inline std::string sha256_text(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// A fresh Ed25519 key pair for the tests' publisher.
class TestPublisher {
public:
    TestPublisher() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        // A null pointer makes EVP_PKEY_keygen allocate the key; key_ then takes ownership.
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &key);
        key_.reset(key);
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        for (std::size_t i = 0; i < length; ++i) public_hex_ += fmt::format("{:02x}", raw[i]);
    }
    const std::string& public_hex() const { return public_hex_; }
    std::string sign(std::string_view product_id, const update_kit::Download& download) const {
        const std::string message = update_kit::signed_release_text(product_id, download);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // Ed25519 hashes the message itself, so no digest is named and the whole text goes through
        // one EVP_DigestSign call. The 64 signature bytes become 128 hex digits.
        EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSign(md.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += fmt::format("{:02x}", signature[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
    std::string public_hex_;
};

}  // namespace update_kit_test

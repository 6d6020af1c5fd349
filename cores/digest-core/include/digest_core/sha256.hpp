// SHA-256 (FIPS 180-4) of byte strings, fed in pieces: the identity of model
// files and runtime libraries, and the digests of bundle entries. Digests
// are 32 raw bytes; the text form is 64 lower-case hexadecimal characters.
// Allocates its state once per object; one object per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace digest_core {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    // The digest of everything fed so far; the object may not be fed again.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::byte> bytes);
std::string hex_digest(const Sha256Digest& digest);

}  // namespace digest_core

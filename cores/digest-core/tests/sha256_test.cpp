/*
 * Checks the digests against published values, then checks that feeding a message in pieces gives
 * the same result as hashing it at once.
 */
#include "digest_core/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace digest_core {
namespace {

// The result only views the text, which must outlive it; the string literals used here do.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The FIPS 180-2 examples and the digest of nothing.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex_digest(sha256(bytes_of(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_digest(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_digest(sha256(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const Sha256Digest abc = sha256(bytes_of("abc"));
    // Looks at the raw bytes directly, so their order is checked without hex_digest.
    EXPECT_EQ(abc[0], 0xba);
    EXPECT_EQ(abc[31], 0xad);
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::vector<std::byte> whole(100003);
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::byte>((i * 131 + 7) & 0xFF);
    Sha256 pieces;
    pieces.update({});
    // 100003 bytes make 24 pieces of 4099 and a last one of 1627. As 4099 is 3 more than a
    // multiple of 64, successive pieces start at shifting offsets within SHA-256's 64-byte blocks.
    for (std::size_t at = 0; at < whole.size(); at += 4099) {
        pieces.update(std::span(whole).subspan(at, std::min<std::size_t>(4099, whole.size() - at)));
    }
    EXPECT_EQ(pieces.finish(), sha256(whole));
}

}  // namespace
}  // namespace digest_core

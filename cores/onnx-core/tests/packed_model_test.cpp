// The packed model container: unpacking, its failure texts, and the packer
// as its exact inverse.
#include <gtest/gtest.h>

#include <zstd.h>

#include <numeric>

#include <fmt/format.h>
#include <lvmp_pack/pack_model.hpp>

#include "onnx_core/packed_model.hpp"
#include "digest_core/sha256.hpp"

namespace onnx_core {
namespace {

// Checks the packed container from both ends: what the packer writes must unpack to the same model
// bytes, and a damaged container must fail with a fixed text. Most tests generate a repeatable
// model, pack it, then unpack it as it is or after changing one part. The changes rely on the
// header layout: magic at bytes 0 to 3, version at 4, stride at 5, little-endian length at 6 to
// 13, SHA-256 at 14 to 45, and zstd frames from byte 46.
std::vector<std::byte> model_bytes(std::size_t n, std::uint32_t seed = 1) {
    // Deterministic, compressible but not trivial: a linear congruential
    // sequence folded into a few values.
    std::vector<std::byte> bytes(n);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same bytes on
        // each run.
        x = x * 1664525u + 1013904223u;
        // The result is one of seven values from 0 to 6 * 37 = 222, which fits a byte. With seed 1
        // the first x is 1015568748, its top byte is 60, 60 % 7 is 4, and the byte becomes 148.
        b = static_cast<std::byte>((x >> 24) % 7 * 37);
    }
    return bytes;
}

std::vector<std::byte> pack(std::span<const std::byte> model, std::uint8_t stride, std::size_t frame_bytes = 0) {
    auto container = lvmp_pack::pack_model(model, {stride, 3, frame_bytes});
    // ASSERT cannot be used in a function that returns a value. The error text is evaluated only
    // when the check fails.
    EXPECT_TRUE(container) << container.error();
    return container.value_or(std::vector<std::byte>{});
}

// Writes the lowest byte first: 1000 is 0x3E8 and becomes E8 03 followed by six zeros. The
// container must hold at least at + 8 bytes, since the index is not checked.
void set_le64(std::vector<std::byte>& container, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        container[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

// Folds both outcomes into one string, so a table can compare them and an unexpected success shows
// up as "ok N bytes".
std::string unpack_text(std::span<const std::byte> container) {
    auto restored = unpack_packed_model(container);
    return restored ? fmt::format("ok {} bytes", restored->size()) : restored.error();
}

TEST(BytePlanes, LayoutMatchesTheWorkedExample) {
    // Seven model bytes 0..6: stride 2 gives plane 0 = bytes 0,2,4, plane 1 =
    // bytes 1,3,5 and the odd last byte 6 after both; stride 4 gives one
    // element (planes of one byte: 0,1,2,3) and keeps 4,5,6 in place.
    std::vector<std::byte> model(7);
    for (std::size_t i = 0; i < model.size(); ++i) model[i] = std::byte(i);
    auto as_ints = [](const std::vector<std::byte>& v) {
        std::vector<int> out;
        for (auto b : v) out.push_back(static_cast<int>(b));
        return out;
    };
    EXPECT_EQ(as_ints(split_byte_planes(model, 2)), (std::vector<int>{0, 2, 4, 1, 3, 5, 6}));
    EXPECT_EQ(as_ints(split_byte_planes(model, 4)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    std::vector<std::byte> eight(8);
    for (std::size_t i = 0; i < eight.size(); ++i) eight[i] = std::byte(i);
    // Two whole elements, 0..3 and 4..7, and no tail: plane 0 takes the first byte of each (0, 4),
    // plane 1 the second (1, 5), and so on.
    EXPECT_EQ(as_ints(split_byte_planes(eight, 4)), (std::vector<int>{0, 4, 1, 5, 2, 6, 3, 7}));
    // With stride 1 there is a single plane, so the order does not change.
    EXPECT_EQ(as_ints(split_byte_planes(model, 1)), as_ints(model));
}

TEST(PackedModel, RoundTripsExactlyForEveryStrideAndLength) {
    struct Case {
        const char* name;
        std::size_t length;
        std::uint8_t stride;
        std::size_t frame_bytes;
    };
    // The odd lengths leave a tail outside the planes: 1001 is 2 * 500 + 1 and 1003 is 4 * 250 +
    // 3. A length of 3 with stride 4 has no whole element, so all of it is tail.
    const std::vector<Case> cases = {
        {"stride 1", 1000, 1, 0},
        {"stride 2, odd length", 1001, 2, 0},
        {"stride 4, length 4k+3", 4 * 250 + 3, 4, 0},
        {"stride 4, length 4k+1", 4 * 250 + 1, 4, 0},
        {"stride 4, shorter than one element", 3, 4, 0},
        {"empty model", 0, 2, 0},
        {"several frames", 300000, 4, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = model_bytes(c.length);
        const auto container = pack(model, c.stride, c.frame_bytes);
        EXPECT_EQ(static_cast<std::uint8_t>(container[5]), c.stride);
        const auto restored = unpack_packed_model(container);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(*restored, model);
    }
}

TEST(PackedModel, FailuresCarryTheirTexts) {
    const auto model = model_bytes(5000);
    const auto good = pack(model, 2);
    struct Case {
        const char* name;
        std::vector<std::byte> container;
        std::string expected;
    };
    std::vector<Case> cases;
    // One byte short of the 46-byte header.
    cases.push_back({"45 bytes", std::vector<std::byte>(good.begin(), good.begin() + 45), "invalid packed-model header"});
    {
        auto c = good;
        c[0] = std::byte{'X'};
        cases.push_back({"wrong magic", c, "invalid packed-model header"});
    }
    {
        auto c = good;
        c[4] = std::byte{2};
        cases.push_back({"version 2", c, "invalid packed-model header"});
    }
    // 8 is refused although it is a power of two, as is 0. fmt prints a uint8_t as a number, so
    // the text reads 3 and not a control character.
    for (const std::uint8_t stride : {3, 0, 8}) {
        auto c = good;
        c[5] = std::byte{stride};
        cases.push_back({"bad stride", c, fmt::format("invalid packed-model stride: {}", stride)});
    }
    cases.push_back({"payload cut inside the last frame", std::vector<std::byte>(good.begin(), good.end() - 3),
                     "packed-model zstd decode failed: incomplete frame"});
    // A bare header counts as an incomplete frame, not as an empty model.
    cases.push_back({"no payload", std::vector<std::byte>(good.begin(), good.begin() + 46),
                     "packed-model zstd decode failed: incomplete frame"});
    {
        // The payload may hold several frames, so bytes after a frame are read as the start of
        // another. These four do not match a zstd frame's magic number.
        auto c = good;
        c.push_back(std::byte{0x55});
        c.push_back(std::byte{0x66});
        c.push_back(std::byte{0x77});
        c.push_back(std::byte{0x88});
        cases.push_back({"garbage after the frame", c, "packed-model zstd decode failed: Unknown frame descriptor"});
    }
    {
        auto c = good;
        // The digest still fits the model, so the length field alone must cause the failure.
        set_le64(c, 6, model.size() + 1);
        cases.push_back({"length one too large", c,
                         fmt::format("packed-model length mismatch: expected {}, decoded {}", model.size() + 1, model.size())});
    }
    {
        auto c = good;
        set_le64(c, 6, model.size() - 1);
        cases.push_back({"length one too small", c,
                         fmt::format("packed-model length mismatch: expected {}, decoded {}", model.size() - 1, model.size())});
    }
    {
        auto c = good;
        // 14 + 31 = 45 is the digest's last byte, so a comparison that stopped early would miss
        // this change.
        c[14 + 31] ^= std::byte{1};
        cases.push_back({"digest differs", c, "packed-model SHA-256 verification failed"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack_text(c.container), c.expected);
    }
}

TEST(PackedModel, DigestIsCheckedOnTheRestoredBytesNotTheDecodedPlanes) {
    // With stride 4 the planes differ from the model; a header carrying the
    // planes' digest must fail, the model's digest must pass.
    const auto model = model_bytes(4003);
    auto container = pack(model, 4);
    // Shows that the container is good before its digest is swapped, so the later failure can come
    // only from the swap.
    ASSERT_EQ(unpack_text(container), "ok 4003 bytes");
    const auto planes_digest = digest_core::sha256(split_byte_planes(model, 4));
    std::transform(planes_digest.begin(), planes_digest.end(), container.begin() + 14,
                   [](std::uint8_t b) { return std::byte{b}; });
    EXPECT_EQ(unpack_text(container), "packed-model SHA-256 verification failed");
}

TEST(PackedModel, SmallContainerClaimingAHugeExpansionStopsAtLengthPlusOne) {
    // 64 MiB of zeros compress to a few kilobytes; the header claims only
    // 1000 bytes. Decoding must stop right after byte 1001 instead of
    // producing all 64 MiB.
    const std::size_t real = 64u << 20;
    const std::vector<std::byte> zeros(real);
    std::vector<std::byte> container(46);
    const auto header = pack(model_bytes(10), 1);
    // Borrowing a real header gives a valid magic, version and stride 1. Its digest belongs to
    // another model, but the length mismatch is reported first.
    std::copy(header.begin(), header.begin() + 46, container.begin());
    set_le64(container, 6, 1000);
    // The bound is the worst-case output size, so compression cannot run out of room.
    std::vector<std::byte> frame(ZSTD_compressBound(real));
    const std::size_t written = ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3);
    ASSERT_FALSE(ZSTD_isError(written));
    container.insert(container.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written));
    // Under 64 KiB for 64 MiB of zeros means an expansion of more than 1024 times.
    ASSERT_LT(container.size(), 64u * 1024);
    // One byte beyond the claim is enough to prove it wrong, hence 1001.
    EXPECT_EQ(unpack_text(container), "packed-model length mismatch: expected 1000, decoded 1001");

    // Zero is a valid length for an empty model, so the limit has to work there too and stop after
    // one byte.
    set_le64(container, 6, 0);
    EXPECT_EQ(unpack_text(container), "packed-model length mismatch: expected 0, decoded 1");
}

TEST(PackedModel, PackerRefusesAStrideTheContainerDoesNotAllow) {
    const auto model = model_bytes(10);
    // The first 3 is the stride. Packer and unpacker report a bad one with the same text.
    const auto container = lvmp_pack::pack_model(model, {3, 3, 0});
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error(), "invalid packed-model stride: 3");
}

}  // namespace
}  // namespace onnx_core

// Model files on disk: lookup with the packed sibling, storage forms, the
// identity of the effective bytes, and the read-once route.
#include <gtest/gtest.h>

#include <type_traits>

#include <fmt/format.h>
#include <lvmp_pack/pack_model.hpp>

#include "digest_core/sha256.hpp"
#include "onnx_core/model_file.hpp"
#include "onnx_core/sha256.hpp"
#include "onnx_core/verified_model.hpp"
#include "test_support.hpp"

namespace onnx_core {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// The hasher's onnx_core names are digest_core's.
static_assert(std::is_same_v<Sha256, digest_core::Sha256> && std::is_same_v<Sha256Digest, digest_core::Sha256Digest>);

// Checks that a model gives the same bytes, size and SHA-256 whether it lies on disk plain or in a
// packed container. Each test writes one sample model, its container or a damaged file into a
// scratch directory, then asks for it mostly by the plain .onnx name, so lookup, unpacking and
// hashing are exercised together. Two routes are compared: one returns the identity alone, the
// other returns the bytes along with it. Failures are mostly compared by their full text, so
// rewording a message breaks these tests.
std::vector<std::byte> plain_model() { return testing::read_file(testing::test_model("two_inputs.onnx")); }

// The stride must be 1, 2 or 4; value() throws if the packer refuses, so a test cannot go on with
// a missing container.
std::vector<std::byte> packed(std::span<const std::byte> model, std::uint8_t stride) {
    return lvmp_pack::pack_model(model, {stride, 3, 0}).value();
}

TEST(ModelFile, LookupPrefersThePlainNameThenThePackedSibling) {
    ScratchDir dir;
    const auto model = plain_model();
    const auto container = packed(model, 2);
    // File names are relative to the row's directory. An empty resolved means that lookup must
    // find nothing.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::byte>>> files;
        std::optional<std::string> resolved;
        bool resolved_is_packed;
    };
    // Two rows cross name and content on purpose: a container named model.onnx counts as packed
    // and a plain model named .lvmp does not, so the content decides and not the suffix.
    const std::vector<Case> cases = {
        {"both present: plain name wins", {{"model.onnx", model}, {"model.onnx.lvmp", container}}, "model.onnx", false},
        {"only the sibling", {{"model.onnx.lvmp", container}}, "model.onnx.lvmp", true},
        {"a container under the plain name", {{"model.onnx", container}}, "model.onnx", true},
        {"a .lvmp without the magic is plain", {{"model.onnx.lvmp", model}}, "model.onnx.lvmp", false},
        {"neither", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row keeps files of an earlier row from satisfying the lookup.
        ScratchDir case_dir;
        for (const auto& [name, bytes] : c.files) {
            testing::write_file(case_dir / name, bytes);
        }
        const auto resolved = resolve_model_path(case_dir / "model.onnx");
        // ASSERT leaves the test on a mismatch, so past the next check both optionals hold a
        // value.
        ASSERT_EQ(resolved.has_value(), c.resolved.has_value());
        if (!resolved) {
            continue;
        }
        EXPECT_EQ(*resolved, case_dir / *c.resolved);
        EXPECT_EQ(is_packed_model_file(*resolved), c.resolved_is_packed);
        // Whatever the form, the effective bytes are the model's.
        const auto bytes = read_model_bytes(case_dir / "model.onnx");
        // The read was asked for by the plain name, not by the resolved path, so read_model_bytes
        // has to do the sibling lookup itself.
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, model);
    }
    // The suffix is added to the whole file name; .onnx is not replaced.
    EXPECT_EQ(packed_model_sibling("/m/model.onnx"), fs::path("/m/model.onnx.lvmp"));
}

TEST(ModelFile, PackedSignatureNeedsFiveBytes) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool packed;
    };
    // The four letters and the version byte 1 are all needed. The version 2 row is 8 bytes long,
    // so its version byte and not its length turns it down.
    const std::vector<Case> cases = {
        {"magic and version", std::string("LVMP\x01", 5), true},
        {"magic only", "LVMP", false},
        {"version 2", std::string("LVMP\x02rest", 8), false},
        {"short", "LV", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text(dir / "f", c.content);
        EXPECT_EQ(is_packed_model_file(dir / "f"), c.packed);
    }
    // A missing file and a directory both give plain false, so a caller cannot tell them from a
    // file that is not packed.
    EXPECT_FALSE(is_packed_model_file(dir / "missing"));
    EXPECT_FALSE(is_packed_model_file(dir.path()));
}

TEST(ModelFile, IdentityIsTheSameForPlainAndPackedStorage) {
    ScratchDir dir;
    const auto model = plain_model();
    testing::write_file(dir / "plain.onnx", model);
    // No packed.onnx is written, so reading that name below can succeed only through this sibling.
    testing::write_file(dir / "packed.onnx.lvmp", packed(model, 4));
    const auto plain = read_verified_model(dir / "plain.onnx");
    const auto from_container = read_verified_model(dir / "packed.onnx");
    ASSERT_TRUE(plain) << to_string(plain.error());
    ASSERT_TRUE(from_container) << to_string(from_container.error());
    // The size is that of the model after unpacking, not of the container on disk.
    EXPECT_EQ(plain->bytes, model.size());
    EXPECT_EQ(plain->sha256, digest_core::hex_digest(digest_core::sha256(model)));
    EXPECT_EQ(from_container->bytes, plain->bytes);
    EXPECT_EQ(from_container->sha256, plain->sha256);
}

TEST(ModelFile, FailuresAreUnavailableWithTheirTexts) {
    ScratchDir dir;
    auto container = packed(plain_model(), 1);
    // Byte 14 is the first byte of the digest in the header. Flipping one bit leaves header and
    // payload readable, so only the final digest comparison can fail.
    container[14] ^= std::byte{1};
    testing::write_file(dir / "bad.onnx", container);
    testing::write_text(dir / "unreadable.onnx", "x", 0000);

    const auto missing = read_verified_model(dir / "none.onnx");
    ASSERT_FALSE(missing);
    // The message names the path that was asked for and does not mention the sibling that was
    // tried as well.
    EXPECT_EQ(to_string(missing.error()),
              fmt::format("model runtime unavailable: ONNX model file was not found: {}", (dir / "none.onnx").string()));

    const auto bad = read_verified_model(dir / "bad.onnx");
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_string(bad.error()), "model runtime unavailable: packed-model SHA-256 verification failed");

    // This route returns bare text, without the "model runtime unavailable: " that to_string puts
    // in front of the other route's error.
    EXPECT_EQ(read_model_bytes(dir / "none.onnx").error(),
              fmt::format("ONNX model file was not found: {}", (dir / "none.onnx").string()));

    if (::geteuid() != 0) {  // root reads files whatever their mode
        const auto unreadable = read_verified_model(dir / "unreadable.onnx");
        ASSERT_FALSE(unreadable);
        // message() also leaves out that prefix. The two routes word the same failure differently:
        // "failed to open" here, "failed to read" below.
        EXPECT_EQ(unreadable.error().message(),
                  fmt::format("failed to open ONNX model {}: Permission denied", (dir / "unreadable.onnx").string()));
        EXPECT_EQ(read_model_bytes(dir / "unreadable.onnx").error(),
                  fmt::format("failed to read ONNX model {}: Permission denied", (dir / "unreadable.onnx").string()));
    }
    const auto directory = read_verified_model(dir.path() / ".");
    ASSERT_FALSE(directory);  // a directory is not a regular file: neither it nor "..lvmp" resolves
}

TEST(VerifiedModel, BytesReadOnceCarryTheirOwnIdentity) {
    ScratchDir dir;
    const auto model = plain_model();
    testing::write_file(dir / "plain.onnx", model);
    testing::write_file(dir / "packed.onnx.lvmp", packed(model, 2));
    for (const char* name : {"plain.onnx", "packed.onnx"}) {
        SCOPED_TRACE(name);
        // A piece size that does not divide the file exercises partial reads.
        const auto verified = read_verified_model_bytes(dir / name, {7, nullptr});
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->bytes, model);
        EXPECT_EQ(verified->identity.bytes, model.size());
        EXPECT_EQ(verified->identity.sha256, digest_core::hex_digest(digest_core::sha256(model)));
        // The flag tells how the model was stored, even though the caller named packed.onnx and
        // the sibling was read.
        EXPECT_EQ(verified->packed, std::string_view(name) == "packed.onnx");
        // The route that returns only the identity must agree with the one that returns the bytes
        // too.
        const auto identity = read_verified_model(dir / name);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->sha256, verified->identity.sha256);
    }
}

TEST(VerifiedModel, CancellationIsSeenBeforeAReadAndFailuresKeepTheirTexts) {
    ScratchDir dir;
    testing::write_file(dir / "plain.onnx", plain_model());
    CancelToken token;
    // Cancelling before the call makes the outcome independent of timing: the file is readable, so
    // only the token can stop the read.
    token.cancel();
    const auto cancelled = read_verified_model_bytes(dir / "plain.onnx", {65536, &token});
    ASSERT_FALSE(cancelled);
    // The error is a variant, which lets a caller tell a cancelled read from a failed one.
    EXPECT_TRUE(std::holds_alternative<ModelReadCancelled>(cancelled.error()));

    const auto missing = read_verified_model_bytes(dir / "none.onnx");
    ASSERT_FALSE(missing);
    // std::get throws when the variant holds the other type, so the type is asserted first.
    ASSERT_TRUE(std::holds_alternative<ModelRuntimeError>(missing.error()));
    EXPECT_EQ(to_string(std::get<ModelRuntimeError>(missing.error())),
              fmt::format("model runtime unavailable: ONNX model file was not found: {}", (dir / "none.onnx").string()));

    auto container = packed(plain_model(), 2);
    // Byte 5 of the header is the stride. Everything else stays valid, so the message has to name
    // the stride.
    container[5] = std::byte{3};
    testing::write_file(dir / "bad.onnx", container);
    const auto bad = read_verified_model_bytes(dir / "bad.onnx");
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_string(std::get<ModelRuntimeError>(bad.error())),
              "model runtime unavailable: invalid packed-model stride: 3");
}

}  // namespace
}  // namespace onnx_core

/*
 * Follows the model file from its name to its use: the built-in descriptor, the search through
 * root directories, the check of size and digest, and the thread count for the session. The search
 * tests build small directory trees with dummy text files, since resolve_stem_model looks for a
 * file and does not check its content. The verification test needs a real file whose digest
 * matches the descriptor, and compares with the sha256sum command as an independent source. The
 * thread test sets and clears an environment variable of the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "demix_core/stem_model.hpp"
#include "test_support.hpp"

namespace demix_core {
namespace {

using testing::ScratchDir;

const char* kFile = "htdemucs_6s_fp16weights.onnx";

TEST(StemModelDescriptorRecord, SourcesKindsAndSegments) {
    const auto& d = stem_model_descriptor();
    EXPECT_EQ(d.id, "htdemucs_6s_onnx");
    EXPECT_EQ(d.file_name, kFile);
    EXPECT_EQ(d.segment, 343'980u);
    // The hop is three quarters of the segment, so neighbouring segments share the last quarter.
    EXPECT_EQ(d.hop, 257'985u);
    // The source names, the kinds and the model index must agree position by position, as model
    // output i is taken to be source i.
    for (std::size_t i = 0; i < kStemSourceCount; ++i) {
        EXPECT_EQ(StemKind::from_name(d.sources[i]).tag(), d.kinds[i]);
        EXPECT_EQ(StemKind::from_name(d.sources[i]).model_index(), i);
    }
}

TEST(StemModelLookup, CandidatesInOrder) {
    ScratchDir first, second;
    std::filesystem::create_directories(first / "models/htdemucs-6s");
    std::filesystem::create_directories(first / "htdemucs-6s");
    // A directory named like the model file is no match.
    std::filesystem::create_directories(first / "htdemucs-6s" / kFile);
    std::filesystem::create_directories(second / "htdemucs-6s");
    testing::write_text(second / "htdemucs-6s" / kFile, "model");
    // The first root offers an empty models/htdemucs-6s and a directory with the file's name,
    // neither of which counts, so the search goes on to the second root.
    auto found = resolve_stem_model({{first.path(), second.path()}, std::nullopt});
    ASSERT_TRUE(found) << to_string(found.error());
    EXPECT_EQ(*found, second.path() / "htdemucs-6s" / kFile);

    testing::write_text(first / "models/htdemucs-6s" / kFile, "model");
    // Removes the empty directory, as a file cannot be created under a name that a directory
    // holds. The first root then has the model in both places, and models/htdemucs-6s wins.
    std::filesystem::remove(first / "htdemucs-6s" / kFile);
    testing::write_text(first / "htdemucs-6s" / kFile, "model");
    EXPECT_EQ(*resolve_stem_model({{first.path(), second.path()}, std::nullopt}),
              first.path() / "models/htdemucs-6s" / kFile);

    // An explicit path switches the search off: the first root does hold the model, yet the
    // missing file is an error.
    auto explicit_missing = resolve_stem_model({{first.path()}, first / "missing.onnx"});
    ASSERT_FALSE(explicit_missing);
    EXPECT_EQ(to_string(explicit_missing.error()),
              "model not found: explicit universal stem model is not a file: " + (first / "missing.onnx").string());
    EXPECT_EQ(*resolve_stem_model({{}, second / "htdemucs-6s" / kFile}), second / "htdemucs-6s" / kFile);

    ScratchDir empty;
    // The root "other" does not exist, which is no error in itself. The message lists both
    // candidates of both roots in search order.
    auto missing = resolve_stem_model({{empty.path(), empty / "other"}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "model not found: universal six-stem model `htdemucs_6s_fp16weights.onnx` was not found; searched " +
                  (empty / "models/htdemucs-6s" / kFile).string() + ", " + (empty / "htdemucs-6s" / kFile).string() +
                  ", " + (empty / "other/models/htdemucs-6s" / kFile).string() + ", " +
                  (empty / "other/htdemucs-6s" / kFile).string());
}

std::string sha256sum(const std::filesystem::path& path) {
    // The command prints the digest as 64 hex digits, then the file name, so the first 64
    // characters are the digest.
    return testing::run_command("sha256sum '" + path.string() + "'").substr(0, 64);
}

TEST(StemModelVerify, TheBuildsIdentityPassesAndOthersFail) {
    const auto tiny = testing::test_model("six_stem_gains.onnx");
    // The test build carries the tiny model's identity (see CMakeLists).
    ASSERT_EQ(stem_model_descriptor().sha256, sha256sum(tiny));
    ASSERT_EQ(stem_model_descriptor().bytes, std::filesystem::file_size(tiny));

    std::vector<SeparationProgress> reports;
    SeparationRequest request;
    // The callback holds a reference to reports, so the vector must outlive the request.
    request.progress = std::make_shared<SeparationProgressCallback>(
        [&](const SeparationProgress& p) { reports.push_back(p); });
    auto verified = verify_stem_model(tiny, &request);
    ASSERT_TRUE(verified) << to_string(verified.error());
    EXPECT_EQ(*verified, tiny);
    // One report at the start and one at the end of the check, 0.02 and 0.08, both as stage 2.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].stage, 2);
    EXPECT_FLOAT_EQ(reports[0].fraction, 0.02f);
    EXPECT_FLOAT_EQ(reports[1].fraction, 0.08f);

    const auto other = testing::test_model("five_stem_gains.onnx");
    // The request is optional; without it the check runs with no progress and no cancelling.
    auto mismatch = verify_stem_model(other);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(to_string(mismatch.error()), "model integrity check failed, expected " +
                                               std::string(stem_model_descriptor().sha256) + ", actual " +
                                               sha256sum(other));

    ScratchDir dir;
    auto absent = verify_stem_model(dir / "none.onnx");
    ASSERT_FALSE(absent);
    EXPECT_EQ(to_string(absent.error()), "model not found: " + (dir / "none.onnx").string());

    // A request has no cancel token until one is put in place. It is set before the call here, so
    // even the first report must be missing.
    request.cancel.emplace();
    request.cancel->cancel();
    reports.clear();
    auto stopped = verify_stem_model(tiny, &request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(to_string(stopped.error()), "operation cancelled");
    EXPECT_TRUE(reports.empty());

    // This builds an identity from the path alone, without a check, and both paths name the same
    // file.
    const auto identity = stem_model_identity(tiny);
    EXPECT_EQ(identity.model_path, tiny);
    EXPECT_EQ(identity.session_path, tiny);
    EXPECT_EQ(identity.descriptor, &stem_model_descriptor());
}

// A valid value is digits with at most one plus sign in front, and not zero. Anything else, a
// leading space or a number too large to hold included, falls back to the processor count. The
// result stays within 1..8: 32 gives 8, and an unset variable with 0 processors gives 1.
TEST(StemModelThreads, VariableRules) {
    const struct {
        std::optional<std::string_view> value;
        unsigned cpus;
        unsigned threads;
    } rows[] = {
        {"4", 16, 4},  {"+4", 16, 4}, {"32", 16, 8}, {"0", 3, 3},   {"-4", 3, 3},        {"four", 3, 3},
        {"", 3, 3},    {" 4", 3, 3},  {"++4", 3, 3}, {"+", 3, 3},   {std::nullopt, 16, 8}, {std::nullopt, 0, 1},
        {"99999999999999999999999", 2, 2}, {"1", 16, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.value.value_or("(unset)")) + " / " + std::to_string(row.cpus));
        EXPECT_EQ(separation_intra_threads(row.value, row.cpus), row.threads);
    }
    ::setenv("AUDIO_CORE_ORT_INTRA_THREADS", "+3", 1);
    // The call without arguments takes its value from the environment variable, here "+3".
    EXPECT_EQ(separation_intra_threads(), 3u);
    ::unsetenv("AUDIO_CORE_ORT_INTRA_THREADS");
    // With the variable cleared the result depends on the machine, so the test can check its
    // limits but no exact figure.
    const unsigned available = separation_intra_threads();
    EXPECT_GE(available, 1u);
    EXPECT_LE(available, 8u);
}

}  // namespace
}  // namespace demix_core

/*
 * Checks how the Basic Pitch model file is found and reported, and how many threads its session
 * gets. The lookup tests build small directory trees under a temporary root and pass search roots,
 * and sometimes an explicit path, to locate_basic_pitch_model. Their files hold arbitrary bytes,
 * since the lookup goes by place, name and file type and quotes the digest only in its message.
 * One test needs the real converted model in the source tree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pitch_core/basic_pitch_model.hpp"

namespace pitch_core {
namespace {

namespace fs = std::filesystem;

class ModelLookup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bp-lookup-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the pattern must be writable, and it
        // holds the real directory name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path write(const fs::path& relative, std::string_view bytes = "model") {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before a lookup reads it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path root_;
};

TEST_F(ModelLookup, CandidatesInOrder) {
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    write("models/basic-pitch-onnx/model.ort");
    write("basic-pitch-onnx/model.onnx");
    auto status = locate_basic_pitch_model({{other, root_}, std::nullopt});
    // The directory counts before the extension: the .ort under models/ wins over the .onnx
    // outside it. Once models/ also holds a .onnx, that one wins. The empty first root is simply
    // passed over.
    EXPECT_EQ(status.path, root_ / "models/basic-pitch-onnx/model.ort");
    write("models/basic-pitch-onnx/model.onnx");
    status = locate_basic_pitch_model({{other, root_}, std::nullopt});
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.runtime, "onnx");
    EXPECT_EQ(status.model_id, "basic-pitch-onnx");
    EXPECT_EQ(status.path, root_ / "models/basic-pitch-onnx/model.onnx");
}

TEST_F(ModelLookup, ExplicitPath) {
    const fs::path in_root = write("basic-pitch-onnx/model.ort");
    // The extension is compared without regard to case. A path with another extension, or one that
    // does not exist, is no error: the lookup goes on to the roots and is still ready.
    const struct { const char* name; bool taken; } rows[] = {
        {"mine.ONNX", true}, {"mine.Ort", true}, {"mine.bin", false}, {"mine", false}, {"missing.onnx", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path explicit_path = root_ / "explicit" / row.name;
        if (std::string_view(row.name) != "missing.onnx") {
            write(fs::path("explicit") / row.name);
        }
        const auto status = locate_basic_pitch_model({{root_}, explicit_path});
        EXPECT_TRUE(status.ready);
        EXPECT_EQ(status.path, row.taken ? explicit_path : in_root);
    }
    // A directory with the right extension is refused as well, so the name alone is not enough.
    fs::create_directories(root_ / "dir.onnx");
    EXPECT_EQ(locate_basic_pitch_model({{root_}, root_ / "dir.onnx"}).path, in_root);
}

TEST_F(ModelLookup, NotFound) {
    fs::create_directories(root_ / "models/basic-pitch-onnx/model.onnx");  // a directory, not a file
    const auto status = locate_basic_pitch_model({{root_, root_ / "nowhere"}, std::nullopt});
    EXPECT_FALSE(status.ready);
    EXPECT_FALSE(status.path.has_value());
    EXPECT_EQ(status.message, "Basic Pitch ONNX model is not available in the explicitly configured model paths.");
}

TEST_F(ModelLookup, ReadyMessageQuotesTheDigestOfTheFileFound) {
    // SHA-256 of the five bytes "model", from sha256sum.
    write("basic-pitch-onnx/model.onnx", "model");
    const auto status = locate_basic_pitch_model({{root_}, std::nullopt});
    // Ready despite the wrong digest: a mismatch changes the message, not the outcome.
    ASSERT_TRUE(status.ready);
    EXPECT_EQ(status.message,
              "Basic Pitch ONNX model is ready (SHA-256 "
              "9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4, which differs from the expected " +
                  std::string(expected_basic_pitch_model_sha256()) + ").");
}

TEST(ModelLookupShipped, ProvisionedModelIsReadyWithItsPinnedDigest) {
    const fs::path root = fs::path(LORVANE_SOURCE_DIR) / "cores/pitch-core";
    const auto status = locate_basic_pitch_model({{root}, std::nullopt});
    ASSERT_TRUE(status.ready) << "run scripts/setup to convert the Basic Pitch model";
    // With a matching digest the message ends after the hash, without the part about a difference.
    EXPECT_EQ(status.message, "Basic Pitch ONNX model is ready (SHA-256 " +
                                  std::string(expected_basic_pitch_model_sha256()) + ").");
}

TEST(BasicPitchThreads, HalfTheProcessorsBetweenTwoAndSix) {
    // Halved with the remainder dropped, then held within 2..6: 7 gives 3, and 16 gives 8, cut to
    // 6. The 0 matters because std::thread::hardware_concurrency may return it when the count is
    // unknown.
    const struct { unsigned processors, threads; } rows[] = {
        {0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {10, 5}, {12, 6}, {16, 6}, {128, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.processors);
        EXPECT_EQ(basic_pitch_thread_count(row.processors), row.threads);
    }
}

}  // namespace
}  // namespace pitch_core

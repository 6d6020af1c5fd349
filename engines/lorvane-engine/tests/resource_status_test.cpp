/*
 * Checks how resource status is reported as JSON and how the chord and stem models are found on
 * disk. The lookup tests build a throwaway directory, point LORVANE_RESOURCES at it for the length
 * of the test, and add stub files step by step, so each expectation depends on the files created
 * before it.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/resources/resource_status.hpp"
#include "lorvane_engine/service/harmony/chord_models.hpp"

namespace lorvane_engine {
namespace {

namespace fs = std::filesystem;

class ScopedStatusEnv {
public:
    // The name is kept as a bare pointer, so it must outlive the object; the tests pass string
    // literals.
    ScopedStatusEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string because the later setenv may invalidate the pointer getenv
            // returned.
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedStatusEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was not set before, which makes the destructor unset it rather than
    // leave it as an empty string.
    std::optional<std::string> old_;
};

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "model";
}

TEST(ResourceStatus, SerialisesTheFourFlagsInTheirOrder) {
    EXPECT_EQ(resource_status_json({}),
              "{\n  \"onnxRuntime\": false,\n  \"basicPitch\": false,\n  \"htdemucs6s\": false,\n  \"btc170\": false\n}");
    EXPECT_EQ(resource_status_json({true, false, true, false}),
              "{\n  \"onnxRuntime\": true,\n  \"basicPitch\": false,\n  \"htdemucs6s\": true,\n  \"btc170\": false\n}");
}

TEST(ResourceStatus, TheEnvironmentDirectoryIsSearchedFirst) {
    std::string pattern = (fs::temp_directory_path() / "lorvane-res-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer of pattern.
    const fs::path root = ::mkdtemp(pattern.data());
    const ScopedStatusEnv env("LORVANE_RESOURCES", root.string());

    EXPECT_FALSE(find_chord_models_in(root / "models/btc-170"));
    // One model of the pair is not enough.
    touch(root / "btc-170/btc-170-log-cqt.onnx");
    EXPECT_FALSE(find_chord_models_in(root / "btc-170"));
    touch(root / "btc-170/btc-170-cqt.onnx");
    EXPECT_EQ(find_chord_models_in(root / "btc-170"), root / "btc-170/btc-170-log-cqt.onnx");
    EXPECT_EQ(locate_chord_models(), root / "btc-170/btc-170-log-cqt.onnx");
    // "models/btc-170" comes before "btc-170" of the same directory.
    touch(root / "models/btc-170/btc-170-log-cqt.onnx");
    touch(root / "models/btc-170/btc-170-cqt.onnx");
    EXPECT_EQ(locate_chord_models(), root / "models/btc-170/btc-170-log-cqt.onnx");

    touch(root / "models/htdemucs-6s/htdemucs_6s_fp16weights.onnx");
    EXPECT_EQ(check_stem_model(), root / "models/htdemucs-6s/htdemucs_6s_fp16weights.onnx");
    const ResourceStatus status = resource_status();
    EXPECT_TRUE(status.htdemucs6s);
    EXPECT_TRUE(status.btc170);
    fs::remove_all(root);
}

TEST(ResourceStatus, AMissingSeparationModelGivesTheSoloTakeAdvice) {
    std::string pattern = (fs::temp_directory_path() / "lorvane-res-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    const ScopedStatusEnv env("LORVANE_RESOURCES", root.string());
    // LORVANE_RESOURCES is searched first but not alone, so a model in a later directory can still
    // be found despite the empty root.
    if (check_stem_model()) {
        GTEST_SKIP() << "a separation model is installed elsewhere on this machine";
    }
    EXPECT_EQ(check_stem_model().error(),
              "Piano separation requires the local separation model. Choose Keyboard recording for a solo take.");
    fs::remove_all(root);
}

}  // namespace
}  // namespace lorvane_engine

/*
 * Checks the order in which resource directories are searched and how the ONNX Runtime library is
 * picked. The first two tests mostly pass made-up origins and compare path lists. The last two use
 * the real source checkout and skip themselves when workspace_root() gives none.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/resources/resources_lookup.hpp"

namespace lorvane_engine {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        // A null value unsets the variable, while "" sets it to an empty string; the tests below
        // need both.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ResourcesLookup, DirectoriesFollowTheirOrder) {
    // The executable path yields four entries: resources beside it, its own directory, then the
    // two under the sibling Resources.
    const ResourceOrigins origins{"/env/res", "/opt/app/bin/lorvane", "/home/u/.local/share", "/ws"};
    EXPECT_EQ(resource_directories(origins),
              (std::vector<fs::path>{"/env/res", "/opt/app/bin/resources", "/opt/app/bin", "/opt/app/Resources/resources",
                                     "/opt/app/Resources", "/home/u/.local/share/lorvane", "/ws/cores/pitch-core",
                                     "/ws/products/lorvane"}));
    // Relative entries are never searched; missing origins drop out.
    EXPECT_EQ(resource_directories({"res", std::nullopt, "rel/share", std::nullopt}), (std::vector<fs::path>{}));
    {
        // An empty variable counts as no override.
        const ScopedEnv empty("LORVANE_RESOURCES", "");
        EXPECT_FALSE(current_resource_origins().override_dir);
    }
    // For an executable directly under the root, the Resources entries drop out.
    EXPECT_EQ(resource_directories({std::nullopt, "/lorvane", std::nullopt, std::nullopt}),
              (std::vector<fs::path>{"/resources", "/"}));
}

TEST(ResourcesLookup, RuntimeSearchAddsEachDirectoryOnce) {
    // "/r" and "/r//" name one directory and count once, and "/ws/third-party" keeps its place
    // ahead of "/x".
    const auto search = runtime_search(std::nullopt, {"/r", "/r//", "/ws/third-party", "/x"}, fs::path("/ws"));
    EXPECT_FALSE(search.explicit_path);
    EXPECT_EQ(search.directories,
              (std::vector<fs::path>{"/r/onnxruntime", "/r/models/onnxruntime", "/ws/third-party/onnxruntime",
                                     "/ws/third-party/models/onnxruntime", "/x/onnxruntime", "/x/models/onnxruntime"}));
    // An empty explicit path is still passed on as explicit.
    EXPECT_EQ(runtime_search(fs::path(""), {}, std::nullopt).explicit_path, fs::path(""));
}

TEST(ResourcesLookup, SourceCheckoutIsTheWorkspaceRoot) {
    if (!workspace_root()) {
        GTEST_SKIP() << "built without the source checkout fallback";
    }
    EXPECT_EQ(fs::weakly_canonical(*workspace_root()), fs::weakly_canonical(LORVANE_SOURCE_DIR));
    const auto directories = locate_resources();
    // Stops the test before back() could be called on an empty list.
    ASSERT_GE(directories.size(), 2u);
    EXPECT_EQ(directories.back(), *workspace_root() / "products/lorvane");
}

TEST(ResourcesLookup, RuntimeIsFoundInTheCheckoutUnlessTheEnvironmentNamesAFile) {
    if (!workspace_root()) {
        GTEST_SKIP() << "built without the source checkout fallback";
    }
    // Keeps a value from the caller's environment from putting other directories into the search.
    const ScopedEnv no_resources("LORVANE_RESOURCES", nullptr);
    {
        const ScopedEnv unset("ORT_DYLIB_PATH", nullptr);
        const auto identity = locate_onnx_runtime();
        ASSERT_TRUE(identity) << identity.error();
        // The hash and the file name below pin one exact library, so replacing it means updating
        // both.
        EXPECT_EQ(identity->sha256, "57625571931dd813257ed422fe73ba2c25aadcc5640d9c6743e71540135c227e");
        EXPECT_EQ(identity->path,
                  fs::canonical(fs::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0"));
    }
    {
        // An explicit path that is a directory gives an error, with no fall back to the checkout's
        // library that the block above finds.
        const ScopedEnv directory("ORT_DYLIB_PATH", LORVANE_SOURCE_DIR);
        const auto identity = locate_onnx_runtime();
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), std::string("model runtime unavailable: explicit ONNX Runtime library is not a file: ") +
                                        LORVANE_SOURCE_DIR);
    }
}

}  // namespace
}  // namespace lorvane_engine

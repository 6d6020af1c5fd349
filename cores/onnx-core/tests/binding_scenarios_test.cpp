// The process-wide runtime binding, one scenario per process: the binding is
// never reset, so every scenario runs in a child process of its own (a
// death-test child that re-executes this program) and reports by its exit
// status, with its findings on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "loaded_runtime.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "runtime_steps.hpp"
#include "test_support.hpp"

namespace onnx_core {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Collects failed checks of a child and turns them into its exit status.
class Checks {
public:
    // A mismatch is printed and counted but does not stop the scenario, so one run reports all its
    // findings. Both types must be comparable with each other and formattable by fmt.
    template <typename A, typename B>
    void equal(const A& actual, const B& expected, std::string_view what) {
        if (!(actual == expected)) {
            fmt::print(stderr, "{}: got\n  {}\nexpected\n  {}\n", what, fmt::format("{}", actual),
                       fmt::format("{}", expected));
            ++failures_;
        }
    }
    void that(bool condition, std::string_view what) {
        if (!condition) {
            fmt::print(stderr, "{}\n", what);
            ++failures_;
        }
    }
    // A scenario has to end here: EXPECT_EXIT wants the child to exit, and a plain return from the
    // statement counts as a failure. One or more failed checks give status 1.
    [[noreturn]] void finish() {
        std::fflush(stderr);
        std::exit(failures_ == 0 ? 0 : 1);
    }

private:
    int failures_ = 0;
};

// Success becomes "ok" and failure the error text, so a single string comparison covers both the
// outcome and the exact message.
std::string text_of(const std::expected<void, ModelRuntimeError>& result) {
    return result ? "ok" : to_string(result.error());
}
// Success also carries the path, as in "ok /x/libonnxruntime.so", so the check covers which file
// was chosen.
std::string text_of(const std::expected<fs::path, ModelRuntimeError>& result) {
    return result ? "ok " + result->string() : to_string(result.error());
}

std::string version_or_none() { return bound_runtime_version().value_or("none"); }

// The search a program builds: ORT_DYLIB_PATH (set even when empty) names
// the file, else the directories are searched.
RuntimeSearch search_from_environment(std::vector<fs::path> directories) {
    RuntimeSearch search{std::nullopt, std::move(directories)};
    // An unset variable leaves explicit_path without a value, which is different from a variable
    // that is set to an empty path.
    if (const char* value = std::getenv("ORT_DYLIB_PATH")) {
        search.explicit_path = fs::path(value);
    }
    return search;
}

// For setup steps that have to succeed. Exit status 2 tells a broken setup from failed checks,
// which exit with 1; both fail the test, since 0 is expected.
RuntimeExpectation must_identify(const fs::path& path) {
    auto identity = identify_runtime_library(path);
    if (!identity) {
        fmt::print(stderr, "cannot identify {}: {}\n", path.string(), to_string(identity.error()));
        std::exit(2);
    }
    return *identity;
}

#define SCENARIO(name) EXPECT_EXIT(name(), ::testing::ExitedWithCode(0), "")

class BindingScenario : public ::testing::Test {
protected:
    // The threadsafe style starts the program afresh for the child instead of only forking, so no
    // binding or thread of the parent is carried over. The flag has to be set before EXPECT_EXIT
    // is reached, hence in SetUp.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The marker "<dir>" stands for a directory inside the scratch directory. Its path is known only
// once the child has created it, so the caller cannot spell it, and shown is ignored in that case.
void explicit_environment_wins(const char* value, const std::string& shown) {
    ScratchDir dir;
    // A real library waits in the searched directory, so falling back to the search would bind it
    // and the checks on the error and the version would fail.
    testing::copy_file(testing::shipped_runtime(), dir / "lib/libonnxruntime.so");
    fs::create_directories(dir / "folder");
    const std::string explicit_value = std::string(value) == "<dir>" ? (dir / "folder").string() : value;
    ::setenv("ORT_DYLIB_PATH", explicit_value.c_str(), 1);
    Checks check;
    const auto bound = locate_and_bind_onnx_runtime(search_from_environment({dir / "lib"}));
    const std::string expected_shown = std::string(value) == "<dir>" ? (dir / "folder").string() : shown;
    check.equal(text_of(bound),
                "model runtime unavailable: explicit ONNX Runtime library is not a file: " + expected_shown,
                "explicit value " + explicit_value);
    check.equal(version_or_none(), "none", "runtime loaded");
    check.finish();
}

TEST_F(BindingScenario, ExplicitMissingFileFailsEvenWithALibraryInTheSearch) {
    EXPECT_EXIT(explicit_environment_wins("/nonexistent", "/nonexistent"), ::testing::ExitedWithCode(0), "");
}
TEST_F(BindingScenario, ExplicitDirectoryFailsEvenWithALibraryInTheSearch) {
    EXPECT_EXIT(explicit_environment_wins("<dir>", ""), ::testing::ExitedWithCode(0), "");
}
TEST_F(BindingScenario, ExplicitEmptyValueFailsEvenWithALibraryInTheSearch) {
    EXPECT_EXIT(explicit_environment_wins("", ""), ::testing::ExitedWithCode(0), "");
}

// The variable is removed first because the child inherits the environment, and a value in it
// would become the explicit path.
void no_directories() {
    ::unsetenv("ORT_DYLIB_PATH");
    Checks check;
    check.equal(text_of(locate_and_bind_onnx_runtime(search_from_environment({}))),
                "model runtime unavailable: ONNX Runtime binary was not found. Searched: no supported platform candidates",
                "no directories");
    check.finish();
}
TEST_F(BindingScenario, NoDirectories) { SCENARIO(no_directories); }

// Pins the search order: the first directory is finished before the second is looked at, so the
// plain name in a beats both the plain and the linux-x64 name in b.
void first_directory_wins() {
    ScratchDir dir;
    // Only the winner is a real library: binding any other file would fail.
    testing::copy_file(testing::shipped_runtime(), dir / "a/libonnxruntime.so");
    testing::write_text(dir / "b/libonnxruntime.so", "not a library");
    testing::write_text(dir / "b/linux-x64/libonnxruntime.so", "not a library");
    Checks check;
    const auto bound = locate_and_bind_onnx_runtime({std::nullopt, {dir / "a", dir / "b"}});
    check.equal(text_of(bound), "ok " + (dir / "a/libonnxruntime.so").string(), "found path");
    // This literal is the version of the shipped library. Shipping another one means changing it
    // here and in the other scenarios that compare the version.
    check.equal(version_or_none(), "1.26.0", "runtime version");
    check.finish();
}
TEST_F(BindingScenario, FirstDirectoryPlainNameBeatsSecondDirectoryPlatformName) { SCENARIO(first_directory_wins); }

void symbolic_link() {
    ScratchDir dir;
    testing::copy_file(testing::shipped_runtime(), dir / "lib/libonnxruntime.so.1.26.0");
    // The link target is relative, so it resolves within lib, next to the link itself.
    fs::create_symlink("libonnxruntime.so.1.26.0", dir / "lib/libonnxruntime.so");
    Checks check;
    // The search reports the name it found, here the link, whereas identifying the file resolves
    // it to the target. The next checks pin both.
    const auto found = find_onnx_runtime_library({std::nullopt, {dir / "lib"}});
    check.equal(text_of(found), "ok " + (dir / "lib/libonnxruntime.so").string(), "found by link name");
    const auto expectation = must_identify(dir / "lib/libonnxruntime.so");
    // The scratch directory is made canonical as well, since a link somewhere above it would
    // otherwise make the two paths differ.
    check.equal(expectation.path.string(), (fs::canonical(dir.path()) / "lib/libonnxruntime.so.1.26.0").string(),
                "canonical path");
    check.equal(text_of(bind_verified_onnx_runtime(expectation)), "ok", "bind");
    check.equal(version_or_none(), "1.26.0", "runtime version");
    check.finish();
}
TEST_F(BindingScenario, SymbolicLinkIsFoundByNameAndBoundByTarget) { SCENARIO(symbolic_link); }

void empty_library() {
    ScratchDir dir;
    testing::write_text(dir / "lib/libonnxruntime.so", "");
    Checks check;
    check.equal(text_of(locate_and_bind_onnx_runtime({std::nullopt, {dir / "lib"}})),
                "model runtime unavailable: exact ONNX Runtime expectation needs nonzero bytes and lowercase SHA-256",
                "empty library");
    // Zero attempts show that the expectation was rejected before the loader was called.
    check.equal(runtime_load_attempts(), 0u, "load attempts");
    check.finish();
}
TEST_F(BindingScenario, EmptyLibraryFileIsFoundButNotIdentified) { SCENARIO(empty_library); }

// Runs with both kinds of change, because a comparison of sizes alone would miss the flipped byte.
// The expectation is taken before the swap and the bind comes after it.
void replaced_before_bind(bool same_size) {
    ScratchDir dir;
    const fs::path library = dir / "lib/libonnxruntime.so";
    testing::copy_file(testing::shipped_runtime(), library);
    const auto expectation = must_identify(library);
    // Another file moved over the path, as an update or an attacker would:
    // one byte flipped in the middle, or one byte more.
    testing::copy_file(library, dir / "lib/replacement");
    {
        // Opening for input and output keeps the copied content; output alone would truncate the
        // file.
        std::fstream file(dir / "lib/replacement", std::ios::in | std::ios::out | std::ios::binary);
        if (same_size) {
            const auto middle = static_cast<std::streamoff>(expectation.bytes / 2);
            file.seekg(middle);
            // XOR with 1 changes the byte whatever its value. For a file of 1001 bytes it is the
            // one at offset 500.
            const char byte = static_cast<char>(file.get() ^ 1);
            // Reading moved the position one byte on, so it has to be set back to overwrite the
            // same byte. A file stream also needs a seek between reading and writing.
            file.seekp(middle);
            file.put(byte);
        } else {
            file.seekp(0, std::ios::end);
            file.put('\0');
        }
    }
    // The rename puts a different file under the same path in one step, rather than editing the
    // file that was identified.
    fs::rename(dir / "lib/replacement", library);
    // Identified again only to learn the actual size and hash that the error message must quote.
    const auto replaced = must_identify(library);

    Checks check;
    check.equal(text_of(bind_verified_onnx_runtime(expectation)),
                fmt::format("model runtime unavailable: exact ONNX Runtime integrity failed at {}: expected {} bytes/{}, "
                            "actual {} bytes/{}",
                            expectation.path.string(), expectation.bytes, expectation.sha256, replaced.bytes,
                            replaced.sha256),
                "integrity");
    // The refusal has to come before any loading, because loading a shared library already runs
    // its initialisers.
    check.equal(runtime_load_attempts(), 0u, "load attempts");
    // Nothing was latched: another library still binds.
    check.equal(text_of(bind_verified_onnx_runtime(must_identify(testing::shipped_runtime()))), "ok", "later bind");
    check.finish();
}
TEST_F(BindingScenario, LibraryReplacedWithAnotherSizeIsRefusedUnloaded) {
    EXPECT_EXIT(replaced_before_bind(false), ::testing::ExitedWithCode(0), "");
}
TEST_F(BindingScenario, LibraryReplacedWithTheSameSizeIsRefusedUnloaded) {
    EXPECT_EXIT(replaced_before_bind(true), ::testing::ExitedWithCode(0), "");
}

// Calls verify_runtime_library and bind_onnx_runtime separately, which leaves a gap between
// measuring and loading to swap the file in.
void swapped_after_measuring() {
    ScratchDir dir;
    const fs::path library = dir / "lib/libonnxruntime.so";
    testing::copy_file(testing::shipped_runtime(), library);
    const auto expectation = must_identify(library);
    auto measured = verify_runtime_library(expectation);
    Checks check;
    check.that(measured.has_value(), "verify");
    // Swapped between measuring and loading: what gets loaded is the file
    // that was measured, through its open descriptor, not the new content.
    testing::write_text(dir / "lib/swap", "not a library at all");
    // A rename leaves the measured file intact behind its open descriptor. Writing into library
    // directly would change the very file that was measured.
    fs::rename(dir / "lib/swap", library);
    check.equal(text_of(bind_onnx_runtime(expectation, *measured)), "ok", "bind of the measured file");
    check.equal(version_or_none(), "1.26.0", "runtime version");
    check.finish();
}
TEST_F(BindingScenario, FileSwappedAfterMeasuringIsNotWhatGetsLoaded) { SCENARIO(swapped_after_measuring); }

void same_expectation_twice() {
    const auto expectation = must_identify(testing::shipped_runtime());
    Checks check;
    check.equal(text_of(bind_verified_onnx_runtime(expectation)), "ok", "first bind");
    RuntimeExpectation spelled_otherwise = expectation;
    // Only the spelling differs: /x/libonnxruntime.so becomes /x/./libonnxruntime.so, with the
    // same size and hash. The second bind must recognise it as the same file.
    spelled_otherwise.path = expectation.path.parent_path() / "." / expectation.path.filename();
    check.equal(text_of(bind_verified_onnx_runtime(spelled_otherwise)), "ok", "second bind");
    check.equal(runtime_load_attempts(), 1u, "load attempts");
    check.finish();
}
TEST_F(BindingScenario, SameExpectationTwiceLoadsOnce) { SCENARIO(same_expectation_twice); }

// Equal content is not enough once a library is bound: the path counts too. The hash check in the
// middle proves that the path is the only difference.
void copy_after_bind() {
    ScratchDir dir;
    const auto first = must_identify(testing::shipped_runtime());
    Checks check;
    check.equal(text_of(bind_verified_onnx_runtime(first)), "ok", "first bind");
    testing::copy_file(testing::shipped_runtime(), dir / "copy/libonnxruntime.so");
    const auto copy = must_identify(dir / "copy/libonnxruntime.so");
    check.equal(copy.sha256, first.sha256, "the copy is byte-identical");
    check.equal(text_of(bind_verified_onnx_runtime(copy)),
                fmt::format("model runtime unavailable: ONNX Runtime is already bound to {}; refusing different exact "
                            "library {}",
                            first.path.string(), copy.path.string()),
                "copy");
    check.equal(runtime_load_attempts(), 1u, "load attempts");
    check.finish();
}
TEST_F(BindingScenario, ByteIdenticalCopyAtAnotherPathIsRefusedAfterBinding) { SCENARIO(copy_after_bind); }

void failed_load_latches() {
    ScratchDir dir;
    testing::write_text(dir / "bad/libonnxruntime.so", "this is not a shared library\n");
    // Made canonical because the messages name the resolved path, which may differ from the
    // scratch path if that contains a link.
    const fs::path bad = fs::canonical(dir / "bad/libonnxruntime.so");
    Checks check;
    // Only the start of the message is compared; what follows is the detail of the load failure,
    // which this scenario does not pin.
    const std::string prefix = fmt::format(
        "model runtime unavailable: ONNX Runtime panicked while loading exact library {}: An error occurred while "
        "attempting to load the ONNX Runtime binary at `{}`: ",
        bad.string(), bad.string());
    // The counter goes to 1 and then 2, so a failed load is not remembered as a final result: the
    // same path may be tried again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::string failed = text_of(locate_and_bind_onnx_runtime({std::nullopt, {dir / "bad"}}));
        check.that(failed.starts_with(prefix), "load failure text: " + failed);
        check.equal(runtime_load_attempts(), static_cast<std::uint64_t>(attempt), "the same path is loaded again");
    }
    const auto good = must_identify(testing::shipped_runtime());
    // The failed load still reserved its path, so even a good library elsewhere is refused. The
    // counter staying at 2 shows that this happens without loading it.
    check.equal(text_of(bind_verified_onnx_runtime(good)),
                fmt::format("model runtime unavailable: ONNX Runtime library path is already latched to {}; refusing "
                            "different exact library {}",
                            bad.string(), good.path.string()),
                "latched");
    check.equal(runtime_load_attempts(), 2u, "the other path is not loaded");
    check.equal(version_or_none(), "none", "runtime version");
    check.finish();
}
TEST_F(BindingScenario, FailedLoadLatchesItsPath) { SCENARIO(failed_load_latches); }

void path_bytes_reach_the_loader() {
    ScratchDir dir;
    // The bytes FF and FE never occur in UTF-8, so any conversion of the path to text on its way
    // to the loader would change or reject it.
    const fs::path odd = dir.path() / std::string("\xFF\xFE-runtime");
    testing::copy_file(testing::shipped_runtime(), odd / "libonnxruntime.so");
    Checks check;
    check.equal(text_of(locate_and_bind_onnx_runtime({std::nullopt, {odd}})), "ok " + (odd / "libonnxruntime.so").string(),
                "bind through a path that is not UTF-8");
    check.equal(version_or_none(), "1.26.0", "runtime version");
    check.finish();
}
TEST_F(BindingScenario, PathThatIsNotUtf8IsLoadedByItsOwnBytes) { SCENARIO(path_bytes_reach_the_loader); }

void concurrent_binds() {
    const auto expectation = must_identify(testing::shipped_runtime());
    // Sized before the threads start, so the references they capture stay valid. Each thread
    // writes only its own element and needs no lock.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] { result = text_of(bind_verified_onnx_runtime(expectation)); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Created after the joins: the failure counter is a plain int, and the results may be read
    // only once their writers are done.
    Checks check;
    for (const auto& result : results) {
        check.equal(result, "ok", "concurrent bind");
    }
    // Four successes alone could also come from four loads; the counter shows that three callers
    // shared the work of one.
    check.equal(runtime_load_attempts(), 1u, "load attempts");
    check.finish();
}
TEST_F(BindingScenario, ConcurrentBindsAreSerialisedAndLoadOnce) { SCENARIO(concurrent_binds); }

}  // namespace
}  // namespace onnx_core

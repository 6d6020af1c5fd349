/*
 * Creates, fills and removes the files that the tests work on. Each ScratchDir enters its path in
 * one mutex-guarded set for the process and takes it out after removing the directory; an exit
 * handler, registered when the set is first used, removes what is still listed. Setup failures
 * throw, while cleanup ignores errors so that it can run in destructors and at exit.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace onnx_core::testing {

namespace {
// Files and directories made by the tests must not be group-writable, or the
// runtime search would rightly skip them; a umask of 002 would make them so.
const mode_t previous_umask = ::umask(022);
}  // namespace

// The file name, the digest and the size in the header describe the same library, so they have to
// change together.
std::filesystem::path shipped_runtime() {
    return std::filesystem::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";
}

std::filesystem::path test_model(std::string_view name) {
    return std::filesystem::path(LORVANE_TEST_MODELS_DIR) / name;
}

namespace {

void remove_scratch(const std::filesystem::path& path) {
    std::error_code ignored;
    // Make everything removable again (tests change modes).
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so without the second test a link to a directory outside
        // would have that directory's mode changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            // The mode is reset before the iterator steps on, since the next increment is what
            // opens this directory; a locked one could not be entered.
            std::filesystem::permissions(it->path(), std::filesystem::perms(0755), ignored);
        }
    }
    std::filesystem::remove_all(path, ignored);
}

// The scratch directories alive in this process. The runtime-binding
// scenarios end their child process with std::exit, which skips the
// destructors of the scenario's locals; the exit handler removes what they
// left.
struct LiveScratch {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

LiveScratch& live_scratch() {
    // The static's initialisation runs once even with several threads, so the handler is
    // registered once.
    static LiveScratch* live = [] {
        auto* created = new LiveScratch;  // never destroyed: the exit handler reads it
        std::atexit([] {
            LiveScratch& scratch = live_scratch();
            std::lock_guard lock(scratch.mutex);
            for (const auto& path : scratch.paths) remove_scratch(path);
            scratch.paths.clear();
        });
        return created;
    }();
    return *live;
}

}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "onnx-core-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    // mkdtemp creates the directory with mode 0700.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
    LiveScratch& live = live_scratch();
    std::lock_guard lock(live.mutex);
    live.paths.insert(path_);
}

ScratchDir::~ScratchDir() {
    // Removed before the entry is erased, so an exit in between still finds the path listed;
    // removing it twice does no harm.
    remove_scratch(path_);
    LiveScratch& live = live_scratch();
    std::lock_guard lock(live.mutex);
    live.paths.erase(path_);
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    {
        // The inner block closes the stream, and so flushes it, before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    // Set explicitly because the mode of a newly created file depends on the umask.
    std::filesystem::permissions(path, std::filesystem::perms(mode));
}

void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    write_file(path, as_bytes(text), mode);
}

void copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (to.has_parent_path()) {
        std::filesystem::create_directories(to.parent_path());
    }
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0644));
}

std::vector<std::byte> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    in.seekg(0, std::ios::end);
    // The position at the end of the file is its size in bytes.
    std::vector<std::byte> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The result is a view, so the text must outlive it.
std::span<const std::byte> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace onnx_core::testing

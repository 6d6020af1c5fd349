#include "scratch_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace lorvane_engine {

std::expected<ScratchDirectory, std::string> ScratchDirectory::create() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::unexpected(error.message());
    }
    // mkdtemp picks the six characters, retries on a clash and creates the
    // directory with mode 0700.
    std::string pattern = (base / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    return ScratchDirectory(std::filesystem::path(std::move(pattern)));
}

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ScratchDirectory::~ScratchDirectory() { remove(); }

void ScratchDirectory::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace lorvane_engine

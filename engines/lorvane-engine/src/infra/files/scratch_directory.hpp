// A private scratch directory (a bundle save's staging, a separation run's
// stems): created fresh (mode 0700, ".tmp" and six random characters) in the
// system's temporary directory, and removed with everything in it when the
// owner goes away, whatever the outcome.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace lorvane_engine {

class ScratchDirectory {
public:
    // The operating system's error text when the directory cannot be made.
    [[nodiscard]] static std::expected<ScratchDirectory, std::string> create();

    ScratchDirectory(ScratchDirectory&& other) noexcept;
    ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace lorvane_engine

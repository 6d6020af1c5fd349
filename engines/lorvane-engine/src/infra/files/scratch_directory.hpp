// A private scratch directory (a bundle save's staging, a separation run's
// stems): created fresh (mode 0700, ".tmp" and six random characters) in the
// system's temporary directory, and removed with everything in it when the
// owner goes away, whatever the outcome, and on SIGINT and SIGTERM where the
// program installed the interrupt cleanup.
//
// Each holds a marker file, ".lorvane-scratch", locked while the owner
// lives. The first scratch directory a process makes removes the ones of
// earlier runs that nothing holds any more (what a killed run leaves):
// directories of this naming that belong to the user and whose marker is
// unlocked and a minute old. Directories without the marker are never ours
// and never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "project_core/interrupt_cleanup.hpp"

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

    // The marker's name inside every scratch directory.
    static constexpr const char* marker_name = ".lorvane-scratch";

    // The stale scratch directories in `base`, removed; how many. Run once
    // per process on the system's temporary directory, by the program's
    // start or the first create() (remove_stale_scratch).
    static std::size_t remove_stale(const std::filesystem::path& base);

private:
    ScratchDirectory(std::filesystem::path path, int marker_fd);
    void remove() noexcept;

    std::filesystem::path path_;
    int marker_fd_ = -1;
    project_core::CleanupRegistration cleanup_;
};

}  // namespace lorvane_engine

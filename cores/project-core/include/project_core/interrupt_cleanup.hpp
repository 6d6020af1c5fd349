// Files of our own that an interrupted run must not leave behind: the
// temporary file of an atomic output and the scratch directories that hold
// copies of a recording register here while they exist. The handlers that
// install_interrupt_cleanup() sets for SIGINT, SIGTERM and SIGHUP remove
// every registered path (a directory with everything in it) and then end
// the process as the signal's default action would; SIGXFSZ is ignored, so
// that a file-size limit fails the write (EFBIG) with a message instead of
// killing the process. SIGKILL cannot be caught: what it leaves is found by
// its owners' stale-file checks at the next start.
//
// Registration takes a free slot of a fixed table (none when all are taken:
// the path is then only removed by its owner) and never allocates; the
// handlers only make system calls. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace project_core {

// Removes the registration when dropped. Move-only.
class CleanupRegistration {
public:
    CleanupRegistration() = default;
    CleanupRegistration(CleanupRegistration&& other) noexcept;
    CleanupRegistration& operator=(CleanupRegistration&& other) noexcept;
    CleanupRegistration(const CleanupRegistration&) = delete;
    CleanupRegistration& operator=(const CleanupRegistration&) = delete;
    ~CleanupRegistration();

    void release();
    bool active() const { return slot_ >= 0; }

private:
    friend CleanupRegistration register_for_cleanup(const std::filesystem::path& path, bool directory);
    explicit CleanupRegistration(int slot) : slot_(slot) {}
    int slot_ = -1;
};

// `path` absolute; a directory is removed with its contents.
[[nodiscard]] CleanupRegistration register_for_cleanup(const std::filesystem::path& path, bool directory);

// Installs the handlers once per process, for the signals whose action is
// still the default (a program started with SIGHUP ignored keeps it so).
void install_interrupt_cleanup();

// What the handlers do before the process ends, for tests: removes every
// registered path now (the registrations stay with their owners).
void run_interrupt_cleanup();

}  // namespace project_core

// AtomicOutputFile: a file that replaces its target whole or not at all.
// prepare() creates ".output-XXXXXX.part" (six random letters and digits)
// exclusively with permissions 0600 beside the target; the caller writes
// through fd(); commit() gives it its final permissions (0600 for a private
// file, those a new file gets from the process's umask for a document of
// the user's), flushes it to disk and renames it over the target, then
// flushes the directory. Dropping an uncommitted file, or any failure
// before the rename, removes the temporary file and leaves the target as it
// was. Errors are operating-system errors. Move-only; one thread at a time.
//
// The temporary file is registered for removal on SIGINT and SIGTERM
// (interrupt_cleanup.hpp) and holds an advisory lock while it is written:
// prepare() removes the temporary files of this naming in the target's
// directory that belong to the user, are not locked and have not changed
// for a minute, which is what a killed writer leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "project_core/interrupt_cleanup.hpp"

namespace project_core {

// Who may read the written file: its owner alone (settings, scratch
// files), or whoever the umask lets read a new file (the user's documents,
// which are meant to be shared).
enum class FileAccess : std::uint8_t { Private = 0, Document = 1 };

// The permission bits of a new document: 0666 less the process's umask
// (read from /proc/self/status, which changes nothing; 022 when that cannot
// be read).
[[nodiscard]] unsigned document_file_mode();

class AtomicOutputFile {
public:
    // With `replace`, the target (symbolic links followed) must not be a
    // directory and must have a write permission bit; without it, the
    // target must not exist. A target directory without any write
    // permission bit is refused as well.
    [[nodiscard]] static std::expected<AtomicOutputFile, std::error_code> prepare(
        const std::filesystem::path& target, bool replace, FileAccess access = FileAccess::Private);

    AtomicOutputFile(AtomicOutputFile&& other) noexcept;
    AtomicOutputFile& operator=(AtomicOutputFile&& other) noexcept;
    AtomicOutputFile(const AtomicOutputFile&) = delete;
    AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;
    ~AtomicOutputFile();

    int fd() const { return fd_; }
    const std::filesystem::path& temporary_path() const { return temporary_; }

    // Flush, close, check the target again, rename, flush the directory.
    [[nodiscard]] std::expected<void, std::error_code> commit();

private:
    AtomicOutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary, bool replace,
                     FileAccess access);
    void discard();

    int fd_ = -1;
    int lock_fd_ = -1;  // a second descriptor that holds the lock until the rename
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    bool replace_ = true;
    FileAccess access_ = FileAccess::Private;
    CleanupRegistration cleanup_;
};

}  // namespace project_core

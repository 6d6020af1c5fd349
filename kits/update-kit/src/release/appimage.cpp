// Finding the running AppImage and replacing it through a staged copy in
// its own directory, under an exclusive lock on the installed file, with
// its identity checked before the copy and again just before the rename.
#include "update_kit/appimage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "release/file_ops.hpp"

namespace update_kit {

using detail::system_text;
using detail::UniqueFd;

namespace {

constexpr std::string_view kChanged = "The installed AppImage changed after startup. Reopen it and check for updates.";

// Device and inode tell which file this is, size and modification time whether its content was
// rewritten. The path is not part of the comparison.
AppImageInstall identity_of(const std::filesystem::path& path, const struct stat& st) {
    return AppImageInstall{path,
                           static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool same_identity(const AppImageInstall& a, const AppImageInstall& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_seconds == b.modified_seconds && a.modified_nanoseconds == b.modified_nanoseconds;
}

// Component-wise: every component of `dir` starts `path`.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;
        // Comparing components rather than text keeps `/a/usr/binary/x` out of `/a/usr/bin`, since
        // `binary` and `bin` differ. A path that ends before `dir` does is outside as well.
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// Kernel-side copy, else 8 KiB through a buffer; interrupted calls retried.
UpdateResult<void> copy_all(int from, int to) {
    bool kernel = true;
    for (;;) {
        if (kernel) {
            // Null offsets make the call use and advance the positions of both descriptors, so
            // each round goes on where the last one stopped.
            ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // With these errors the kernel copy does not work for this pair of files, for example
            // across file systems. The plain loop takes over at the current positions, so nothing
            // is copied twice.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
                kernel = false;
                continue;
            }
            return std::unexpected(system_text(errno));
        }
        char buffer[8192];
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) return {};
        for (ssize_t done = 0; done < n;) {
            // A write may take only part: with n = 8192 and w = 5000, the next one starts at
            // buffer + 5000 with 3192 bytes left.
            ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_text(errno));
            }
            done += w;
        }
    }
}

}  // namespace

UpdateResult<int> open_appimage(const std::filesystem::path& path) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) return std::unexpected(system_text(errno));
    if (!S_ISREG(seen.st_mode)) return std::unexpected(std::string("The AppImage is not a regular file."));
    auto fd = detail::open_regular_nofollow(path, seen);
    if (!fd) return std::unexpected(fd.error());
    unsigned char head[11];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::read(fd->get(), head + got, sizeof head - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) return std::unexpected(std::string("unexpected end of file"));
        got += static_cast<std::size_t>(n);
    }
    // ELF magic at offsets 0 to 3, then `AI` and the type number 2 at 8 to 10. Bytes 4 to 7 are
    // read but not checked.
    if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' || head[8] != 'A' || head[9] != 'I' ||
        head[10] != 2) {
        return std::unexpected(std::string("The file is not a supported AppImage."));
    }
    // `copy_all` reads from the current position; without the rewind the staged copy would lack
    // the first 11 bytes.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) return std::unexpected(system_text(errno));
    return fd->release();
}

std::optional<AppImageInstall> detect_appimage_install_from(const std::optional<std::filesystem::path>& appimage,
                                                            const std::optional<std::filesystem::path>& appdir,
                                                            const std::filesystem::path& executable) {
    if (!appimage || !appdir) return std::nullopt;
    std::error_code ec;
    auto dir = std::filesystem::canonical(*appdir, ec);
    // With the root as APPDIR, any program in /usr/bin would count as running from the AppImage.
    if (ec || dir == dir.root_path()) return std::nullopt;
    // Child processes inherit the two environment variables, so a separate program started from an
    // AppImage sees them too. The location of the executable tells the two cases apart.
    if (executable.empty() || !lies_inside(executable, dir / "usr" / "bin")) return std::nullopt;
    if (!appimage->is_absolute()) return std::nullopt;
    auto fd = open_appimage(*appimage);
    if (!fd) return std::nullopt;
    UniqueFd file(*fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    return identity_of(*appimage, st);
}

std::optional<AppImageInstall> detect_appimage_install() {
    const char* appimage = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    if (!appimage || !appdir) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return detect_appimage_install_from(std::filesystem::path(appimage), std::filesystem::path(appdir), exe);
}

// Until the rename, every early return leaves the installed file untouched, and the destructor of
// `temp` removes a staged copy.
UpdateResult<void> replace_appimage(const AppImageInstall& install, const std::filesystem::path& installer,
                                    const Download& download) {
    auto opened = open_appimage(install.path);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd installed(*opened);
    // The lock lasts as long as `installed` stays open, thus to the end of the function. LOCK_NB
    // makes a second updater fail at once instead of waiting.
    if (::flock(installed.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(std::string("Another instance is replacing the AppImage."));
    }
    struct stat st {};
    if (::fstat(installed.get(), &st) != 0) return std::unexpected(system_text(errno));
    const AppImageInstall before = identity_of(install.path, st);
    if (!same_identity(before, install)) return std::unexpected(std::string(kChanged));
    const mode_t mode = st.st_mode & 0777;
    const std::filesystem::path dir = install.path.parent_path();
    if (dir.empty() || install.path == install.path.root_path()) {
        return std::unexpected(std::string("Invalid AppImage location"));
    }
    auto source_fd = open_appimage(installer);
    if (!source_fd) return std::unexpected(source_fd.error());
    UniqueFd source(*source_fd);
    auto temp = detail::TempFile::create(dir);
    if (!temp) return std::unexpected(temp.error());
    if (auto copied = copy_all(source.get(), temp->fd()); !copied) return copied;
    // Checks the staged copy rather than the source, so an error made while copying is caught
    // before the rename.
    if (!verify_saved_installer(temp->path(), download)) {
        return std::unexpected(std::string("The staged AppImage failed verification."));
    }
    // The temporary file starts with mode 0600, so the installed file's permission bits are
    // carried over; without them a 0755 AppImage could no longer be executed.
    if (::fchmod(temp->fd(), mode) != 0) return std::unexpected(system_text(errno));
    // The data must reach the disk before the name points to it, or a crash could leave an
    // incomplete file under the installed name.
    if (auto s = temp->sync(); !s) return s;
    struct stat again {};
    // Looks up the path again, since `installed` would still show the old file after another one
    // was renamed over it.
    if (::lstat(install.path.c_str(), &again) != 0) return std::unexpected(system_text(errno));
    if (!same_identity(identity_of(install.path, again), before)) return std::unexpected(std::string(kChanged));
    if (auto p = temp->persist(install.path); !p) return p;
    // Syncing the directory makes the rename itself durable. An error from here on is returned
    // although the new file is already in place.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return std::unexpected(system_text(errno));
    if (::fsync(dir_fd.get()) != 0) return std::unexpected(system_text(errno));
    return {};
}

UpdateResult<void> install_appimage_in_place(const std::optional<AppImageInstall>& install,
                                             const std::filesystem::path& installer, const Download& download) {
    // Verified first, so a bad installer is reported even when no running AppImage was detected.
    if (!verify_saved_installer(installer, download)) {
        return std::unexpected(std::string("The saved installer failed verification."));
    }
    if (!install) return std::unexpected(std::string("Run the installed AppImage to update it in place."));
    return replace_appimage(*install, installer, download);
}

}  // namespace update_kit

/*
 * Opens a path with the desktop's default program or reveals it in the file manager by running
 * helper programs on detached threads. Opening waits until the helper has started, so a failed
 * start reaches the caller. Revealing returns once its thread exists, and falls back to opening
 * the parent directory when the file manager call fails. The threads also wait for their children,
 * which keeps finished helpers from staying behind as zombies.
 */
#include "platform_core/desktop_services.hpp"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace platform_core {

// The message of a system error already holds the system's text, so only the number is added:
// "could not start xdg-open: No such file or directory (os error 2)".
std::string DesktopError::display_text() const {
    if (kind == DesktopErrorKind::System) return fmt::format("{} (os error {})", message, os_error);
    return message;
}

DesktopError system_error(int os_error, std::string what) {
    return DesktopError{DesktopErrorKind::System, os_error, what + ": " + std::strerror(os_error)};
}

namespace {

// Thread names are cut to the 15 bytes the kernel keeps.
void name_desktop_thread(const char* name) {
    // The zeroed buffer keeps its last byte as terminator: "desktop-path-opener" becomes
    // "desktop-path-op". A longer name would be refused by the call, not shortened.
    char cut[16] = {};
    std::memcpy(cut, name, std::min<std::size_t>(std::strlen(name), sizeof cut - 1));
    pthread_setname_np(pthread_self(), cut);
}

// Starts `argv[0]` from PATH; the child's id, or the start's error.
std::expected<pid_t, DesktopError> spawn_desktop_child(const std::vector<std::string>& args) {
    // The pointers borrow from `args`, which must hold at least the program name and stay
    // unchanged until the spawn returns.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value, not `errno`. No shell is involved, so spaces and
    // quotes in arguments reach the child as they are.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(system_error(rc, "could not start " + args[0]));
    return pid;
}

// Gives the raw wait status for the `WIFEXITED` macros, or -1 when waiting fails for a reason
// other than an interrupting signal.
int wait_desktop_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Starts "xdg-open" with one argument on a "desktop-path-opener" thread,
// which reaps the child after answering; waits only for the answer.
std::expected<void, DesktopError> run_opener(std::string argument) {
    std::promise<std::expected<void, DesktopError>> answer;
    auto outcome = answer.get_future();
    try {
        std::thread([argument = std::move(argument), answer = std::move(answer)]() mutable {
            name_desktop_thread("desktop-path-opener");
            auto pid = spawn_desktop_child({"xdg-open", argument});
            if (!pid) {
                answer.set_value(std::unexpected(pid.error()));
                return;
            }
            // Answering before the wait frees the caller while the helper still runs; its exit
            // status is therefore not reported.
            answer.set_value({});
            (void)wait_desktop_child(*pid);
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(system_error(e.code().value(), "could not start the path opener"));
    }
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return std::unexpected(DesktopError{DesktopErrorKind::Other, 0, "path opener worker exited"});
    }
}

void reveal_on_thread(const std::filesystem::path& path, const std::filesystem::path& parent) {
    name_desktop_thread("desktop-path-reveal");
    // The URI sits in a quoted array literal. `file_uri_of` turns a quote in the path into %27, so
    // it cannot end the literal early.
    const std::vector<std::string> args = {
        "gdbus",          "call",
        "--session",      "--dest",
        "org.freedesktop.FileManager1",
        "--object-path",  "/org/freedesktop/FileManager1",
        "--method",       "org.freedesktop.FileManager1.ShowItems",
        "['" + file_uri_of(path) + "']",
        "",
    };
    if (auto pid = spawn_desktop_child(args)) {
        const int status = wait_desktop_child(*pid);
        // The sign test comes first because -1 is a failed wait, not a status to decode. Anything
        // but a normal exit with 0 leads to the fallback below.
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    }
    (void)run_opener(parent.string());
}

}  // namespace

std::string file_uri_of(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const unsigned char c : path.native()) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (kept) {
            uri += static_cast<char>(c);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

std::expected<void, DesktopError> open_desktop_path(const DesktopPathRequest& request) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(request.path, ec);
    if (ec) return std::unexpected(system_error(ec.value(), "could not make the path absolute"));
    if (request.action == desktop_open) return run_opener(path.string());

    // "/a/b/" names "/a/b"; the root and an empty path have no parent.
    path = path.lexically_normal();
    // Normalizing keeps a trailing slash, so "/a/b/" has no filename and its parent would be
    // "/a/b" itself. Dropping the slash first makes the parent "/a".
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    if (!path.has_relative_path()) {
        return std::unexpected(DesktopError{DesktopErrorKind::InvalidInput, 0, "file has no parent directory"});
    }
    std::filesystem::path parent = path.parent_path();
    try {
        // The closure owns both paths because the detached thread can outlive this call. Success
        // means only that the thread started.
        std::thread([path, parent = std::move(parent)] { reveal_on_thread(path, parent); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(system_error(e.code().value(), "could not start the path reveal"));
    }
    return {};
}

}  // namespace platform_core

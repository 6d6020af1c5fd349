/*
 * Keeps a fixed table of absolute paths that are to be deleted when SIGINT, SIGTERM or SIGHUP ends
 * the process. Registering claims a slot and returns a handle; releasing or destroying the handle
 * frees the slot but leaves the path on disk alone. The signal handler and run_interrupt_cleanup
 * walk the same table and delete what is marked Ready. No lock guards the table: each slot passes
 * between its owner and the handler through one atomic state.
 */
#include "project_core/interrupt_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace project_core {
namespace {

// Enough for the outputs and scratch directories that run at once (each
// job holds one or two); a registration past them is the owner's alone.
constexpr std::size_t kSlots = 64;
constexpr std::size_t kPathBytes = 4096;

// A slot goes from Free through Busy to Ready, and back through Busy to Free. Its path is written
// only while it is Busy, which the cleanup skips.
enum SlotState : int { Free = 0, Busy = 1, Ready = 2 };

struct Slot {
    std::atomic<int> state{Free};
    bool directory = false;
    char path[kPathBytes] = {};
};

std::array<Slot, kSlots>& slots() {
    static std::array<Slot, kSlots> table;
    return table;
}

// The entries of getdents64.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Everything under the directory `name` (depth-bounded), then the
// directory: system calls only, so a signal handler may run it.
void remove_tree_at(int parent, const char* name, int depth) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the branch below removes the link
    // itself and not what it points to.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // Aligned to 8 because the records are read in place and begin with 64-bit fields.
    alignas(8) char buffer[4096];
    // Removing entries while reading may skip some: passes repeat from the
    // start until one removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
                // Records vary in length, and the step comes first so that the continue below
                // cannot stay on the same entry.
                at += entry->d_reclen;
                if (is_dot_entry(entry->d_name)) continue;
                if (::unlinkat(fd, entry->d_name, 0) == 0) {
                    removed = true;
                } else if (depth < 8 && (errno == EISDIR || errno == EPERM)) {
                    remove_tree_at(fd, entry->d_name, depth + 1);
                    removed = true;
                }
            }
        }
    }
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_registered() {
    for (Slot& slot : slots()) {
        // The acquire pairs with the release store of Ready, so a slot seen as Ready has its path
        // and directory flag fully written.
        if (slot.state.load(std::memory_order_acquire) != Ready) continue;
        if (slot.directory) {
            remove_tree_at(AT_FDCWD, slot.path, 0);
        } else {
            ::unlink(slot.path);
        }
    }
}

void on_signal(int signal) {
    const int saved = errno;
    remove_registered();
    errno = saved;
    // SA_RESETHAND put the default action back; SA_NODEFER lets it act now.
    ::raise(signal);
}

}  // namespace

// Slot -1 means no registration. The source is set to it so that one handle alone frees the slot.
CleanupRegistration::CleanupRegistration(CleanupRegistration&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

CleanupRegistration& CleanupRegistration::operator=(CleanupRegistration&& other) noexcept {
    if (this != &other) {
        // The slot held so far is freed first, or it would stay taken with no handle left to
        // release it.
        release();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

CleanupRegistration::~CleanupRegistration() { release(); }

void CleanupRegistration::release() {
    if (slot_ < 0) return;
    Slot& slot = slots()[static_cast<std::size_t>(slot_)];
    // Busy comes first so that a handler arriving midway skips the slot while its path is being
    // cleared.
    slot.state.store(Busy, std::memory_order_release);
    slot.path[0] = '\0';
    slot.state.store(Free, std::memory_order_release);
    slot_ = -1;
}

CleanupRegistration register_for_cleanup(const std::filesystem::path& path, bool directory) {
    const std::string& text = path.native();
    // A relative path would depend on the working directory at the time of the signal. The longest
    // path taken is 4095 bytes, which leaves room for the terminator.
    if (text.empty() || text.size() >= kPathBytes || text.front() != '/') return CleanupRegistration();
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots()[i];
        int expected = Free;
        // The exchange lets a single thread win a Free slot; the others move on to the next one.
        if (!slot.state.compare_exchange_strong(expected, Busy, std::memory_order_acq_rel)) continue;
        std::memcpy(slot.path, text.c_str(), text.size() + 1);
        slot.directory = directory;
        slot.state.store(Ready, std::memory_order_release);
        return CleanupRegistration(static_cast<int>(i));
    }
    return CleanupRegistration();
}

void install_interrupt_cleanup() {
    static std::once_flag once;
    // Ignoring SIGXFSZ at the end makes a write past the file size limit fail with EFBIG instead
    // of ending the process.
    std::call_once(once, [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            // A signal that is already ignored, as SIGHUP is under nohup, or that has another
            // handler keeps its disposition.
            if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(signal, &action, nullptr);
        }
        ::signal(SIGXFSZ, SIG_IGN);
    });
}

void run_interrupt_cleanup() { remove_registered(); }

}  // namespace project_core

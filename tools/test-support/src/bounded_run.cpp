/*
 * Runs a function in a forked child, so that a hang, a crash or runaway memory use ends the child
 * and not the caller. The child caps its address space, runs the body and sends one tagged message
 * through a pipe. The parent reads until end of file or the deadline, kills a late child, reaps it
 * and turns status and message into a BoundedRun, which describe puts into words.
 */
#include "test_support/bounded_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>

namespace test_support {
namespace {

// Bytes the process has mapped now (the first field of /proc/self/statm).
std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A pipe may take only part of a long text, so each round goes on from where the last write
// stopped.
void write_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

}  // namespace

BoundedRun run_bounded(const std::function<std::string()>& body, std::chrono::milliseconds time_limit,
                       std::uint64_t extra_address_space_bytes) {
    BoundedRun run;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        run.end = BoundedRun::End::Exited;
        run.code = -1;
        run.text = "no pipe";
        return run;
    }
    // Text still in stdio buffers is copied into the child by fork, and could come out twice if
    // the body flushes.
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // RLIMIT_AS counts everything mapped, including what fork inherited, so the allowance is
        // added to the present size.
        const rlim_t limit = mapped_bytes() + extra_address_space_bytes;
        const rlimit space{limit, limit};
        ::setrlimit(RLIMIT_AS, &space);
        // The first byte tells how the code ended: R returned, T threw.
        std::string message;
        try {
            message = "R" + body();
        } catch (const std::exception& e) {
            message = std::string("T") + e.what();
        } catch (...) {
            message = "Tunknown exception";
        }
        write_all(pipe_fds[1], message);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string received;
    bool timed_out = false;
    for (;;) {
        // Worked out afresh each round, so interrupted calls or a message in pieces cannot stretch
        // the limit: after 300 of 1000 ms, poll waits at most 700.
        const auto left = time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start);
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd wait{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            if (timed_out) break;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file. The pipe is drained before waitpid, since a child with more to send
        // than the pipe holds would block and not exit.
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (timed_out) {
        run.end = BoundedRun::End::TimedOut;
    } else if (WIFSIGNALED(status)) {
        run.end = BoundedRun::End::Signalled;
        run.code = WTERMSIG(status);
    } else if (WEXITSTATUS(status) != 0 || received.empty()) {
        // Status 0 with no message also lands here: the body ended the process itself, for example
        // with exit(0), and never returned.
        run.end = BoundedRun::End::Exited;
        run.code = WEXITSTATUS(status);
    } else {
        run.end = received.front() == 'R' ? BoundedRun::End::Returned : BoundedRun::End::Threw;
        run.text = received.substr(1);
    }
    return run;
}

std::string describe(const BoundedRun& run) {
    switch (run.end) {
    case BoundedRun::End::Returned:
        return "returned";
    case BoundedRun::End::Threw:
        return "threw: " + run.text;
    case BoundedRun::End::Exited:
        return "exited with " + std::to_string(run.code);
    case BoundedRun::End::Signalled:
        return "killed by signal " + std::to_string(run.code);
    case BoundedRun::End::TimedOut:
        return "timed out";
    }
    return "?";
}

}  // namespace test_support

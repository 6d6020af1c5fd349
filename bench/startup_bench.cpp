// The window's start to its first frame (manual time; a few runs, each a
// fresh process with its own window, as a user's start is):
//   StartupEmptyWindow     the shell with an application that draws nothing,
//                          in the product's window options
//   StartupWorkspaceDemo   the product's application with the demo loaded
//                          before its first frame: the whole workspace
//                          (title bar, score, keyboard strip, roll, status bar)
//   StartupProcess...      the same two from the process's start: a program
//                          linked as the product is (lorvane_startup_probe,
//                          beside this one), so the figure holds the loading
//                          and resolving of its libraries; the two above
//                          start in a copy of this process, which has them
//                          loaded already
// Goals: the workspace within 1.5x of the empty window and under 0.7 s.
// Needs an X display; without one all are skipped.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

#include "startup_run.hpp"

extern char** environ;

namespace {

using lorvane_bench::startup_clock;

// Everything a child writes to `fd` until it closes it.
std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// A child's report: "s <integer>" gives the integer, "e <failure>" the
// failure; anything else is quoted.
std::expected<long long, std::string> parse_report(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.starts_with("e ")) return std::unexpected(text.substr(2));
    long long value = 0;
    if (text.starts_with("s ")) {
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(text.data() + 2, last, value);
        if (error == std::errc{} && end == last) return value;
    }
    return std::unexpected("the start reported \"" + text + "\"");
}

// One start in a child process of this one; its figure comes back through
// a pipe as text ("s <nanoseconds>" or "e <failure>").
std::expected<double, std::string> startup_in_child(bool workspace) {
    int fds[2];
    if (pipe(fds) != 0) return std::unexpected(std::string("no pipe"));
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const auto started = startup_clock::now();
        const auto shown = lorvane_bench::run_to_first_frame(workspace);
        const std::string line =
            shown ? "s " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(*shown - started).count())
                  : "e " + shown.error();
        (void)!write(fds[1], line.data(), line.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    const std::string text = read_all(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (child < 0 || text.empty()) return std::unexpected(std::string("the start did not report"));
    const auto nanoseconds = parse_report(text);
    if (!nanoseconds) return std::unexpected(nanoseconds.error());
    return static_cast<double>(*nanoseconds) * 1e-9;
}

// One start of the probe program, from just before it is spawned.
std::expected<double, std::string> startup_of_process(bool workspace) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find this program: " + error.message());
    const std::string probe = (self.parent_path() / "lorvane_startup_probe").string();
    int fds[2];
    if (pipe(fds) != 0) return std::unexpected(std::string("no pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string mode = workspace ? "demo" : "empty";
    char* args[] = {const_cast<char*>(probe.c_str()), mode.data(), nullptr};
    const auto started = startup_clock::now();
    pid_t child = -1;
    const int spawned = posix_spawn(&child, probe.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    const std::string text = read_all(fds[0]);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    if (spawned != 0) return std::unexpected("cannot start " + probe + ": " + std::strerror(spawned));
    if (text.empty()) return std::unexpected("the start did not report (wait status " + std::to_string(status) + ")");
    const auto nanoseconds = parse_report(text);
    if (!nanoseconds) return std::unexpected(nanoseconds.error());
    const startup_clock::time_point shown{std::chrono::nanoseconds(*nanoseconds)};
    return std::chrono::duration<double>(shown - started).count();
}

template <typename Start>
void run_startup(benchmark::State& state, Start start, bool workspace) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state) {
        const auto seconds = start(workspace);
        if (!seconds) {
            state.SkipWithError(seconds.error().c_str());
            return;
        }
        state.SetIterationTime(*seconds);
    }
}

void StartupEmptyWindow(benchmark::State& state) { run_startup(state, startup_in_child, false); }
void StartupWorkspaceDemo(benchmark::State& state) { run_startup(state, startup_in_child, true); }
void StartupProcessEmptyWindow(benchmark::State& state) { run_startup(state, startup_of_process, false); }
void StartupProcessWorkspaceDemo(benchmark::State& state) { run_startup(state, startup_of_process, true); }

}  // namespace

BENCHMARK(StartupEmptyWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupWorkspaceDemo)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupProcessEmptyWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupProcessWorkspaceDemo)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

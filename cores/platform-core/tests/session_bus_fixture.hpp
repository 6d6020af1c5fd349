// A private session bus for the tests: its own dbus-daemon, started on
// construction and ended by its process id, and the Python stand-ins of the
// desktop services on it. DBUS_SESSION_BUS_ADDRESS points at it while it
// lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform_core_tests {

// `extra_env` entries ("NAME=value") come before the inherited ones, so
// they win.
inline pid_t spawn_test_child(const std::vector<std::string>& args, int stdout_fd = -1,
                              const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void end_test_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Waits up to 10 s for `ready()`.
template <typename F>
bool wait_until(F&& ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SessionBus {
public:
    explicit SessionBus(std::filesystem::path dir) : dir_(std::move(dir)) {
        int fds[2];
        if (pipe(fds) != 0) return;
        daemon_ = spawn_test_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
        close(fds[1]);
        std::string address;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(fds[0]);
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
        address_ = address;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBus() {
        for (pid_t p : services_) end_test_child(p);
        end_test_child(daemon_);
        if (previous_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return daemon_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

    // Starts the stand-ins with these options; true once they own their names.
    bool start_services(std::vector<std::string> options) {
        const auto ready = dir_ / ("ready-" + std::to_string(services_.size()));
        std::filesystem::remove(ready);
        std::vector<std::string> args = {"/usr/bin/python3", LORVANE_SOURCE_DIR "/cores/platform-core/tests/desktop_bus_services.py",
                                         "--log", log_path().string(), "--ready", ready.string()};
        args.insert(args.end(), options.begin(), options.end());
        const pid_t pid = spawn_test_child(args);
        if (pid <= 0) return false;
        services_.push_back(pid);
        return wait_until([&] { return std::filesystem::exists(ready); });
    }
    // Starts the desktop's accessibility bus launcher on this bus; true once
    // it answers for "org.a11y.Bus".
    bool start_accessibility_bus() {
        // The launcher puts its bus socket at a fixed name in the runtime
        // directory (the home's cache without one): a directory of its own
        // keeps other tests' launchers from taking the socket over.
        const std::filesystem::path runtime = dir_ / "a11y-runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const pid_t pid = spawn_test_child({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1,
                                           {"XDG_RUNTIME_DIR=" + runtime.string()});
        if (pid <= 0) return false;
        services_.push_back(pid);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool up = wait_until([&] {
            const pid_t ask = spawn_test_child({"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                                "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                               quiet);
            int status = 1;
            if (ask > 0) waitpid(ask, &status, 0);
            return ask > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        });
        if (quiet >= 0) close(quiet);
        return up;
    }
    std::filesystem::path log_path() const { return dir_ / "bus-calls.log"; }
    std::string log() const { return read_text_file(log_path()); }

private:
    std::filesystem::path dir_;
    pid_t daemon_ = -1;
    std::string address_;
    std::optional<std::string> previous_;
    std::vector<pid_t> services_;
};

}  // namespace platform_core_tests

#include <malloc.h>

#include <iostream>

#include "command_line.hpp"
#include "lorvane_engine/infra/files/stale_scratch.hpp"
#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"
#include "project_core/interrupt_cleanup.hpp"
#include "shell/window.hpp"

int main(int argc, char** argv) {
    // Every thread that allocates would otherwise get a heap of its own,
    // each reserving 64 MiB of address space however little it uses: with a
    // long score's render beside the tracks a player sounds, those
    // reservations are what leaves a new thread's stack no room under an
    // address-space limit (ulimit -v), and the player's output worker then
    // cannot start. Two heaps serve the program's threads.
    mallopt(M_ARENA_MAX, 2);
    // What killed runs left behind goes first.
    lorvane_engine::remove_stale_scratch();
    std::vector<std::string> args(argv + 1, argv + argc);
    lorvane::EntryPoints entry{
        .acceptance_smoke = [](const std::string& output_dir) -> std::expected<std::string, std::string> {
            // An interrupted run (SIGINT, SIGTERM, SIGHUP) removes its scratch
            // and temporary files as it ends; a file-size limit fails the
            // write that meets it, with its message. (The window installs
            // the same once it is up.)
            project_core::install_interrupt_cleanup();
            return lorvane_engine::acceptance_smoke(output_dir);
        },
        .launch_window = [](std::optional<std::string> path) -> std::expected<void, std::string> {
            return lorvane::launch_window(std::move(path));
        },
    };
    const int status = lorvane::desktop_main(args, entry, std::cout, std::cerr);
    // What was printed must have arrived: a full disk or a closed pipe is a
    // failure, not a success.
    if (!std::cout.flush() && status == 0) {
        std::cerr << "lorvane: cannot write to standard output\n";
        return 1;
    }
    return status;
}

#include <iostream>

#include "command_line.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    lorvane::EntryPoints entry{
        .acceptance_smoke = [](const std::string&) -> std::expected<std::string, std::string> {
            return std::unexpected(std::string("the acceptance run is not part of this build yet"));
        },
        .launch_window = [](std::optional<std::string>) -> std::expected<void, std::string> {
            return std::unexpected(std::string("the desktop window is not part of this build yet"));
        },
    };
    return lorvane::desktop_main(args, entry, std::cout, std::cerr);
}

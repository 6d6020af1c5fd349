// A start of its own for the start-up bench, linked as the program is:
// `lorvane_startup_probe empty|demo` opens the window and prints when its
// first frame was shown ("s <nanoseconds>" on the steady clock, which every
// process of the machine shares) or why none was ("e <failure>").
#include <cstdio>
#include <string_view>

#include "startup_run.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || (std::string_view(argv[1]) != "empty" && std::string_view(argv[1]) != "demo")) {
        std::fputs("usage: lorvane_startup_probe empty|demo\n", stderr);
        return 2;
    }
    const auto shown = lorvane_bench::run_to_first_frame(std::string_view(argv[1]) == "demo");
    if (!shown) {
        std::printf("e %s\n", shown.error().c_str());
        return 1;
    }
    std::printf("s %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        shown->time_since_epoch())
                                                        .count()));
    return 0;
}

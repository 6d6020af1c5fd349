// Counting this process's threads by the name the system shows for them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace pcm_core::tests {

// The threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    return count;
}

}  // namespace pcm_core::tests

// Runs the PDF tools of qpdf and poppler-utils on written files, as an
// independent reader of what the engraver writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engrave_core::testing_support {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    result.status = ::pclose(pipe);
    return result;
}

// One directory for the files the tests hand to the tools, removed with
// everything in it when the test program ends.
inline const std::filesystem::path& tool_files() {
    struct Directory {
        std::filesystem::path path;
        Directory() {
            std::string pattern = (std::filesystem::path(::testing::TempDir()) / "engrave-core-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~Directory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Directory directory;
    return directory.path;
}

inline std::filesystem::path write_pdf(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = tool_files() / ("engrave-" + name + ".pdf");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace engrave_core::testing_support

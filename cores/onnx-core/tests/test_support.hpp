// Shared helpers of the onnx_core tests: scratch directories, file writing,
// the shipped runtime library and the generated test models.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace onnx_core::testing {

// The runtime library that the setup script provides, and its pinned
// identity (the setup script checks the same digest).
std::filesystem::path shipped_runtime();
inline constexpr std::string_view shipped_runtime_sha256 =
    "57625571931dd813257ed422fe73ba2c25aadcc5640d9c6743e71540135c227e";
inline constexpr std::uint64_t shipped_runtime_bytes = 37208616;

// A generated model file of the test build.
std::filesystem::path test_model(std::string_view name);

// A fresh directory (mode 0755) removed with everything in it at the end of
// its scope, or when the process exits through std::exit before that.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes the bytes (creating parent directories, 0755) with the file mode.
void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode = 0644);
void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);
// Copies a file (the copy gets mode 0644).
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
std::vector<std::byte> read_file(const std::filesystem::path& path);

std::span<const std::byte> as_bytes(std::string_view text);

}  // namespace onnx_core::testing

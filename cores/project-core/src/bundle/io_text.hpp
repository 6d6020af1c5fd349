// Small helpers of the bundle code: Io errors from errno or an error code,
// reading a file descriptor without retry on errors, and text as bytes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "project_core/bundle_error.hpp"

namespace project_core {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline BundleError io_error(std::string_view phase, const std::filesystem::path& path, const std::error_code& error) {
    return {BundleError::Io{std::string(phase), path.string(), error.message()}};
}

inline BundleError io_errno(std::string_view phase, const std::filesystem::path& path) {
    return io_error(phase, path, std::error_code(errno, std::system_category()));
}

inline BundleError io_text(std::string_view phase, std::string path, std::string message) {
    return {BundleError::Io{std::string(phase), std::move(path), std::move(message)}};
}

inline BundleError zip_error(std::string_view phase, std::string message) {
    return {BundleError::Zip{std::string(phase), std::move(message)}};
}

}  // namespace project_core

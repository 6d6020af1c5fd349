/*
 * Chooses the ONNX Runtime library file to load. An explicit path is accepted or refused on its
 * own; otherwise the candidates are tried in order and the first regular file that passes the
 * permission checks wins. If none does, the error lists what was searched and what was skipped,
 * with reasons.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "display_path.hpp"
#include "open_file.hpp"
#include "runtime_steps.hpp"

namespace onnx_core {

namespace {

// Either bit is enough to refuse: mode 0775 fails because of group write, 0755 passes.
constexpr mode_t writable_by_others = S_IWGRP | S_IWOTH;

std::string os_error_text() { return std::error_code(errno, std::system_category()).message(); }

}  // namespace

std::vector<std::filesystem::path> runtime_candidates(const RuntimeSearch& search) {
    std::vector<std::filesystem::path> candidates;
    candidates.reserve(search.directories.size() * runtime_library_names.size());
    // The order is the priority: every name in the first directory is tried before the second
    // directory is looked at.
    for (const auto& directory : search.directories) {
        for (const auto name : runtime_library_names) {
            candidates.push_back(directory / name);
        }
    }
    return candidates;
}

std::optional<std::string> unsafe_library_reason(const std::filesystem::path& file) {
    // stat follows symbolic links: a link's own mode is always 0777 and says
    // nothing; what counts is the file it leads to and that file's directory.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return fmt::format("{} cannot be examined: {}", display_path(file), os_error_text());
    }
    std::error_code error;
    const auto target = std::filesystem::canonical(file, error);
    if (error) {
        return fmt::format("{} cannot be resolved: {}", display_path(file), error.message());
    }
    if ((st.st_mode & writable_by_others) != 0) {
        return fmt::format("{} is writable by group or others", display_path(target));
    }
    // Write access to a directory is enough to replace a file in it, whatever the file's own mode,
    // so the directory is tested as well.
    const auto directory = target.parent_path();
    struct stat dir_st {};
    if (::stat(directory.c_str(), &dir_st) != 0) {
        return fmt::format("directory {} cannot be examined: {}", display_path(directory), os_error_text());
    }
    if ((dir_st.st_mode & writable_by_others) != 0) {
        return fmt::format("directory {} is writable by group or others", display_path(directory));
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, ModelRuntimeError> find_onnx_runtime_library(const RuntimeSearch& search) {
    // An explicit path is final: when it fails, the error is returned and the directories are not
    // searched as a fallback.
    if (search.explicit_path) {
        const auto& path = *search.explicit_path;
        if (!is_regular_path(path)) {
            return std::unexpected(
                unavailable(fmt::format("explicit ONNX Runtime library is not a file: {}", display_path(path))));
        }
        if (auto reason = unsafe_library_reason(path)) {
            return std::unexpected(unavailable(fmt::format(
                "explicit ONNX Runtime library {} is not safe to load: {}", display_path(path), *reason)));
        }
        // Returned as given, with symbolic links unresolved; identify_runtime_library makes it
        // canonical later.
        return path;
    }
    const auto candidates = runtime_candidates(search);
    std::vector<std::string> skipped;
    for (const auto& candidate : candidates) {
        if (!is_regular_path(candidate)) {
            continue;
        }
        // A refused candidate does not end the search. Its reason is kept for the final message
        // and is lost if a later candidate is accepted.
        if (auto reason = unsafe_library_reason(candidate)) {
            skipped.push_back(fmt::format("{} ({})", display_path(candidate), *reason));
            continue;
        }
        return candidate;
    }
    std::string searched;
    // Happens when the search names no directories, which would otherwise leave the list in the
    // message blank.
    if (candidates.empty()) {
        searched = "no supported platform candidates";
    }
    for (const auto& candidate : candidates) {
        if (!searched.empty()) {
            searched += ", ";
        }
        searched += display_path(candidate);
    }
    std::string message = fmt::format("ONNX Runtime binary was not found. Searched: {}", searched);
    if (!skipped.empty()) {
        message += fmt::format(". Skipped as not safe to load: {}", fmt::join(skipped, ", "));
    }
    return std::unexpected(unavailable(std::move(message)));
}

}  // namespace onnx_core

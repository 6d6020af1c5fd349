/*
 * Takes a project title from a path's stem, with a fixed fallback for unusable names.
 */
#include "lorvane_engine/service/midi/project_title_from_path.hpp"

#include <algorithm>

#include "domain/project/utf8_scan.hpp"

namespace lorvane_engine {

std::string project_title_from_path(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    const auto points = detail::decode_utf8(stem);
    // An empty stem also ends up here, since all_of holds for an empty range.
    if (!points || std::all_of(points->begin(), points->end(), detail::is_unicode_white_space)) {
        return "Untitled";
    }
    return stem;
}

}  // namespace lorvane_engine

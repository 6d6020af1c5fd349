// Compact JSON strings for the files the update service writes, and the
// object-form reading it does with project_core's JsonReader: members in
// any order, unknown members skipped, duplicates and missing members
// refused with the reader's texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "project_core/json_reader.hpp"

namespace update_kit::detail {

// The quoted, escaped string.
[[nodiscard]] std::string json_quote(std::string_view text);

// Reads one object: `read_member(index)` reads the value of a known key
// (its index in `keys`). Every key in `required` must appear once.
template <typename F>
[[nodiscard]] project_core::JsonResult<void> read_json_object(project_core::JsonReader& reader,
                                                              std::initializer_list<std::string_view> keys,
                                                              std::uint32_t required, F&& read_member) {
    std::uint32_t seen = 0;
    auto entry = [&](std::string&& key) -> project_core::JsonResult<void> {
        std::size_t index = 0;
        for (std::string_view k : keys) {
            if (k == key) break;
            ++index;
        }
        if (index == keys.size()) return reader.skip_value();
        if (seen & (1u << index)) return std::unexpected(reader.error_here("duplicate field `" + key + "`"));
        seen |= 1u << index;
        return read_member(index);
    };
    if (auto r = reader.read_map(entry); !r) return r;
    std::size_t index = 0;
    for (std::string_view k : keys) {
        if ((required & (1u << index)) && !(seen & (1u << index))) {
            return std::unexpected(reader.error_here("missing field `" + std::string(k) + "`"));
        }
        ++index;
    }
    return {};
}

}  // namespace update_kit::detail

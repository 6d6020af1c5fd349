// UTF-8 helpers of the JSON reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace project_core::detail {

void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace project_core::detail

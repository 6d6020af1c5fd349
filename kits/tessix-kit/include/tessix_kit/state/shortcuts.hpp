// The shortcuts dialog's search query and category between frames, under
// the dialog's id with "dk-sc-query" and "dk-sc-cat". Each call is one step
// under the context's lock. UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

// The query; empty when none is stored.
[[nodiscard]] std::string shortcuts_query_get(const tessix_ui::Context& ctx, tessix_ui::Id dialog);
// The chosen category index, or nothing for all categories: also when none
// is stored, or when the stored index is not below `category_count`.
[[nodiscard]] std::optional<std::uint64_t> shortcuts_category_get(const tessix_ui::Context& ctx, tessix_ui::Id dialog,
                                                                  std::size_t category_count);
// Stores both (nothing for all categories).
void shortcuts_state_insert(const tessix_ui::Context& ctx, tessix_ui::Id dialog, std::string query,
                            std::optional<std::uint64_t> category);
// Removes both.
void shortcuts_state_clear(const tessix_ui::Context& ctx, tessix_ui::Id dialog);

}  // namespace tessix_kit

/*
 * Stores the search text and the chosen category of a shortcuts dialog in the context's data
 * store. The two values live under separate ids derived from the dialog's id, so several dialogs
 * do not mix. Reading before anything was stored, or after a clear, yields an empty query and no
 * category.
 */
#include "tessix_kit/state/shortcuts.hpp"

#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/records.hpp"

namespace tessix_kit {

using tessix_ui::ContextState;

std::string shortcuts_query_get(const tessix_ui::Context& ctx, tessix_ui::Id dialog) {
  return ctx.read([&](const ContextState& s) {
    const std::string* q = s.data.find<std::string>(dialog.with(keys::kShortcutsQuery));
    return q ? *q : std::string();
  });
}

std::optional<std::uint64_t> shortcuts_category_get(const tessix_ui::Context& ctx, tessix_ui::Id dialog,
                                                    std::size_t category_count) {
  const CategoryChoice c = ctx.read([&](const ContextState& s) {
    const CategoryChoice* stored = s.data.find<CategoryChoice>(dialog.with(keys::kShortcutsCategory));
    return stored ? *stored : CategoryChoice{};
  });
  // The stored index is checked against the present number of categories, since the list may have
  // shrunk: an index of 5 with 4 categories left reads as no choice.
  if (c.present == 0 || c.index >= category_count) return std::nullopt;
  return c.index;
}

void shortcuts_state_insert(const tessix_ui::Context& ctx, tessix_ui::Id dialog, std::string query,
                            std::optional<std::uint64_t> category) {
  // No choice is stored as a default `CategoryChoice`, so saving without a category replaces an
  // earlier choice and does not leave it in place.
  const CategoryChoice c = category ? CategoryChoice{1, *category} : CategoryChoice{};
  // Both values are stored in one write, so a reader does not meet the new query with the old
  // category.
  ctx.write([&](ContextState& s) {
    s.data.insert_temp<std::string>(dialog.with(keys::kShortcutsQuery), std::move(query));
    s.data.insert_temp<CategoryChoice>(dialog.with(keys::kShortcutsCategory), c);
  });
}

void shortcuts_state_clear(const tessix_ui::Context& ctx, tessix_ui::Id dialog) {
  ctx.write([&](ContextState& s) {
    // Values are removed by type and id together, so the types must match those used in
    // `shortcuts_state_insert`.
    s.data.remove<std::string>(dialog.with(keys::kShortcutsQuery));
    s.data.remove<CategoryChoice>(dialog.with(keys::kShortcutsCategory));
  });
}

}  // namespace tessix_kit

// Results of passes the toolkit throws away.
//
// The toolkit may run one frame's UI in several passes and keep only the
// last; a click handled in a pass that will be discarded would be lost. A
// widget passes its per-pass result through `hold_pass_result`: in a pass
// that will be discarded a result other than the neutral value is held in
// memory under the id and the neutral value is returned; in the kept pass
// the held value is taken (removed) and returned unless this pass has its
// own result, which wins. A result is thus delivered exactly once. One
// exclusive step; the held value is a copy (texts included). UI thread.
#pragma once

#include <optional>
#include <utility>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

// T: a value type with ==; `neutral` means "no result".
template <class T>
[[nodiscard]] T hold_pass_result(const tessix_ui::Context& ctx, tessix_ui::Id id, const T& neutral, T result) {
  return ctx.write([&](tessix_ui::ContextState& s) -> T {
    const bool has_result = !(result == neutral);
    if (s.will_discard()) {
      if (has_result) s.data.insert_temp<T>(id, std::move(result));
      return neutral;
    }
    std::optional<T> held = s.data.remove<T>(id);
    if (has_result) return result;
    return held ? std::move(*held) : neutral;
  });
}

}  // namespace tessix_kit

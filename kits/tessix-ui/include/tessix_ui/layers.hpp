// Layers: what shapes are painted into and what pointer input is tested
// against. Layers are painted by order, and within an order by how recently
// their area came to the front. Values; any thread.
#pragma once

#include <cstdint>

#include "tessix_ui/id.hpp"

namespace tessix_ui {

enum class Order : std::uint8_t { Background, Middle, Foreground, Tooltip, Debug };

struct LayerId {
  Order order = Order::Background;
  Id id;

  static constexpr LayerId background() { return {Order::Background, Id::from_str("background")}; }
  static constexpr LayerId debug() { return {Order::Debug, Id::from_str("debug")}; }
  friend constexpr bool operator==(LayerId, LayerId) = default;
  friend constexpr auto operator<=>(LayerId, LayerId) = default;
};

}  // namespace tessix_ui

template <>
struct std::hash<tessix_ui::LayerId> {
  std::size_t operator()(tessix_ui::LayerId l) const noexcept {
    return static_cast<std::size_t>(l.id.value * 31u + static_cast<std::uint8_t>(l.order));
  }
};

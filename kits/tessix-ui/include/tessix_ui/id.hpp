// Ids of regions, widgets, layers and memory entries.
//
// An id is the 64-bit FNV-1a hash of its source, the same in every run and
// every build: a text, or a parent id's eight bytes (little-endian) followed
// by a text, optionally followed by an index's eight bytes. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tessix_ui {

namespace detail {
inline constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t fnv_prime = 0x100000001b3ull;
constexpr std::uint64_t fnv_bytes(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= fnv_prime;
  }
  return h;
}
constexpr std::uint64_t fnv_u64(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xffu;
    h *= fnv_prime;
  }
  return h;
}
}  // namespace detail

struct Id {
  std::uint64_t value = 0;

  // The id of a text.
  static constexpr Id from_str(std::string_view text) { return {detail::fnv_bytes(detail::fnv_offset, text)}; }
  // A child id: this id, then the text.
  constexpr Id with(std::string_view text) const {
    return {detail::fnv_bytes(detail::fnv_u64(detail::fnv_offset, value), text)};
  }
  // The index-th child of a kind: this id, the text, then the index.
  constexpr Id with(std::string_view text, std::uint64_t index) const {
    return {detail::fnv_u64(detail::fnv_bytes(detail::fnv_u64(detail::fnv_offset, value), text), index)};
  }
  friend constexpr bool operator==(Id, Id) = default;
  friend constexpr auto operator<=>(Id, Id) = default;
};

// The no-widget id (value 0): nothing has focus, nothing is pressed.
inline constexpr Id kNoId{};

constexpr Id id_hash_str(Id parent, std::string_view text) { return parent.with(text); }
constexpr Id id_with_str(Id parent, std::string_view text, std::uint64_t index) { return parent.with(text, index); }

}  // namespace tessix_ui

template <>
struct std::hash<tessix_ui::Id> {
  std::size_t operator()(tessix_ui::Id id) const noexcept { return static_cast<std::size_t>(id.value); }
};

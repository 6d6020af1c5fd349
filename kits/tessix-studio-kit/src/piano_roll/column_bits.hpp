// Rows of pixel columns as 64-bit words (column c is bit c % 64 of word
// c / 64): setting a span of columns and finding the next set or clear
// column, for the dense drawings of the note grid and the velocity lane.
// Pure functions.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessix_studio_kit {

// Sets columns [a, b) of a row.
inline void set_columns(std::uint64_t* row, std::size_t a, std::size_t b) {
  while (a < b) {
    const std::size_t offset = a % 64;
    const std::size_t n = std::min<std::size_t>(64 - offset, b - a);
    const std::uint64_t bits = n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1);
    row[a / 64] |= bits << offset;
    a += n;
  }
}

// The first column at or after `from` whose bit equals `set`; `columns` when
// there is none before it. The row holds `words` words.
inline std::size_t next_column(const std::uint64_t* row, std::size_t words, std::size_t columns, std::size_t from,
                               bool set) {
  if (from >= columns) return columns;
  std::size_t w = from / 64;
  std::uint64_t bits = (set ? row[w] : ~row[w]) & (~std::uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++w >= words) return columns;
    bits = set ? row[w] : ~row[w];
  }
  return std::min(columns, w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

}  // namespace tessix_studio_kit

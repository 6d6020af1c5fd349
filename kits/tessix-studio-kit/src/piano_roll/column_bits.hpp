// Rows of pixel columns as 64-bit words (column c is bit c % 64 of word
// c / 64): setting a span of columns and finding the next set or clear
// column, for the dense drawings of the note grid and the velocity lane.
// Pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessix_studio_kit {

// Sets columns [a, b) of a row.
inline void set_columns(std::uint64_t* row, std::size_t a, std::size_t b) {
  if (a < b && a / 64 == (b - 1) / 64) {  // within one word, as most notes of a dense view
    row[a / 64] |= (~std::uint64_t{0} << (a % 64)) & (~std::uint64_t{0} >> (63 - (b - 1) % 64));
    return;
  }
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

// Turns one 128-bit set per column (bit v % 64 of word v / 64 holds value
// v) into one row of columns per value: row v is `words` words from
// rows + v x words, column c bit c % 64 of its word c / 64. The rows are
// overwritten; `words` is at least (columns + 63) / 64.
inline void column_sets_to_rows(std::span<const std::array<std::uint64_t, 2>> sets, std::size_t words,
                                std::uint64_t* rows) {
  std::fill(rows, rows + 128 * words, std::uint64_t{0});
  std::array<std::uint64_t, 64> block{};
  for (std::size_t w = 0; w * 64 < sets.size(); ++w) {
    const std::size_t first = w * 64;
    const std::size_t count = std::min<std::size_t>(64, sets.size() - first);
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint64_t any = 0;
      for (std::size_t i = 0; i < count; ++i) {
        block[i] = sets[first + i][half];
        any |= block[i];
      }
      if (any == 0) continue;
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(count), block.end(), std::uint64_t{0});
      // Transposes the 64 x 64 bit block in place (bit j of word i goes to
      // bit i of word j) by swapping ever smaller off-diagonal quarters.
      std::uint64_t mask = 0x00000000FFFFFFFFull;
      for (std::size_t j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        for (std::size_t k = 0; k < 64; k = ((k | j) + 1) & ~j) {
          const std::uint64_t t = ((block[k] >> j) ^ block[k | j]) & mask;
          block[k] ^= t << j;
          block[k | j] ^= t;
        }
      }
      for (std::size_t v = 0; v < 64; ++v) rows[(half * 64 + v) * words + w] = block[v];
    }
  }
}

// Calls `run(first, last)` for each run of set columns of a row, in order,
// where runs whose gap is short are joined: a run starting at column n
// continues the run before it when n - last <= join (last being the last
// set column before n). The row has at least (columns + 63) / 64 words;
// bits past `columns` do not count. `scratch` is reused between calls.
template <class F>
void for_each_joined_run(const std::uint64_t* row, std::size_t columns, float join, std::vector<std::uint64_t>& scratch,
                         F&& run) {
  const std::size_t used = (columns + 63) / 64;
  bool any = false;
  for (std::size_t w = 0; w < used && !any; ++w) any = row[w] != 0;
  if (!any) return;
  // Gaps of up to `gap` clear columns are closed: the row is widened by
  // `gap` columns towards its end (a dilation) and narrowed again by as
  // many (an erosion), which fills exactly the gaps that short and nothing
  // before the first or after the last set column.
  const std::size_t gap =
      join >= 2.0f ? static_cast<std::size_t>(std::min(std::floor(join) - 1.0f, static_cast<float>(columns))) : 0;
  const std::uint64_t* closed = row;
  std::size_t closed_words = used;
  if (gap > 0) {
    closed_words = (columns + gap + 63) / 64;
    scratch.assign(2 * closed_words, 0);
    std::uint64_t* grown = scratch.data();
    std::uint64_t* moved = scratch.data() + closed_words;
    std::copy(row, row + used, grown);
    if (columns % 64 != 0) grown[used - 1] &= (std::uint64_t{1} << (columns % 64)) - 1;
    // moved = grown shifted by s columns towards the end (up) or start.
    const auto shift = [&](std::size_t s, bool up) {
      const std::size_t q = s / 64;
      const std::size_t r = s % 64;
      for (std::size_t w = 0; w < closed_words; ++w) {
        std::uint64_t value = 0;
        if (up) {
          if (w >= q) {
            value = grown[w - q] << r;
            if (r != 0 && w >= q + 1) value |= grown[w - q - 1] >> (64 - r);
          }
        } else if (w + q < closed_words) {
          value = grown[w + q] >> r;
          if (r != 0 && w + q + 1 < closed_words) value |= grown[w + q + 1] << (64 - r);
        }
        moved[w] = value;
      }
    };
    // After a step the row covers shifts 0..covered; each step at most
    // doubles that.
    for (std::size_t covered = 0; covered < gap;) {
      const std::size_t s = std::min(covered + 1, gap - covered);
      shift(s, true);
      for (std::size_t w = 0; w < closed_words; ++w) grown[w] |= moved[w];
      covered += s;
    }
    for (std::size_t covered = 0; covered < gap;) {
      const std::size_t s = std::min(covered + 1, gap - covered);
      shift(s, false);
      for (std::size_t w = 0; w < closed_words; ++w) grown[w] &= moved[w];
      covered += s;
    }
    closed = grown;
  }
  for (std::size_t c = next_column(closed, closed_words, columns, 0, true); c < columns;) {
    const std::size_t end = next_column(closed, closed_words, columns, c, false);
    run(c, end - 1);
    c = next_column(closed, closed_words, columns, end, true);
  }
}

}  // namespace tessix_studio_kit

/*
 * Splits a transform into a fixed list of small steps that can be stopped and resumed anywhere.
 * The constructor prepares the twiddles and the exchange list, and process() first applies the
 * exchanges, then runs the butterfly stages from half-size 1 up to N/2, reading both tables
 * without changing them. All progress sits in the caller's cursor, which must stay with the same
 * two arrays until the transform is complete. layout() does the memory arithmetic alone, using the
 * same size check and pair count as the constructor.
 */
#include "fft_core/prepared_fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "pcm_core/precondition.hpp"

namespace fft_core {
namespace {

// 2 pi rounded to the nearest 32-bit float.
constexpr float kTwoPi = 6.2831855f;

// Indices are stored as 32-bit values, and at this size the highest index, 2^32 - 1, still fits.
constexpr std::uint64_t kLargestSize = std::uint64_t{1} << 32;

void require_valid_size(std::size_t size) {
    pcm_core::require(size >= 2 && std::has_single_bit(size), "FFT size must be a power of two >= 2");
    pcm_core::require(static_cast<std::uint64_t>(size) <= kLargestSize, "FFT size must fit the bit-reversal table");
}

// Number of bit-reversal exchanges: every index except those that are their
// own reversal, which number 2^ceil(log2 N / 2), taken once per pair.
std::size_t swap_pair_count(std::size_t size) {
    // For N = 8, bits is 3 and 2^2 = 4 indices (0, 2, 5, 7) reverse to themselves, which leaves (8
    // - 4) / 2 = 2 pairs.
    const unsigned bits = static_cast<unsigned>(std::countr_zero(size));
    const std::size_t palindromes = std::size_t{1} << ((bits + 1) / 2);
    return (size - palindromes) / 2;
}

// Reverses the whole 32-bit word by swapping ever larger groups, then shifts the wanted bits back
// down. With 3 bits, 3 (011) becomes 0xC0000000, and shifting right by 29 gives 6 (110).
std::uint32_t reverse_bits(std::uint32_t value, unsigned bits) {
    value = ((value >> 1) & 0x55555555u) | ((value & 0x55555555u) << 1);
    value = ((value >> 2) & 0x33333333u) | ((value & 0x33333333u) << 2);
    value = ((value >> 4) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4);
    value = ((value >> 8) & 0x00FF00FFu) | ((value & 0x00FF00FFu) << 8);
    value = (value >> 16) | (value << 16);
    // A shift by 32 would be undefined for a 32-bit value, so zero bits are handled apart.
    return bits == 0 ? 0 : value >> (32 - bits);
}

}  // namespace

std::string_view to_string(FftLayoutError error) {
    switch (error) {
        case FftLayoutError::Overflow:
            return "FFT layout size overflows the machine word";
    }
    return "FFT layout size overflows the machine word";
}

PreparedFft::PreparedFft(std::size_t size) : size_(size) {
    require_valid_size(size);
    const unsigned bits = static_cast<unsigned>(std::countr_zero(size));
    const std::size_t half = size / 2;

    // Largest stage first: cos and sin of k 2 pi / N for k < N/2, then every
    // 2^j-th entry of that block for the stages j = 1 .. log2 N - 1. The
    // stage of half-size h thus starts at N - 2h.
    cos_table_.reserve(size - 1);
    sin_table_.reserve(size - 1);
    for (std::size_t k = 0; k < half; ++k) {
        const float angle = static_cast<float>(k) * kTwoPi / static_cast<float>(size);
        cos_table_.push_back(std::cos(angle));
        sin_table_.push_back(std::sin(angle));
    }
    // For N = 8 the first block fills entries 0 .. 3, j = 1 copies entries 0 and 2 to 4 and 5, and
    // j = 2 copies entry 0 to 6, seven in all.
    for (unsigned j = 1; j < bits; ++j) {
        const std::size_t stride = std::size_t{1} << j;
        for (std::size_t k = 0; k < half; k += stride) {
            cos_table_.push_back(cos_table_[k]);
            sin_table_.push_back(sin_table_[k]);
        }
    }

    swaps_.reserve(swap_pair_count(size));
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 before reaching a size of
    // 2^32.
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint32_t index = static_cast<std::uint32_t>(i);
        const std::uint32_t reversed = reverse_bits(index, bits);
        // The strict comparison skips indices that are their own reversal and lists each pair
        // once; a second exchange would undo the first.
        if (index < reversed) {
            swaps_.emplace_back(index, reversed);
        }
    }
}

bool PreparedFft::process(std::span<float> re, std::span<float> im, FftCursor& cursor, std::size_t budget) const {
    const std::size_t n = size_;
    pcm_core::require(re.size() == n && im.size() == n, "FFT input must hold exactly the prepared size");
    std::size_t remaining = budget;

    // Swaps, one unit each.
    const std::size_t pairs = swaps_.size();
    // Butterflies start only when every exchange is done, because their indexing relies on the
    // bit-reversed order.
    if (cursor.next_swap < pairs) {
        const std::size_t todo = std::min(remaining, pairs - cursor.next_swap);
        for (std::size_t p = cursor.next_swap; p < cursor.next_swap + todo; ++p) {
            const auto [i, j] = swaps_[p];
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
        cursor.next_swap += todo;
        remaining -= todo;
    }
    if (remaining == 0) {
        // Storing 1 in place of 0 changes nothing for the next call. Since N is at least 2, a
        // transform whose stages have not run reports false here.
        cursor.half_size = std::max<std::size_t>(cursor.half_size, 1);
        return cursor.half_size == n;
    }

    // Butterflies, one unit each, stage by stage from half-size 1 upwards.
    const std::size_t half = n / 2;
    std::size_t h = std::max<std::size_t>(cursor.half_size, 1);
    while (remaining > 0 && h < n) {
        const std::size_t first = cursor.butterfly;
        // Comparing with what is left of the stage avoids computing first + remaining when the
        // budget is SIZE_MAX, where the sum could wrap.
        const std::size_t end = remaining >= half - first ? half : first + remaining;
        const std::size_t table = n - 2 * h;
        const std::size_t mask = h - 1;  // h is a power of two: o mod h
        for (std::size_t o = first; o < end; ++o) {
            const std::size_t w = o & mask;
            // Butterfly o lies in group o / h, and groups are 2h apart, so its upper index is 2 (o
            // - w) + w. With h = 2 and o = 3, w is 1, top is 5 and bottom is 7.
            const std::size_t top = 2 * o - w;
            const std::size_t bottom = top + h;
            const float c = cos_table_[table + w];
            const float s = sin_table_[table + w];
            const float tr = c * re[bottom] + s * im[bottom];
            const float ti = c * im[bottom] - s * re[bottom];
            // The bottom values are written first because they still need the old top values.
            re[bottom] = re[top] - tr;
            im[bottom] = im[top] - ti;
            re[top] = re[top] + tr;
            im[top] = im[top] + ti;
        }
        remaining -= end - first;
        cursor.butterfly = end;
        // half_size moves on only when a stage is finished; a partly done stage is resumed from
        // the butterfly index alone.
        if (end == half) {
            h *= 2;
            cursor.half_size = h;
            cursor.butterfly = 0;
        }
    }
    return h == n;
}

std::expected<FftLayout, FftLayoutError> PreparedFft::layout(std::size_t size) {
    require_valid_size(size);
    const std::size_t pairs = swap_pair_count(size);
    // 44 N + 16 + 8 P: the tables (8 (N - 1) + 8 P bytes) and the analyser's
    // buffers (36 N + 24 bytes).
    std::size_t table_bytes = 0;
    std::size_t swap_bytes = 0;
    std::size_t bytes = 0;
    // The checks run left to right and stop at the first overflow, so the last addition works on a
    // valid partial sum.
    if (__builtin_mul_overflow(size, std::size_t{44}, &table_bytes) ||
        __builtin_mul_overflow(pairs, std::size_t{8}, &swap_bytes) ||
        __builtin_add_overflow(table_bytes, std::size_t{16}, &bytes) ||
        __builtin_add_overflow(bytes, swap_bytes, &bytes)) {
        return std::unexpected(FftLayoutError::Overflow);
    }
    return FftLayout{bytes, pairs > 0 ? std::size_t{9} : std::size_t{8}};
}

}  // namespace fft_core

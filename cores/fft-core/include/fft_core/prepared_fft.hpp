// PreparedFft: an in-place, iterative, decimation-in-time complex FFT of a
// power-of-two length N on split real and imaginary float arrays, computing
// the unnormalised forward DFT X[k] = sum x[n] e^(-2 pi i k n / N) in natural
// order.
//
// Construction computes the twiddle tables and the bit-reversal swap list
// once (allocates; build it off the audio thread). process() then advances
// one transform by a work budget, keeping all progress in the caller's
// FftCursor, so a real-time caller can spread a transform over many audio
// blocks. process() allocates nothing and takes no lock; a prepared FFT is
// immutable and may be shared by any number of threads and transforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace fft_core {

// Progress of one transform. All zero for a fresh transform; reset it before
// starting the next one.
struct FftCursor {
    std::size_t next_swap = 0;  // first swap pair not yet applied
    std::size_t half_size = 0;  // half-size h of the current stage; 0 counts as 1
    std::size_t butterfly = 0;  // first butterfly of the current stage not yet done (0 .. N/2)
};

// Memory that the resonance analysis needs for a prepared FFT of one size
// together with its own size-dependent buffers.
struct FftLayout {
    std::size_t bytes = 0;
    std::size_t allocations = 0;
};

enum class FftLayoutError : std::uint8_t {
    Overflow,  // a product or sum of the count left the machine word
};

std::string_view to_string(FftLayoutError error);

class PreparedFft {
public:
    // `size` must be a power of two of at least 2 ("FFT size must be a power
    // of two >= 2") and at most 2^32 ("FFT size must fit the bit-reversal
    // table"); anything else stops the program.
    explicit PreparedFft(std::size_t size);

    // Advances the transform held in `re` and `im` (exactly N values each) by
    // at most `budget` units of work: one unit per swap pair, one per
    // butterfly. Returns true once the transform is complete; a complete
    // transform takes swap_count() + (N/2) x log2 N units, and further calls
    // return true without touching the data. A budget of SIZE_MAX runs the
    // whole transform in one call.
    bool process(std::span<float> re, std::span<float> im, FftCursor& cursor, std::size_t budget) const;

    // Bytes and allocations for a prepared FFT of `size` plus the analyser's
    // buffers: 44 N + 16 + 8 P bytes in 8 allocations, plus one for a
    // non-empty swap list. Stops on the same sizes as the constructor.
    [[nodiscard]] static std::expected<FftLayout, FftLayoutError> layout(std::size_t size);

    std::size_t size() const { return size_; }
    // Twiddles stage by stage, largest stage first: the stage of half-size h
    // begins at index N - 2h. N - 1 values each.
    std::span<const float> cos_table() const { return cos_table_; }
    std::span<const float> sin_table() const { return sin_table_; }
    // Bit-reversal exchanges (i, j), i < j = reverse(i), in increasing i;
    // P = (N - 2^ceil(log2 N / 2)) / 2 of them.
    std::span<const std::pair<std::uint32_t, std::uint32_t>> swaps() const { return swaps_; }

private:
    std::size_t size_;
    std::vector<float> cos_table_;
    std::vector<float> sin_table_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps_;
};

}  // namespace fft_core

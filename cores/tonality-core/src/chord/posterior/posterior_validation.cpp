/*
 * Checks a sequence of posterior frames and turns a failed check into text. Frames are tested in
 * order, each for its times, its place after the previous frame, its single probabilities and then
 * their sum, so the error reports the first fault met.
 */
#include <cmath>

#include <fmt/format.h>

#include "tonality_core/posterior_frame.hpp"

namespace tonality_core {
namespace {

// 85 x 2^-22: how far a frame's probability sum (in 64-bit) may lie from 1,
// room for the rounding of a 170-class softmax in 32-bit floats.
constexpr double kSumTolerance = 2.0265579223632812e-05;

}  // namespace

std::string to_string(const PosteriorError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PosteriorError::InvalidTimeInterval>) {
                return fmt::format("invalid posterior time interval at frame {}", e.frame);
            } else if constexpr (std::is_same_v<E, PosteriorError::UnorderedFrame>) {
                return fmt::format("posterior frame {} violates the ordered BTC window contract", e.frame);
            } else if constexpr (std::is_same_v<E, PosteriorError::InvalidProbability>) {
                return fmt::format("invalid posterior probability at frame {}, class {}", e.frame, e.class_index);
            } else {
                return fmt::format("posterior probabilities at frame {} do not sum to one", e.frame);
            }
        },
        error.value);
}

std::expected<std::span<const PosteriorFrame>, PosteriorError> validate_posterior_frames(
    std::span<const PosteriorFrame> frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const PosteriorFrame& f = frames[i];
        // Written as a negated conjunction so that NaN fails too; a frame of zero length passes.
        if (!(std::isfinite(f.start) && f.start >= 0.0F && std::isfinite(f.end) && f.end >= f.start)) {
            return std::unexpected(PosteriorError{PosteriorError::InvalidTimeInterval{i}});
        }
        // Start and end must each not decrease, though frames may overlap or repeat a time.
        // fuse_btc_posteriors relies on this: it searches by end and stops at the first start
        // beyond its span.
        if (i > 0 && (f.start < frames[i - 1].start || f.end < frames[i - 1].end)) {
            return std::unexpected(PosteriorError{PosteriorError::UnorderedFrame{i}});
        }
        double sum = 0.0;
        for (std::size_t c = 0; c < kPosteriorClassCount; ++c) {
            const float p = f.probabilities[c];
            if (!(std::isfinite(p) && p >= 0.0F && p <= 1.0F)) {
                return std::unexpected(PosteriorError{PosteriorError::InvalidProbability{i, c}});
            }
            sum += static_cast<double>(p);
        }
        // A sum of 1.00001 passes and 1.00003 fails.
        if (!(std::fabs(sum - 1.0) <= kSumTolerance)) {
            return std::unexpected(PosteriorError{PosteriorError::NotNormalized{i}});
        }
    }
    // The result views the caller's frames without copying them, so it lives only as long as they
    // do; an empty input is valid.
    return frames;
}

}  // namespace tonality_core

/*
 * Turns onset times and a tempo estimate into beat times on a regular grid. The public entry point
 * checks its input and hands over to decode(), which lays a grid of beat periods from the first
 * onset to the last and scores each position by its distance to the nearest onset. A five-state
 * Viterbi pass runs over the same scores, while the returned beats are the positions whose score
 * passes a threshold. Bad input and a failed allocation come back as error values.
 */
#include "quorbel_dsp/features/beat_tracking/hmm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kHmmTarget = "quorbel_dsp::features::beat_tracking::hmm";
constexpr std::size_t kStates = 5;
// Gaussian emission exp(-d^2 / (2 sigma^2)) with sigma = 25 ms.
constexpr float kTwoSigmaSquared = 0.00125f;
// exp(-d^2 / 0.00125) exceeds 0.1 while d is below about 0.0537 s, so a grid position becomes a
// beat when an onset lies within roughly 54 ms of it.
constexpr float kBeatEmission = 0.1f;

using detail::F32;
using detail::log;
using Matrix = std::array<std::array<float, kStates>, kStates>;

// A banded random walk over the states: stay 0.7, move one step 0.15,
// each row normalised to sum 1.
Matrix transitions() {
    Matrix a{};
    for (std::size_t from = 0; from < kStates; ++from) {
        a[from][from] = 0.7f;
        if (from > 0) {
            a[from][from - 1] = 0.15f;
        }
        if (from + 1 < kStates) {
            a[from][from + 1] = 0.15f;
        }
        // The two end states have one neighbour, so their rows sum to 0.85 before the division and
        // become about 0.824 and 0.176; the inner rows already sum to 1.
        float sum = 0.0f;
        for (const float v : a[from]) {
            sum += v;
        }
        if (sum > 1e-10f) {
            for (float& v : a[from]) {
                v /= sum;
            }
        }
    }
    return a;
}

// Distance from t to the nearest value of an ascending list.
float nearest_distance(std::span<const float> sorted, float t) {
    // lower_bound finds the first value at or above t, so only that one and its predecessor can be
    // nearest. For {1.0, 2.0} and t = 1.8 the candidates are 0.2 and 0.8.
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
    float d = std::numeric_limits<float>::infinity();
    if (it != sorted.end()) {
        d = std::fabs(*it - t);
    }
    if (it != sorted.begin()) {
        d = std::min(d, std::fabs(*(it - 1) - t));
    }
    return d;
}

// Needs at least one onset, finite values and a positive bpm, all of which track_beats_hmm()
// checks first. The beats returned are grid times, not the onset times that support them.
std::vector<float> decode(std::span<const float> onsets, float bpm) {
    const float period = 60.0f / bpm;
    const float first = onsets.front();
    const float last = onsets.back();
    // Rounding up carries the grid up to or past the last onset. At 120 BPM a span of 2.2 s gives
    // ceil(4.4) = 5 periods and so 6 positions, from 0 to 2.5 s after the first onset.
    const std::size_t k = detail::saturating_count(std::ceil((last - first) / period));
    const std::size_t positions = k + 1;

    std::vector<float> sorted;
    std::span<const float> lookup = onsets;
    // nearest_distance() searches by bisection, so unsorted onsets are copied and sorted; sorted
    // input is used in place.
    if (!std::is_sorted(onsets.begin(), onsets.end())) {
        sorted.assign(onsets.begin(), onsets.end());
        std::sort(sorted.begin(), sorted.end());
        lookup = sorted;
    }

    std::vector<float> emission(positions);
    for (std::size_t j = 0; j < positions; ++j) {
        const float tau = static_cast<float>(j) * period + first;
        float d = nearest_distance(lookup, tau);
        if (!std::isfinite(d)) {
            d = std::numeric_limits<float>::infinity();
        }
        emission[j] = std::exp(-(d * d) / kTwoSigmaSquared);
    }

    // Viterbi in the probability domain; ties keep the lower state.
    const Matrix a = transitions();
    std::vector<std::array<std::uint8_t, kStates>> back(positions);
    std::array<float, kStates> delta{};
    delta.fill(0.2f * emission[0]);
    for (std::size_t j = 1; j < positions; ++j) {
        std::array<float, kStates> next{};
        for (std::size_t s = 0; s < kStates; ++s) {
            float best = 0.0f;
            std::uint8_t arg = 0;
            for (std::size_t p = 0; p < kStates; ++p) {
                const float v = delta[p] * a[p][s];
                if (v > best) {
                    best = v;
                    arg = static_cast<std::uint8_t>(p);
                }
            }
            next[s] = best * emission[j];
            back[j][s] = arg;
        }
        delta = next;
    }
    std::size_t state = 0;
    float best = 0.0f;
    for (std::size_t s = 0; s < kStates; ++s) {
        if (delta[s] > best) {
            best = delta[s];
            state = s;
        }
    }
    std::vector<std::uint8_t> path(positions);
    // Walks backwards, because back[j] holds the best predecessor at j - 1. The forward pass
    // starts at 1 and leaves row 0 of back unset, hence the test on j.
    for (std::size_t j = positions; j-- > 0;) {
        path[j] = static_cast<std::uint8_t>(state);
        if (j > 0) {
            state = back[j][state];
        }
    }
    // Every state shares the emission, so the path never changes which
    // positions become beats; it is kept for the state sequence's sake.
    std::vector<float> beats;
    for (std::size_t j = 0; j < positions; ++j) {
        if (emission[j] > kBeatEmission) {
            beats.push_back(static_cast<float>(j) * period + first);
        }
    }
    return beats;
}

}  // namespace

std::expected<std::vector<float>, AnalysisError> track_beats_hmm(std::span<const float> onsets, float bpm) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(bpm > 1e-10f) || bpm > 300.0f) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Invalid BPM estimate: {:.2} (must be > 0 and <= 300)", F32{bpm})));
    }
    if (onsets.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Cannot track beats: no onsets provided"));
    }
    // NaN would break the ordering that is_sorted, sort and lower_bound rely on.
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        if (!std::isfinite(onsets[i])) {
            return std::unexpected(AnalysisError::invalid_input(
                fmt::format("Onset times must be finite, got {} at index {}", F32{onsets[i]}, i)));
        }
    }
    log(LogLevel::Debug, kHmmTarget, "Tracking beats with HMM: BPM={:.2}, {} onsets", F32{bpm}, onsets.size());
    // The lattice holds one position per beat period of the onset span; a
    // span beyond any recording is refused rather than allocated.
    const float span = onsets.back() - onsets.front();
    if (span > kMaxBeatSpanSeconds) {
        return std::unexpected(AnalysisError::processing("Cannot compute emissions: invalid time range"));
    }
    std::vector<float> beats;
    try {
        beats = decode(onsets, bpm);
    } catch (const std::bad_alloc&) {
        return std::unexpected(AnalysisError::processing("Not enough memory for the beat lattice"));
    }
    log(LogLevel::Debug, kHmmTarget, "HMM beat tracking complete: {} beats detected", beats.size());
    return beats;
}

}  // namespace quorbel

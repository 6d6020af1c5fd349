// OctaveDetector: the pitch tracker of the octave effect. It band-limits and
// decimates the stereo input to about 3000 Hz (fd = fs / max(1, floor(fs /
// 3000))), keeps the normalized square difference function of the McLeod
// pitch method as running sums per lag (both channels summed, a window of
// 36 ms), and every 3.5 ms picks the key maximum of smallest lag as the pitch,
// with an octave guard that recognises a note above the tracking range whose
// sub-harmonic won the selection.
//
// Nothing allocates (the ring and the sums are fixed arrays). One owner, one
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/svf_section.hpp"

namespace fx_core {

// One key maximum of the function: its frequency and clarity (the height of
// the normalized function there, 0 .. 1).
struct PitchCandidate {
    bool valid = false;
    double frequency_hz = 0.0;
    double clarity = 0.0;
};

struct PitchEstimate {
    enum class Kind : std::uint8_t {
        None,     // no evaluation in this call
        NoPitch,  // evaluated: nothing periodic enough
        Pitch,
    };
    Kind kind = Kind::None;
    double frequency_hz = 0.0;
    double clarity = 0.0;
};

// Result of the octave guard's scan.
struct OctaveGuardResult {
    enum class Kind : std::uint8_t {
        NotFound,   // a candidate within the tracking range ended the scan
        Found,
        Exhausted,  // no candidate left
    };
    Kind kind = Kind::Exhausted;
    double frequency_hz = 0.0;
    double clarity = 0.0;
};

class OctaveDetector {
public:
    static constexpr std::size_t kRingPairs = 512;
    static constexpr std::size_t kMaxLag = 275;

    explicit OctaveDetector(float sample_rate_hz);

    // One input pair, replaced by its filtered copy (12 Hz high-pass, then
    // the eighth-order Butterworth low-pass at min(0.28 fd, 920) Hz). An
    // estimate is evaluated on every P-th decimated sample.
    PitchEstimate process(double& left, double& right, double tracking_high_hz);

    // The octave guard, over candidates in increasing lag (decreasing
    // frequency) order: the first valid candidate not above the limit ends
    // the scan (NotFound); one above it whose frequency is a whole multiple
    // (at least 2, within 0.05) of the selected one and whose clarity is at
    // least 0.965 of the selected clarity is Found.
    static OctaveGuardResult estimate_period(std::span<const PitchCandidate> candidates, double tracking_high_hz,
                                             double selected_frequency_hz, double selected_clarity);

    // Filters, ring, sums and counters as at construction.
    void reset();

    double detector_rate_hz() const { return detector_rate_hz_; }
    std::uint64_t decimation() const { return decimation_; }
    std::uint64_t estimate_period_samples() const { return estimate_period_; }
    std::uint64_t window() const { return window_; }
    std::uint64_t lag_limit() const { return lag_limit_; }

private:
    PitchEstimate evaluate(double tracking_high_hz);

    std::array<double, 2 * kRingPairs> ring_{};
    std::array<filter_core::SvfSection, 4> low_pass_left_;
    std::array<filter_core::SvfSection, 4> low_pass_right_;
    std::array<double, kMaxLag + 1> cross_{};   // index = lag
    std::array<double, kMaxLag + 1> energy_new_{};
    std::array<double, kMaxLag + 1> energy_old_{};
    filter_core::SvfSection high_pass_left_;
    filter_core::SvfSection high_pass_right_;
    std::uint64_t ring_index_ = 0;
    std::uint64_t filled_ = 0;
    std::uint64_t decimation_countdown_;
    std::uint64_t decimation_;
    std::uint64_t estimate_countdown_ = 1;
    std::uint64_t estimate_period_;
    std::uint64_t window_;
    double detector_rate_hz_;
    std::uint64_t lag_limit_;
    std::array<PitchCandidate, kMaxLag + 1> candidates_{};
};

}  // namespace fx_core

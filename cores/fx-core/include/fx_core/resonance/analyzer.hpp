// ResonanceAnalyzer: the spectral analysis beside the resonance suppressor's
// signal path. It decimates the stereo input when the rate is high, keeps the
// latest 2N pairs, and every N/4 analysis samples windows the latest N pairs
// into one complex FFT (left real, right imaginary), spread over frames: 32
// pairs copied and 128 FFT work units per frame at most. When a transform
// completes, it separates the two channels' power spectra, keeps the larger
// of each bin and hands the peak list of find_resonance_peaks() back.
//
// Construction allocates every buffer and the FFT tables (running out of
// memory stops the process); push() and reset() never allocate. One owner,
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "fft_core/prepared_fft.hpp"
#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"
#include "fx_core/resonance/peaks.hpp"

namespace fx_core {

// The analysis of one sample rate fs: decimation D = max(1, floor(fs /
// 36000)), analysis rate fs / D, FFT size the smallest power of two not below
// ceil(fs / D / 38). 48000 Hz: D 1, N 2048; 192000 Hz: D 5, 38400 Hz, N 1024.
struct ResonanceAnalysisConfig {
    double analysis_rate_hz = 48000.0;
    std::uint64_t decimation = 1;
    std::uint64_t fft_size = 2048;
    double sample_rate_hz = 48000.0;

    double bin_width_hz() const { return analysis_rate_hz / static_cast<double>(fft_size); }
    // Time between analyses, 250 N / fa ms.
    double hop_ms() const { return 250.0 * static_cast<double>(fft_size) / analysis_rate_hz; }

    friend bool operator==(const ResonanceAnalysisConfig&, const ResonanceAnalysisConfig&) = default;
};

// The configuration for a rate the graph accepts (8000 .. 384000 Hz).
ResonanceAnalysisConfig resonance_analysis_config(double sample_rate_hz);

class ResonanceAnalyzer {
public:
    enum class Phase : std::uint8_t { Collecting, Copying, Transforming };

    // The FFT size must be a power of two of at least 2.
    explicit ResonanceAnalyzer(const ResonanceAnalysisConfig& config);

    // One input frame (non-finite samples already replaced by 0); a new peak
    // list when an analysis completed in this frame.
    std::optional<ResonancePeakList> push(filter_core::StereoFrameF64 frame, const ResonanceSearchSettings& settings);

    // Clears the decimation filters, the ring and its index and the
    // decimation counter; the next analysis starts N pairs from now.
    void reset();

    const ResonanceAnalysisConfig& config() const { return config_; }
    Phase phase() const { return phase_; }
    // The power spectrum of the last completed analysis (N/2 + 1 bins).
    const std::vector<double>& power() const { return power_; }

private:
    void copy_block();
    std::optional<ResonancePeakList> transform(const ResonanceSearchSettings& settings);

    Phase phase_ = Phase::Collecting;
    std::uint64_t copy_start_ = 0;
    std::uint64_t copy_position_ = 0;
    fft_core::FftCursor cursor_;
    fft_core::PreparedFft fft_;
    std::array<filter_core::SvfSection, 6> decimation_left_;
    std::array<filter_core::SvfSection, 6> decimation_right_;
    std::vector<float> ring_;  // 2N interleaved pairs
    std::uint64_t write_index_ = 0;
    std::vector<float> window_;
    std::vector<float> re_;
    std::vector<float> im_;
    std::vector<double> power_;
    std::vector<double> prefix_;
    ResonanceAnalysisConfig config_;
    std::uint64_t decimation_count_ = 0;
    std::uint64_t hop_countdown_;
};

}  // namespace fx_core

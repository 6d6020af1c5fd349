// BandBank: the fourteen-band filter bank of the synthesizer's filter-bank
// node. One input feeds all bands in parallel: band 0 a fourth-order
// Butterworth low-pass, bands 1 .. 12 fourth-order band-passes (two equal
// cascaded sections, each normalised to unity at its centre), band 13 a
// fourth-order Butterworth high-pass; every band is two SvfSectionF32 in
// series. The tuning is fourteen nominal frequencies plus a transposition
// (semitones), a band Q and a spacing power around 1 kHz.
//
// The rate is 48000 Hz when not finite, else 8000 .. 1536000 Hz. Setting
// changes retune only the affected bands (their states are kept);
// process() runs 28 SVF steps and never allocates. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>

#include "filter_core/svf_section_f32.hpp"

namespace filter_core {

inline constexpr std::size_t kBandBankBands = 14;

struct BandBankSettings {
    std::array<float, 12> inner_frequencies_hz = {125.0f,  175.0f,  250.0f,  350.0f,  500.0f,  700.0f,
                                                  1000.0f, 1400.0f, 2000.0f, 2800.0f, 4000.0f, 5600.0f};
    float transposition_semitones = 0.0f;  // -192 .. 192
    float band_q = 7.0f;                   // 0.5 .. 32
    float spacing_power = 1.0f;            // 0.25 .. 4
    float low_frequency_hz = 100.0f;       // band 0
    float high_frequency_hz = 7500.0f;     // band 13

    // Each non-finite value takes its default above, then every value is
    // clamped (frequencies to 20 .. 0.45 x rate Hz).
    BandBankSettings sanitize(float sample_rate_hz) const;

    friend bool operator==(const BandBankSettings&, const BandBankSettings&) = default;
};

using BandOutputs = std::array<float, kBandBankBands>;

enum class BandKind : std::uint8_t { LowPass = 0, BandPass = 1, HighPass = 2 };

struct BandBankBand {
    float normaliser = 1.0f;  // 1/q_s for a band-pass band
    SvfSectionF32 a;
    SvfSectionF32 b;
    BandKind kind = BandKind::BandPass;
};

class BandBank {
public:
    explicit BandBank(float sample_rate_hz);

    // Unchanged settings cost seventeen comparisons; otherwise they are
    // sanitised and, when still different, the affected bands retuned.
    void set_parameters(const BandBankSettings& settings);
    BandOutputs process(float x);
    // Each gain 0 when not finite, then held to -4 .. 4.
    static BandOutputs scale_band_gains(const BandOutputs& outputs, const std::array<float, kBandBankBands>& gains);
    // Summed from band 0 to band 13.
    static float sum_bands(const BandOutputs& outputs);
    // Zeroes every integrator state; the tuning stays.
    void clear();
    // Makes this bank an exact twin of `other` (tuning and states).
    void copy_state(const BandBank& other) { *this = other; }

    float sample_rate_hz() const { return sample_rate_hz_; }
    const BandBankSettings& settings() const { return settings_; }
    const std::array<float, kBandBankBands>& effective_frequencies_hz() const { return effective_hz_; }
    const BandBankBand& band(std::size_t index) const { return bands_[index]; }

private:
    void retune(const BandBankSettings& settings, bool forced);
    float process_band(BandBankBand& band, float x);

    std::array<BandBankBand, kBandBankBands> bands_;
    float sample_rate_hz_;
    BandBankSettings settings_;
    std::array<float, kBandBankBands> effective_hz_{};
};

}  // namespace filter_core

/*
 * Splits a mono signal into parallel bands: a low-pass at the bottom, a high-pass at the top and
 * band-passes between, each made of two cascaded single-precision sections. Settings pass through
 * sanitize() into retune(), which compares them with settings_ and redesigns just the bands they
 * affect. process() feeds one limited input to every band; the gain and sum helpers then work on
 * the returned outputs and touch no filter state.
 */
#include "filter_core/band_bank.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "filter_core/finite_values.hpp"

namespace filter_core {
namespace {

// The constructor calls this for both of its initialisers, so neither depends on the order in
// which the members are declared.
float bank_rate(float sample_rate_hz) {
    return clamped_or(sample_rate_hz, 48000.0f, 8000.0f, 1536000.0f);
}

// The inner array starts at band 1, so band 1 reads entry 0. The order must match the kinds in
// fresh_bands(): first low-pass, last high-pass.
float nominal_frequency(const BandBankSettings& s, std::size_t band) {
    if (band == 0) {
        return s.low_frequency_hz;
    }
    if (band == kBandBankBands - 1) {
        return s.high_frequency_hz;
    }
    return s.inner_frequencies_hz[band - 1];
}

// The two pole Qs of a fourth-order Butterworth response.
constexpr float kButterworthQa = 0.5411961f;
// A section's gain at its cutoff equals its Q, so the pair gives 0.5412 x 1.3066 = 0.7071 there,
// which is -3 dB.
constexpr float kButterworthQb = 1.306563f;
// sqrt(sqrt(2) - 1): two equal cascaded band-passes of this Q times the band
// Q have the -3 dB bandwidth of one section of the band Q.
constexpr float kCascadeQ = 0.64359426f;

std::array<BandBankBand, kBandBankBands> fresh_bands(float rate) {
    auto make = [rate](BandKind kind) { return BandBankBand{1.0f, SvfSectionF32(rate), SvfSectionF32(rate), kind}; };
    return {make(BandKind::LowPass),  make(BandKind::BandPass), make(BandKind::BandPass), make(BandKind::BandPass),
            make(BandKind::BandPass), make(BandKind::BandPass), make(BandKind::BandPass), make(BandKind::BandPass),
            make(BandKind::BandPass), make(BandKind::BandPass), make(BandKind::BandPass), make(BandKind::BandPass),
            make(BandKind::BandPass), make(BandKind::HighPass)};
}

float finite_band_value(float value) { return filter_core::finite_clamped(value, 1e6f); }

// A section's band output peaks at its q, so the normaliser 1/q brings each band-pass stage, and
// with it the cascade, to unity gain at the centre.
float band_output(BandKind kind, const SvfOutputsF32& out, float normaliser) {
    switch (kind) {
        case BandKind::LowPass:
            return out.low;
        case BandKind::BandPass:
            return out.band * normaliser;
        case BandKind::HighPass:
            break;
    }
    return out.high;
}

}  // namespace

BandBankSettings BandBankSettings::sanitize(float sample_rate_hz) const {
    const BandBankSettings defaults;
    // The rate must put this limit at or above 20 Hz, as std::clamp needs ordered bounds; the
    // bank's lowest rate, 8000 Hz, gives 3600. Fallbacks are clamped too, so 7500 Hz becomes 3600
    // there.
    const float top = 0.45f * sample_rate_hz;
    BandBankSettings s;
    for (std::size_t i = 0; i < inner_frequencies_hz.size(); ++i) {
        s.inner_frequencies_hz[i] = clamped_or(inner_frequencies_hz[i], defaults.inner_frequencies_hz[i], 20.0f, top);
    }
    s.transposition_semitones = clamped_or(transposition_semitones, 0.0f, -192.0f, 192.0f);
    s.band_q = clamped_or(band_q, 7.0f, 0.5f, 32.0f);
    s.spacing_power = clamped_or(spacing_power, 1.0f, 0.25f, 4.0f);
    s.low_frequency_hz = clamped_or(low_frequency_hz, 100.0f, 20.0f, top);
    s.high_frequency_hz = clamped_or(high_frequency_hz, 7500.0f, 20.0f, top);
    return s;
}

BandBank::BandBank(float sample_rate_hz)
    : bands_(fresh_bands(bank_rate(sample_rate_hz))), sample_rate_hz_(bank_rate(sample_rate_hz)) {
    settings_ = BandBankSettings{}.sanitize(sample_rate_hz_);
    // Forced, because settings_ already equals the argument and the comparisons in retune() would
    // skip every band.
    retune(settings_, true);
}

void BandBank::set_parameters(const BandBankSettings& settings) {
    if (settings == settings_) {
        return;
    }
    const BandBankSettings clean = settings.sanitize(sample_rate_hz_);
    // Catches settings that differ only before sanitising: a band_q of 50 sent twice is held to 32
    // both times, and the second call ends here.
    if (clean == settings_) {
        return;
    }
    retune(clean, false);
}

void BandBank::retune(const BandBankSettings& s, bool forced) {
    const double ratio = std::pow(2.0, static_cast<double>(s.transposition_semitones) / 12.0);
    // With band_q held to 0.5 .. 32 this stays within about 0.32 .. 20.6, inside the sections' own
    // q range, so the normaliser matches the damping they really use.
    const float section_q = kCascadeQ * s.band_q;
    const float normaliser = 1.0f / section_q;
    // Transposition and spacing move every band, while a new band_q concerns the band-passes
    // alone.
    const bool all = forced || s.transposition_semitones != settings_.transposition_semitones ||
                     s.spacing_power != settings_.spacing_power;
    const bool q_changed = s.band_q != settings_.band_q;
    for (std::size_t i = 0; i < kBandBankBands; ++i) {
        BandBankBand& band = bands_[i];
        const float nominal = nominal_frequency(s, i);
        const bool band_pass = band.kind == BandKind::BandPass;
        if (!all && nominal == nominal_frequency(settings_, i) && !(band_pass && q_changed)) {
            continue;
        }
        double f = static_cast<double>(nominal) * ratio;
        if (s.spacing_power != 1.0f) {
            // Spacing stretches the bands around a fixed 1000 Hz: with power 0.5, a nominal 4000
            // Hz becomes 1000 x 4^0.5 = 2000 Hz before transposition.
            f = 1000.0 * std::pow(static_cast<double>(nominal) / 1000.0, static_cast<double>(s.spacing_power)) * ratio;
        }
        // Clamped after the transposition, which can scale by up to 2^16. The sections hold
        // cutoffs to the same range, so effective_hz_ records the frequency they run at.
        const float frequency = std::min(std::max(static_cast<float>(f), 20.0f), 0.45f * sample_rate_hz_);
        if (band_pass) {
            band.a.set_cutoff_q(frequency, section_q);
            band.b.set_cutoff_q(frequency, section_q);
            band.normaliser = normaliser;
        } else {
            band.a.set_cutoff_q(frequency, kButterworthQa);
            band.b.set_cutoff_q(frequency, kButterworthQb);
        }
        effective_hz_[i] = frequency;
    }
    // Stored last, since the loop compares against the previous settings.
    settings_ = s;
}

float BandBank::process_band(BandBankBand& band, float x) {
    const float first = band_output(band.kind, band.a.tick(x), band.normaliser);
    // This threshold lies far above the section's own flush, so a decaying band reaches exact
    // zeros sooner.
    band.a.flush_states_below(1e-30f);
    const float second = band_output(band.kind, band.b.tick(first), band.normaliser);
    band.b.flush_states_below(1e-30f);
    return second;
}

BandOutputs BandBank::process(float x) {
    // Limited before the filters, because a NaN that entered an integrator would stay in the
    // recursion.
    const float input = finite_band_value(x);
    BandOutputs out;
    for (std::size_t i = 0; i < kBandBankBands; ++i) {
        out[i] = finite_band_value(process_band(bands_[i], input));
    }
    return out;
}

BandOutputs BandBank::scale_band_gains(const BandOutputs& outputs, const std::array<float, kBandBankBands>& gains) {
    BandOutputs out;
    for (std::size_t i = 0; i < kBandBankBands; ++i) {
        // A non-finite gain mutes its band; negative gains down to -4 pass and invert it.
        const float gain = finite_clamped(gains[i], 4.0f);
        out[i] = outputs[i] * gain;
    }
    return out;
}

float BandBank::sum_bands(const BandOutputs& outputs) {
    float sum = 0.0f;
    for (const float v : outputs) {
        sum += v;
    }
    return sum;
}

// Coefficients and settings_ stay, so the bank can run on without a retune.
void BandBank::clear() {
    for (BandBankBand& band : bands_) {
        band.a.clear();
        band.b.clear();
    }
}

}  // namespace filter_core

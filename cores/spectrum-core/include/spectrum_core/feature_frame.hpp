// FeatureFrame: the feature record of one STFT frame, 48 32-bit floats in
// two blocks.
//
// Vector block (32): mel[16], chroma[12], onset, rms_level, low_band_share,
// percussive. Descriptor block (16): rms_level, centroid_level,
// low_band_share, rolloff_level, tonalness, tilt, time_seconds, rms,
// centroid_hz, flux, onset, low_band_share, rolloff_hz, tuning_cents,
// tonalness, percussive. Values that stand in both blocks are written through
// one setter, so all their copies stay equal. Levels are 0..1, frequencies
// Hz, times seconds, tuning cents. Plain value; no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace spectrum_core {

// Keeps one frame's features in a single flat array that can be read by name, by block or whole.
// The setters write to fixed positions, and a value that stands in more than one place is written
// everywhere by one call, so readers of either block agree. Getters read just one of the copies,
// which holds only as long as nothing but the setters writes the array. The spans handed out are
// views into the frame itself: they show later setter calls and must not outlive it. Values are
// stored as given, without range checks.
class FeatureFrame {
public:
    static constexpr std::size_t kValueCount = 48;
    // The two block sizes must add up to kValueCount: the vector block is cut from the front
    // (0..31) and the descriptor block from the back (32..47), so other sizes would overlap or
    // leave a gap.
    static constexpr std::size_t kVectorCount = 32;
    static constexpr std::size_t kDescriptorCount = 16;

    std::span<const float, kValueCount> values() const { return values_; }
    std::span<const float, kVectorCount> vector_block() const {
        return std::span<const float, kValueCount>(values_).first<kVectorCount>();
    }
    std::span<const float, kDescriptorCount> descriptor_block() const {
        return std::span<const float, kValueCount>(values_).last<kDescriptorCount>();
    }

    // Offset and length are template arguments, so a range past the 48 values fails to compile
    // instead of reading outside the array.
    std::span<const float, 16> mel() const { return std::span<const float, kValueCount>(values_).subspan<kMel, 16>(); }
    std::span<const float, 12> chroma() const {
        return std::span<const float, kValueCount>(values_).subspan<kChroma, 12>();
    }
    float onset() const { return values_[kOnset]; }
    float rms_level() const { return values_[kRmsLevel]; }
    float low_band_share() const { return values_[kLowBandShare]; }
    float percussive() const { return values_[kPercussive]; }
    float centroid_level() const { return values_[kCentroidLevel]; }
    float rolloff_level() const { return values_[kRolloffLevel]; }
    // Reads position 36; the copy at 46 sits in the same descriptor block.
    float tonalness() const { return values_[kTonalness]; }
    float tilt() const { return values_[kTilt]; }
    float time_seconds() const { return values_[kTimeSeconds]; }
    float rms() const { return values_[kRms]; }
    float centroid_hz() const { return values_[kCentroidHz]; }
    float flux() const { return values_[kFlux]; }
    float rolloff_hz() const { return values_[kRolloffHz]; }
    float tuning_cents() const { return values_[kTuningCents]; }

    void set_mel(std::span<const float, 16> mel) { copy_into(kMel, mel); }
    void set_chroma(std::span<const float, 12> chroma) { copy_into(kChroma, chroma); }
    void set_onset(float v) { values_[kOnset] = values_[kDescriptorOnset] = v; }
    void set_rms_level(float v) { values_[kRmsLevel] = values_[kDescriptorRmsLevel] = v; }
    // Writes position 30 in the vector block and 34 and 43 in the descriptor block. A further copy
    // would have to be added here too, or it would stay 0.
    void set_low_band_share(float v) {
        values_[kLowBandShare] = values_[kDescriptorLowBandShare] = values_[kDescriptorLowBandShareCopy] = v;
    }
    void set_percussive(float v) { values_[kPercussive] = values_[kDescriptorPercussive] = v; }
    void set_centroid_level(float v) { values_[kCentroidLevel] = v; }
    void set_rolloff_level(float v) { values_[kRolloffLevel] = v; }
    void set_tonalness(float v) { values_[kTonalness] = values_[kTonalnessCopy] = v; }
    void set_tilt(float v) { values_[kTilt] = v; }
    void set_time_seconds(float v) { values_[kTimeSeconds] = v; }
    // Independent of set_rms_level: this fills position 39 alone, so setting one leaves the other
    // as it was.
    void set_rms(float v) { values_[kRms] = v; }
    void set_centroid_hz(float v) { values_[kCentroidHz] = v; }
    void set_flux(float v) { values_[kFlux] = v; }
    void set_rolloff_hz(float v) { values_[kRolloffHz] = v; }
    void set_tuning_cents(float v) { values_[kTuningCents] = v; }

private:
    // Positions in the 48 values.
    static constexpr std::size_t kMel = 0;
    // Starts where the 16 mel values end and runs to 27, so onset follows at 28. Resizing either
    // range means shifting every later position.
    static constexpr std::size_t kChroma = 16;
    static constexpr std::size_t kOnset = 28;
    static constexpr std::size_t kRmsLevel = 29;
    static constexpr std::size_t kLowBandShare = 30;
    static constexpr std::size_t kPercussive = 31;
    // First position of the descriptor block. Position p is found in descriptor_block() at p - 32,
    // for example kTuningCents 45 at index 13.
    static constexpr std::size_t kDescriptorRmsLevel = 32;
    static constexpr std::size_t kCentroidLevel = 33;
    static constexpr std::size_t kDescriptorLowBandShare = 34;
    static constexpr std::size_t kRolloffLevel = 35;
    static constexpr std::size_t kTonalness = 36;
    static constexpr std::size_t kTilt = 37;
    static constexpr std::size_t kTimeSeconds = 38;
    static constexpr std::size_t kRms = 39;
    static constexpr std::size_t kCentroidHz = 40;
    static constexpr std::size_t kFlux = 41;
    static constexpr std::size_t kDescriptorOnset = 42;
    static constexpr std::size_t kDescriptorLowBandShareCopy = 43;
    static constexpr std::size_t kRolloffHz = 44;
    static constexpr std::size_t kTuningCents = 45;
    static constexpr std::size_t kTonalnessCopy = 46;
    static constexpr std::size_t kDescriptorPercussive = 47;

    // N comes from the span's fixed extent. The caller must keep at + N within 48; the two calls
    // here end at 16 and 28.
    template <std::size_t N>
    void copy_into(std::size_t at, std::span<const float, N> from) {
        for (std::size_t i = 0; i < N; ++i) {
            values_[at + i] = from[i];
        }
    }

    // The braces zero all the values, so one that has not been set yet reads as 0.
    std::array<float, kValueCount> values_{};
};

}  // namespace spectrum_core

// RoomKernel: the algorithmic reverb of the effect kinds "room" and
// "acoustic room". Per channel: input low cut, predelay, then an early
// reflection line read at four taps and three allpass diffusers feeding an
// eight-line feedback delay network (Hadamard feedback, per-line decay in
// two bands, slow delay modulation). Early and late are balanced, high-cut,
// widened and mixed with the dry input.
//
// The acoustic room (AcousticRoomKernel) is the same kernel in acoustic
// mode: predelay and size changes crossfade between two reads instead of
// gliding, the early signal gains cross-channel reflections and a width of
// its own, the tank reads are cubic and decay in three bands, the late signal
// has its own width, and the dry input ducks the wet signal.
//
// room_line_lengths() sizes the eighteen lines for a rate before anything is
// allocated; the constructors allocate them (running out of memory stops the
// process). Processing, the settings, reset and the silence test never
// allocate. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/storage_footprint.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

// The lengths (ceil(ms x rate x 0.001) + 3 samples) and byte sizes (4 per
// sample) of one group of lines, with their footprint.
template <std::size_t N>
struct RoomLineGroup {
    std::array<std::uint64_t, N> lengths{};
    std::array<std::uint64_t, N> bytes{};
    StorageFootprint total;

    friend bool operator==(const RoomLineGroup&, const RoomLineGroup&) = default;
};

// The eighteen lines of a room at one rate. At 48000 Hz: predelays 12003,
// early 2624 / 3047, diffusers 114, 240, 396 / 139, 272, 470, tank 2162,
// 2573, 3098, 3565, 4098, 4778, 5466, 6146.
struct RoomLayout {
    RoomLineGroup<2> predelay;   // 250 ms each
    RoomLineGroup<2> early;      // 54.6 / 63.4 ms: the longest tap at size 2
    RoomLineGroup<6> diffusers;  // three per channel, left first
    RoomLineGroup<8> tank;       // twice each tank time plus 2 ms of modulation
    StorageFootprint total;
    double sample_rate_hz = 48000.0;

    friend bool operator==(const RoomLayout&, const RoomLayout&) = default;
};

// CapacityOverflow when a line's byte size does not fit the address range.
[[nodiscard]] std::expected<RoomLayout, StorageError> room_line_lengths(float sample_rate_hz);

// The six diffuser lines (2.31, 4.93, 8.17 ms left; 2.83, 5.59, 9.71 ms
// right): their layout at a rate, and the zeroed lines.
struct RoomDiffusers {
    [[nodiscard]] static std::expected<RoomLineGroup<6>, StorageError> layout(double sample_rate_hz);
    static std::array<SpatialBuffer, 6> create(const std::array<std::uint64_t, 6>& lengths);
};

// The eight tank lines (44.96 .. 127.96 ms): their layout at a rate (the
// lines are RoomTank's).
struct RoomLateReverb {
    [[nodiscard]] static std::expected<RoomLineGroup<8>, StorageError> create(double sample_rate_hz);
};
struct RoomTank {
    static std::array<SpatialBuffer, 8> create(const std::array<std::uint64_t, 8>& lengths);
};

// The room's thirteen settings in the graph's units and order.
struct RoomSettings {
    double dry_wet = 0.25;              // 0 .. 1
    double predelay_ms = 16.0;          // 0 .. 250
    double decay_s = 2.1;               // RT60, 0.15 .. 20
    double room_size = 1.0;             // 0.5 .. 2
    double diffusion = 0.78;            // 0 .. 1
    double early_late_balance = 0.76;   // 0 early .. 1 late
    double high_decay_ratio = 0.48;     // 0.1 .. 1
    double decay_crossover_hz = 3900.0;
    double wet_low_cut_hz = 80.0;       // 0 = off
    double wet_high_cut_hz = 10500.0;
    double wet_width = 1.0;             // 0 .. 2
    double modulation_rate_hz = 0.62;   // 0.02 .. 4
    double modulation_depth_ms = 0.15;  // 0 .. 2

    // Any count but thirteen stops the program ("room descriptor shape").
    static RoomSettings from_parameters(std::span<const double> values);
    friend bool operator==(const RoomSettings&, const RoomSettings&) = default;
};

// The acoustic room's eighteen settings in the graph's units and order.
struct AcousticRoomSettings {
    double dry_wet = 0.25;
    double mid_decay_s = 1.5;           // 0.15 .. 16
    double predelay_ms = 18.0;
    double room_size = 0.92;
    double reflection_width = 0.72;     // 0 .. 2
    double early_late_balance = 0.68;
    double diffusion = 0.75;
    double tail_width = 1.18;           // 0 .. 2
    double modulation_rate_hz = 0.46;
    double modulation_depth_ms = 0.2;
    double bass_decay_ratio = 0.82;     // 0.2 .. 2
    double bass_crossover_hz = 225.0;   // 60 .. 700
    double treble_decay_ratio = 0.55;   // 0.2 .. 2
    double treble_crossover_hz = 4100.0;
    double wet_low_cut_hz = 95.0;
    double wet_high_cut_hz = 9800.0;
    double ducking_depth_db = 4.0;      // 0 .. 24
    double ducking_recovery_ms = 230.0;  // 30 .. 1800

    // Any count but eighteen stops the program ("acoustic room descriptor
    // shape").
    static AcousticRoomSettings from_parameters(std::span<const double> values);
    // The thirteen values the room's own settings receive.
    RoomSettings room_settings() const;
};

// A crossfade between two values of a read position: idle when its position
// equals its length.
struct RoomCrossfade {
    double old_value = 0.0;
    double new_value = 0.0;
    std::uint64_t position = 0;
    std::uint64_t length = 0;

    // One frame toward `target`: returns the weight of the new value (1 when
    // idle at the target). A target that moves while a crossfade runs waits
    // until it has finished.
    double step(double target);
    double value(double weight) const { return old_value + weight * (new_value - old_value); }
    void settle(double value);
};

// The acoustic mode's own state.
struct AcousticRoomState {
    RoomCrossfade predelay;  // in samples
    RoomCrossfade size;
    std::array<std::array<float, 2>, 8> band_states{};  // bass, treble low-pass per line
    std::array<std::array<float, 3>, 8> band_gains{};   // bass, mid, treble per line
    double last_ducking_depth_db = -1.0;
    double last_ducking_recovery_ms = -1.0;
    double bass_decay_ratio = 0.82;
    double bass_crossover_hz = 225.0;
    double sample_rate_hz = 48000.0;
    float bass_coefficient = 0.0f;
    float treble_coefficient = 0.0f;
    float reflection_width = 1.0f;
    float ducking_envelope = 0.0f;
    float ducking_attack = 0.0f;   // 6 ms
    float ducking_release = 0.0f;  // the recovery time
    float ducking_factor = 0.0f;   // 10^(depth/20) - 1
};

class RoomKernel {
public:
    static constexpr std::uint32_t kTankLines = 8;

    // Room mode: the lines of the layout, the current predelay and size at
    // their settings (no glide at start), and one tank update.
    RoomKernel(const RoomLayout& layout, const RoomSettings& settings);

    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame);
    // The graph's values every frame: the thirteen room values in order.
    void set_parameters(std::span<const double> values);
    // Every line, phase and filter state cleared; predelay and size at their
    // targets (in acoustic mode the crossfades idle there, and the ducking
    // envelope and band states zero).
    void reset();
    // Every line's count of non-zero samples and every filter state is
    // exactly zero.
    bool is_silent() const;

    bool acoustic() const { return acoustic_.has_value(); }
    const AcousticRoomState* acoustic_state() const { return acoustic_ ? &*acoustic_ : nullptr; }
    std::uint32_t update_period() const { return update_period_; }
    double current_predelay_samples() const { return current_predelay_; }
    double current_room_size() const { return current_size_; }
    // Per tank line (low gain - high gain, high gain) of the room mode.
    const std::array<std::array<float, 2>, 8>& tank_gains() const { return tank_gains_; }
    float low_cut_coefficient() const { return low_cut_coefficient_; }
    float high_cut_coefficient() const { return high_cut_coefficient_; }
    float damping_coefficient() const { return damping_coefficient_; }
    // The delays the tank lines were read at in the last frame (the new
    // size's reads while a size crossfade runs).
    const std::array<double, 8>& tank_read_delays() const { return tank_read_delays_; }

    // Written by the graph every frame (room mode: set_parameters).
    RoomSettings settings;

private:
    friend struct AcousticRoomKernel;

    void tank_update();
    void glide();
    float early_taps(const SpatialBuffer& line, const std::array<double, 4>& taps_ms, double weight) const;

    std::optional<AcousticRoomState> acoustic_;
    std::array<SpatialBuffer, 2> predelay_lines_;
    std::array<SpatialBuffer, 2> early_lines_;
    std::array<SpatialBuffer, 6> diffuser_lines_;
    std::array<SpatialBuffer, 8> tank_lines_;
    double sample_rate_hz_;
    std::array<double, 6> diffuser_delays_{};
    std::array<double, 8> tank_delays_{};
    std::array<double, 8> tank_read_delays_{};
    double phase_a_ = 0.0;
    double phase_b_ = 0.0;
    // cos and sin of 2 pi a and 2 pi b: rotated along with the phases and
    // taken exactly from them again every update period.
    std::array<double, 4> modulation_phasors_{1.0, 0.0, 1.0, 0.0};
    std::array<float, 2> low_cut_states_{};
    std::array<float, 2> high_cut_states_{};
    std::array<float, 8> damping_states_{};
    double current_predelay_ = 0.0;
    double current_size_ = 1.0;
    std::array<std::array<float, 2>, 8> tank_gains_{};
    std::array<double, 8> last_update_inputs_;
    std::uint32_t update_countdown_ = 0;
    std::uint32_t update_period_;
    float low_cut_coefficient_ = 0.0f;
    float high_cut_coefficient_ = 0.0f;
    float damping_coefficient_ = 0.0f;
};

struct AcousticRoomKernel {
    // The tank's base times in ms.
    static const std::array<double, 8>& tank_times_ms();

    // A room kernel in acoustic mode from the eighteen settings: crossfades
    // idle at the current predelay and size, the ducking coefficients and
    // factor derived, and the three-band tank update run.
    static RoomKernel create(const RoomLayout& layout, const AcousticRoomSettings& settings);

    // The graph's eighteen values every frame: thirteen into the room's
    // settings, the reflection width and the bass decay into the acoustic
    // state; the ducking factor and release coefficient derived again only
    // when their inputs changed. A kernel not in acoustic mode stops the
    // program ("acoustic room").
    static void set_parameters(RoomKernel& kernel, std::span<const double> values);

    // The band crossover coefficients t / (1 + t), t = tan(pi f / rate), of
    // the bass crossover kept in the acoustic state and `treble_crossover_hz`
    // (each held below 0.45 x rate),
    // and per line (delay n = round(time x size x rate / 1000) samples) the
    // bass, mid and treble gains that lose 60 dB after rt60 x ratio seconds.
    static void configure_tank(AcousticRoomState& state, const std::array<double, 8>& times_ms, double room_size,
                               double rt60_s, double treble_decay_ratio, double treble_crossover_hz);
};

}  // namespace fx_core

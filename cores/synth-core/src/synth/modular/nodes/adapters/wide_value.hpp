// The wide value adapter: the sample-and-hold, sample-and-hold bank,
// sequential switch and unit delay of the binary64 path (signal law
// WideValue), with binary64 signals and binary32 or binary64 parameters, and
// the switch's physical clock controls. Frame steps never allocate; the
// bank's state is allocated once, at construction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "synth/modular/nodes/state/boxed_state.hpp"
#include "synth_core/control_kernels.hpp"
#include "synth_core/modular_graph.hpp"

namespace synth_core::modular {

struct PhysicalControlValues {
    std::uint8_t stages = 0;
    std::uint8_t reset_stage = 0;
    std::uint8_t direction = 0;  // 0 forward, 1 reverse, 2 ping-pong
    float threshold = 0.5f;
    float hysteresis = 0.0f;
};
// From the first five parameters (at least five, else the program stops).
PhysicalControlValues physical_control_values(std::span<const float> parameters);
PhysicalControlValues physical_control_values_wide(std::span<const double> parameters);
// The sequential switch's configuration from its clock controls (the
// running state stays), and its restart at the reset stage.
void configure_switch(StepIndexState& law, const PhysicalControlValues& values);
void restart_switch(StepIndexState& law, const PhysicalControlValues& values);

struct WideSampleHold {
    double held = 0.0;
    bool high = false;
};

struct WideHoldBank {
    HoldBankState<double> bank;
    std::array<HoldBankChannel, 32> configuration{};
    HoldBankOutputs<double> outputs;
    std::array<bool, 32> clock_connected{};
    std::array<bool, 32> reset_connected{};
    bool shared_clock_connected = false;
    bool capture_enabled = true;
    std::uint8_t channels = 0;
    std::uint8_t count = 1;  // channels within 1 to 32
};

struct WideSwitch {
    StepIndexState law;
    bool clock_connected = false;
    bool reset_connected = false;
    bool selection_connected = false;
};

struct WideUnitDelay {
    double value = 0.0;
};

struct WideValueAdapter {
    std::variant<WideSampleHold, BoxedState<WideHoldBank>, WideSwitch, WideUnitDelay> family;

    // For SampleHold, SampleHoldBank, SequentialSwitch and UnitDelay; any
    // other kind stops the program.
    static WideValueAdapter create(const GraphNode& node, std::span<const float> parameters);
    // One frame with binary32 or binary64 parameters.
    void tick(std::span<const double> inputs, std::span<const float> parameters, std::span<double> outputs);
    void tick_from_wide(std::span<const double> inputs, std::span<const double> parameters,
                        std::span<double> outputs);
    void reset(std::span<const double> parameters);
    void reset_binary32(std::span<const float> parameters);
    // At note start, from the parameters' targets.
    void note_start(std::span<const double> targets);
    // Both must be of the same family, else the program stops.
    void copy_checkpoint(const WideValueAdapter& source);

    WideValueAdapter() = default;
    WideValueAdapter(const WideValueAdapter&) = default;
    WideValueAdapter(WideValueAdapter&&) noexcept = default;
    WideValueAdapter& operator=(WideValueAdapter&&) noexcept = default;
    WideValueAdapter& operator=(const WideValueAdapter& source) {
        copy_checkpoint(source);
        return *this;
    }
};

}  // namespace synth_core::modular

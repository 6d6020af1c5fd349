// The choice of output device, configuration and period for an output
// request, as the output worker makes it before it builds the stream.
// Errors are the worker's own (StreamStartError::Device) with the texts a
// user reads. Call from the thread that owns the host.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "output_core/device_layer.hpp"
#include "sync_core/playback_error.hpp"
#include "sync_core/playback_records.hpp"

namespace output_core {

// Names listed by a failed choice, at most.
inline constexpr std::size_t listed_device_names = 8;

// The device of that name (byte for byte) among the host's devices that
// list output configurations, or without a name the default device. ALSA
// prints nothing while the devices are probed.
// "could not enumerate output devices: {}", "output device not found: {}
// [; available output devices: {}]", "no default output device available".
[[nodiscard]] std::expected<std::unique_ptr<OutputDevice>, sync_core::StreamStartError> choose_output_device(
    OutputHost& host, std::optional<std::string_view> name);

// True when listing the device's output configurations succeeds with at
// least one entry.
[[nodiscard]] bool device_has_output_configs(OutputDevice& device);

// "output device not found: {}" or, with names, "...; available output
// devices: " and the names joined by ", ".
[[nodiscard]] std::string device_not_found_message(std::string_view name, std::span<const std::string> names);

// The device's default configuration, or for another requested rate (0 is
// none) the first range holding it with the default's channels and format,
// else the first range holding it, else the default again.
// "could not read the default output format: {}".
[[nodiscard]] std::expected<SupportedOutputConfig, sync_core::StreamStartError> choose_output_config(
    OutputDevice& device, std::optional<std::uint32_t> sample_rate);

// The requested period (0 gives 512, else clamped to 16..16384), clamped
// into the device's range when it reports one that is not (0, 0).
[[nodiscard]] std::uint32_t output_buffer_frames(std::uint32_t requested, std::optional<FrameRange> range);

// A request's device, configuration and description: label (the device's
// name; the requested name when it cannot be read; "default" without a
// request), rate, period frames and channels (at least 1).
struct OutputChoice {
    std::unique_ptr<OutputDevice> device;
    SupportedOutputConfig config;
    sync_core::OutputDescription description;
};

[[nodiscard]] std::expected<OutputChoice, sync_core::StreamStartError> choose_output(
    OutputHost& host, const sync_core::OutputConfig& request);

}  // namespace output_core

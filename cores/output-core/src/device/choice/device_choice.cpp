/*
 * Settles which device, format and buffer size a stream will use before anything is opened for
 * playback. choose_output runs the steps in order: find the device, read its label, pick a
 * configuration, then fit the buffer size to that configuration's frame range. A missing device or
 * an unreadable default format is an error, whereas an unsupported rate or buffer size is quietly
 * replaced by one the device reports.
 */
#include "output_core/device_choice.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "output_core/alsa_host.hpp"

namespace output_core {

using sync_core::device_error;

bool device_has_output_configs(OutputDevice& device) {
    // A failed query counts the same as an empty list.
    const auto ranges = device.supported_output_ranges();
    return ranges && !ranges->empty();
}

std::string device_not_found_message(std::string_view name, std::span<const std::string> names) {
    std::string message = "output device not found: ";
    message += name;
    // With names "a" and "b" the text ends in "; available output devices: a, b"; with none, that
    // part is left out entirely.
    if (!names.empty()) {
        message += "; available output devices: ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) {
                message += ", ";
            }
            message += names[i];
        }
    }
    return message;
}

std::expected<std::unique_ptr<OutputDevice>, sync_core::StreamStartError> choose_output_device(
    OutputHost& host, std::optional<std::string_view> name) {
    if (!name) {
        // The host signals a missing default with a null pointer, which becomes an error here so
        // callers never receive an empty device.
        auto device = host.default_output_device();
        if (!device) {
            return std::unexpected(device_error("no default output device available"));
        }
        return device;
    }
    // Lives until the function returns, so it spans the enumeration and the range queries in the
    // loop.
    const AlsaErrorSilence silence;
    auto devices = host.output_devices();
    if (!devices) {
        return std::unexpected(device_error("could not enumerate output devices: " + devices.error().text));
    }
    // A device is opened only when it would be chosen or listed.
    std::vector<std::string> remembered;
    for (auto& device : *devices) {
        const auto device_name = device->name();
        if (!device_name) {
            continue;
        }
        const bool match = *device_name == *name;
        // Once the list for the error message is full, other devices are passed over without a
        // query, but the search for the wanted name goes on.
        if (!match && remembered.size() >= listed_device_names) {
            continue;
        }
        // Applies to a match too: a device of the right name without usable ranges is skipped, and
        // a later one with the same name can still be chosen.
        if (!device_has_output_configs(*device)) {
            continue;
        }
        if (match) {
            return std::move(device);
        }
        remembered.push_back(*device_name);
    }
    return std::unexpected(device_error(device_not_found_message(*name, remembered)));
}

std::expected<SupportedOutputConfig, sync_core::StreamStartError> choose_output_config(
    OutputDevice& device, std::optional<std::uint32_t> sample_rate) {
    auto default_config = device.default_output_config();
    if (!default_config) {
        return std::unexpected(device_error("could not read the default output format: " + default_config.error().text));
    }
    // A requested rate of 0 is no request.
    if (!sample_rate || *sample_rate == 0 || *sample_rate == default_config->sample_rate) {
        return *default_config;
    }
    const auto ranges = device.supported_output_ranges();
    // Unreadable ranges fall back to the default configuration instead of failing.
    if (!ranges) {
        return *default_config;
    }
    std::optional<SupportedOutputConfig> first_holding;
    for (const auto& range : *ranges) {
        if (*sample_rate < range.min_sample_rate || *sample_rate > range.max_sample_rate) {
            continue;
        }
        const SupportedOutputConfig config = config_at_rate(range, *sample_rate);
        // A range that keeps the default's channels and format wins at once, wherever it stands;
        // otherwise the first range holding the rate is used.
        if (config.channels == default_config->channels && config.format == default_config->format) {
            return config;
        }
        if (!first_holding) {
            first_holding = config;
        }
    }
    // When no range holds the requested rate, the default comes back with its own rate, so callers
    // must read the rate from the result.
    return first_holding.value_or(*default_config);
}

std::uint32_t output_buffer_frames(std::uint32_t requested, std::optional<FrameRange> range) {
    // A request of 0 means 512 frames. Any other is first held to 16 to 16384, then to the
    // device's range: 20000 becomes 16384, and 4096 if the device stops there.
    std::uint32_t frames = requested == 0 ? 512 : std::clamp<std::uint32_t>(requested, 16, 16384);
    if (range && std::max(range->min_frames, range->max_frames) != 0) {
        // Swapped limits are put in order and the lower one is at least 1, so std::clamp gets
        // valid bounds and the result is never 0.
        const std::uint32_t lower = std::max(std::min(range->min_frames, range->max_frames), 1U);
        const std::uint32_t upper = std::max(range->min_frames, range->max_frames);
        frames = std::clamp(frames, lower, upper);
    }
    return frames;
}

std::expected<OutputChoice, sync_core::StreamStartError> choose_output(OutputHost& host,
                                                                       const sync_core::OutputConfig& request) {
    auto device = choose_output_device(host, request.device);
    if (!device) {
        return std::unexpected(std::move(device.error()));
    }
    std::string label;
    if (auto name = (*device)->name()) {
        label = std::move(*name);
    } else {
        // The name is read a second time here and can fail even after a match by name; the label
        // then comes from the request.
        label = request.device.value_or("default");
    }
    auto config = choose_output_config(**device, request.sample_rate);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    const std::uint32_t frames = output_buffer_frames(request.buffer_frames, config->buffer_size);
    sync_core::OutputDescription description{std::move(label), config->sample_rate, frames,
                                             std::max<std::uint16_t>(config->channels, 1)};
    return OutputChoice{std::move(*device), *config, std::move(description)};
}

}  // namespace output_core

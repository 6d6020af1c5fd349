/*
 * Lists ALSA output devices, shows which device and configuration a name resolves to, or plays a
 * sine tone and times it. The tone's audio callback computes each sample from a running frame
 * count and records its progress in atomics. The main thread waits on one of them, sleeps until
 * the last tone frame should have been heard, closes the stream and prints the figures. A failure
 * callback wakes the same wait, so an error cannot leave the main thread blocked.
 */
#include "devices_command.hpp"
#include "clock_command.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "output_core/alsa_host.hpp"
#include "output_core/device_choice.hpp"

namespace analysis_probe {

namespace {

using output_core::SampleFormat;

int devices_usage() {
    fmt::print(stderr, "usage: analysis-probe devices [--find NAME | --clock NAME [--seconds LIMIT]]\n"
                       "       analysis-probe tone --device NAME [--format i8|i16|i32|u8|u16|u32|f32|f64] [--seconds S]\n");
    return 2;
}

int devices_fail(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// An absent range prints "period any"; a range of 512 to 1024 frames prints "period 512..1024".
std::string period_text(const std::optional<output_core::FrameRange>& range) {
    return range ? fmt::format("period {}..{}", range->min_frames, range->max_frames) : "period any";
}

std::string config_text(const output_core::SupportedOutputConfig& config) {
    return fmt::format("{} ch {} Hz {} {}", config.channels, config.sample_rate,
                       output_core::sample_format_name(config.format), period_text(config.buffer_size));
}

// Only a failed enumeration makes this return 1. A device whose name, default or ranges cannot be
// read gets a line with the reason and the listing goes on, and having no default device is
// likewise just printed.
int list_devices(output_core::OutputHost& host) {
    // Has to be a named object: its effect is tied to its lifetime, and a temporary would end on
    // this line instead of lasting through the queries below.
    const output_core::AlsaErrorSilence silence;
    auto devices = host.output_devices();
    if (!devices) {
        return devices_fail("could not enumerate output devices: " + devices.error().text);
    }
    for (auto& device : *devices) {
        const auto name = device->name();
        fmt::print("device {}\n", name ? *name : "(name unreadable: " + name.error().text + ")");
        if (const auto standard = device->default_output_config()) {
            fmt::print("  default {}\n", config_text(*standard));
        } else {
            fmt::print("  default unavailable: {}\n", standard.error().text);
        }
        if (const auto ranges = device->supported_output_ranges()) {
            for (const auto& range : *ranges) {
                fmt::print("  range {} ch {}..{} Hz {} {}\n", range.channels, range.min_sample_rate,
                           range.max_sample_rate, output_core::sample_format_name(range.format),
                           period_text(range.buffer_size));
            }
        } else {
            fmt::print("  ranges unavailable: {}\n", ranges.error().text);
        }
    }
    if (auto standard = output_core::choose_output_device(host, std::nullopt)) {
        fmt::print("default device {}\n", (*standard)->name().value_or("(name unreadable)"));
    } else {
        fmt::print("default device none: {}\n", sync_core::to_string(standard.error()));
    }
    return 0;
}

// Resolves the name with the same request that the tone command uses, so it shows the device and
// configuration a tone would get, without opening a stream here.
int find_device(output_core::OutputHost& host, std::string_view name) {
    auto choice = output_core::choose_output(host, {std::string(name), std::nullopt, 2048, false});
    if (!choice) {
        return devices_fail(sync_core::to_string(choice.error()));
    }
    fmt::print("device {}\nconfig {}\nbuffer frames {}\n", choice->description.device_label,
               config_text(choice->config), choice->description.buffer_frames);
    return 0;
}

// A sample in [-1, 1] as each format holds it.
template <typename T>
T tone_sample(double s) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(s);
    } else if constexpr (std::is_signed_v<T>) {
        // The minimum of a signed type is a power of two and so exact in a double, which its
        // maximum is not for 64 bits.
        constexpr double scale = -static_cast<double>(std::numeric_limits<T>::min());
        // Keeps +1.0 from overflowing the cast. For i16, scale - 1 gives 32767. For i64, 2^63 - 1
        // rounds back up to 2^63 as a double, so the next double below 2^63 is the bound instead.
        const double upper = std::min(scale - 1, std::nextafter(scale, 0.0));
        return static_cast<T>(std::trunc(std::clamp(s * scale, -scale, upper)));
    } else {
        using Signed = std::make_signed_t<T>;
        // The cast to unsigned comes first so that the flip works on the bit pattern: -64 in i8 is
        // 0xC0, and flipping the top bit gives 0x40, or 64, below the midpoint of 128.
        return static_cast<T>(static_cast<T>(tone_sample<Signed>(s)) ^ (T{1} << (sizeof(T) * 8 - 1)));
    }
}

// Writes frames first.. of the tone (silence from `last` on) into the buffer.
template <typename T>
void fill_tone(const output_core::OutputBuffer& buffer, std::size_t channels, std::uint64_t first,
               std::uint64_t last, std::uint32_t rate) {
    // -6 dB as a linear factor, about 0.5012.
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    auto samples = buffer.as<T>();
    const std::size_t frames = samples.size() / channels;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t n = first + i;
        // The phase comes from the absolute frame number, so the wave runs on unbroken from one
        // buffer to the next and no rounding error builds up. At 48000 Hz, frame 12 is a quarter
        // cycle and gives the peak. The test is made per frame, so the tone can end in the middle
        // of a buffer.
        const double s =
            n < last ? amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / rate) : 0.0;
        const T value = tone_sample<T>(s);
        for (std::size_t c = 0; c < channels; ++c) {
            // Samples are interleaved: with two channels, frame 3 fills entries 6 and 7.
            samples[i * channels + c] = value;
        }
    }
}

// Turns the runtime format into the sample type of the template. The format has to be the one the
// stream was opened with, since it decides how the buffer's memory is viewed.
void fill_tone_of(SampleFormat format, const output_core::OutputBuffer& buffer, std::size_t channels,
                  std::uint64_t first, std::uint64_t last, std::uint32_t rate) {
    switch (format) {
        case SampleFormat::I8: return fill_tone<std::int8_t>(buffer, channels, first, last, rate);
        case SampleFormat::I16: return fill_tone<std::int16_t>(buffer, channels, first, last, rate);
        case SampleFormat::I32: return fill_tone<std::int32_t>(buffer, channels, first, last, rate);
        case SampleFormat::I64: return fill_tone<std::int64_t>(buffer, channels, first, last, rate);
        case SampleFormat::U8: return fill_tone<std::uint8_t>(buffer, channels, first, last, rate);
        case SampleFormat::U16: return fill_tone<std::uint16_t>(buffer, channels, first, last, rate);
        case SampleFormat::U32: return fill_tone<std::uint32_t>(buffer, channels, first, last, rate);
        case SampleFormat::U64: return fill_tone<std::uint64_t>(buffer, channels, first, last, rate);
        case SampleFormat::F32: return fill_tone<float>(buffer, channels, first, last, rate);
        case SampleFormat::F64: return fill_tone<double>(buffer, channels, first, last, rate);
    }
}

// Shared between the stream's callbacks and the main thread. The plain string is written before
// the release store to `failed`, and the main thread reads it only after an acquire load of that
// flag. The times and counts that use relaxed stores rely on the release of `done` in the same
// way.
struct ToneProgress {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> period{0};
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> heard_until{0};  // steady-clock nanoseconds
    // The instants of the calls that passed half the tone and all of it:
    // a clocked device may block while it starts, the second half shows
    // its clock.
    std::atomic<std::int64_t> half_call{0};
    std::atomic<std::int64_t> last_call{0};
    std::atomic<bool> failed{false};
    std::string failure;
};

}  // namespace

// The words after the clock option and its device name are passed on unread, and that command
// checks them itself. The other forms need an exact number of words.
int run_devices_command(int argc, char** argv) {
    auto host = output_core::make_alsa_host();
    if (argc == 0) {
        return list_devices(*host);
    }
    if (argc == 2 && std::string_view(argv[0]) == "--find") {
        return find_device(*host, argv[1]);
    }
    if (argc >= 2 && std::string_view(argv[0]) == "--clock") {
        return run_clock_command(argv[1], argc - 2, argv + 2);
    }
    return devices_usage();
}

int run_tone_command(int argc, char** argv) {
    std::optional<std::string> device_name;
    std::optional<SampleFormat> format;
    double seconds = 1.0;
    // Options come in pairs, so a last word without a value is a usage error. When an option is
    // repeated, the later value wins.
    for (int i = 0; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return devices_usage();
        }
        const std::string_view option = argv[i];
        const std::string_view value = argv[i + 1];
        if (option == "--device") {
            device_name = std::string(value);
        } else if (option == "--format") {
            format = output_core::parse_sample_format(value);
            if (!format) {
                return devices_usage();
            }
        } else if (option == "--seconds") {
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // Zero is accepted here: it opens and starts the stream but plays no tone. NaN fails
            // the >= test and is refused.
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(seconds >= 0) ||
                seconds > 3600) {
                return devices_usage();
            }
        } else {
            return devices_usage();
        }
    }
    if (!device_name) {
        return devices_usage();
    }
    auto host = output_core::make_alsa_host();
    auto choice = output_core::choose_output(*host, {device_name, std::nullopt, 2048, false});
    if (!choice) {
        return devices_fail(sync_core::to_string(choice.error()));
    }
    // A requested format replaces only the sample format; rate and channels stay as chosen for the
    // device, so the device may refuse the combination when the stream is opened.
    const SampleFormat chosen_format = format.value_or(choice->config.format);
    const auto& described = choice->description;
    const std::uint64_t tone_frames = static_cast<std::uint64_t>(std::llround(seconds * described.sample_rate));
    const std::size_t channels = described.channels;
    const std::uint32_t rate = described.sample_rate;

    // Declared before the stream because both callbacks refer to it. Locals are destroyed in
    // reverse order, so on the early returns too the stream goes first.
    ToneProgress progress;
    auto data = [&progress, chosen_format, channels, rate, tone_frames](const output_core::OutputBuffer& buffer,
                                                                       const output_core::CallbackTiming& timing) {
        // This callback is the only writer of the frame count, so a relaxed load followed by a
        // store is enough.
        const std::uint64_t first = progress.frames.load(std::memory_order_relaxed);
        const std::uint64_t frames = buffer.samples / channels;
        fill_tone_of(chosen_format, buffer, channels, first, tone_frames, rate);
        progress.frames.store(first + frames, std::memory_order_relaxed);
        // The count only grows, so this holds for a single call. With 48000 tone frames and 1024
        // per call, it is the call that covers frames 23552 to 24575, which passes 24000.
        if (first < tone_frames / 2 && first + frames >= tone_frames / 2) {
            progress.half_call.store(timing.callback.time_since_epoch().count(), std::memory_order_relaxed);
        }
        // Calls that start after the tone still write silence but leave the figures alone. In the
        // same example 47 calls are counted, the last of them starting at frame 47104.
        if (first < tone_frames) {
            progress.last_call.store(timing.callback.time_since_epoch().count(), std::memory_order_relaxed);
            progress.period.store(frames, std::memory_order_relaxed);
            progress.calls.fetch_add(1, std::memory_order_relaxed);
            if (first + frames >= tone_frames) {
                // The last tone frame is heard some way into this buffer: with 896 of its 1024
                // frames still tone at 48000 Hz, that is 18.7 ms after the buffer begins to play.
                // Without a playback time from the device, the time of the call stands in for it.
                const auto heard = timing.playback.value_or(timing.callback) +
                                   std::chrono::nanoseconds(static_cast<std::int64_t>(
                                       static_cast<double>(tone_frames - first) * 1e9 / rate));
                progress.heard_until.store(heard.time_since_epoch().count(), std::memory_order_relaxed);
                // Stored last, with release, so that a thread that sees it also sees the relaxed
                // stores made before it.
                progress.done.store(true, std::memory_order_release);
                progress.done.notify_all();
            }
        }
    };
    // Sets `done` as well as `failed`, because the main thread waits only on `done`.
    auto error = [&progress](const output_core::StreamFailure& failure) {
        progress.failure = failure.text;
        progress.failed.store(true, std::memory_order_release);
        progress.done.store(true, std::memory_order_release);
        progress.done.notify_all();
    };
    // The fixed period, else the device's default buffer.
    const output_core::StreamConfig fixed{static_cast<std::uint16_t>(channels), rate, described.buffer_frames};
    auto stream = choice->device->build_output_stream(fixed, chosen_format, data, error);
    if (!stream) {
        // Both callbacks are passed as named objects rather than moved, so they can be handed over
        // again here. If this attempt fails too, the message carries both errors.
        auto retry = choice->device->build_output_stream({fixed.channels, rate, std::nullopt}, chosen_format, data,
                                                         error);
        if (!retry) {
            return devices_fail(fmt::format("output stream failed with fixed buffer ({}); default buffer also failed: {}",
                                            stream.error().text, retry.error().text));
        }
        stream = std::move(retry);
    }
    fmt::print("device {}\nconfig {} ch {} Hz {}\n", described.device_label, channels, rate,
               output_core::sample_format_name(chosen_format));
    const auto started = std::chrono::steady_clock::now();
    if (auto played = (*stream)->play(); !played) {
        return devices_fail("could not start the output stream: " + played.error().text);
    }
    // With no tone frames the data callback would not set `done`, so waiting here would block
    // unless the stream failed.
    if (tone_frames > 0) {
        progress.done.wait(false, std::memory_order_acquire);
        // The instant is absolute on the steady clock. If the stream failed before the tone ended,
        // it is still 0, which lies in the past, so the sleep returns at once and the failure is
        // reported below.
        std::this_thread::sleep_until(output_core::StreamInstant(
            std::chrono::nanoseconds(progress.heard_until.load(std::memory_order_relaxed))));
    }
    // Taken before close(), so the time spent shutting the stream down is not counted.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    (*stream)->close();
    if (progress.failed.load(std::memory_order_acquire)) {
        return devices_fail("the output stream failed: " + progress.failure);
    }
    const std::uint64_t calls = progress.calls.load();
    // Time between two calls, not the length of half the tone. With 48000 frames at 48000 Hz and
    // 1024 per call, a device that keeps time gives 23 periods, about 0.491 s. A value near zero
    // means the calls were not paced by a clock.
    const double second_half =
        static_cast<double>(progress.last_call.load() - progress.half_call.load()) * 1e-9;
    fmt::print("calls {}\nframes per call {}\ntone frames {}\nseconds {:.3f}\nsecond half seconds {:.3f}\n", calls,
               progress.period.load(), tone_frames, elapsed, second_half);
    return 0;
}

}  // namespace analysis_probe

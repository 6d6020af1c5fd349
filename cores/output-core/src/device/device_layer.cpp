/*
 * Maps sample formats to their names and byte sizes and fixes a supported range at one rate.
 */
#include "output_core/device_layer.hpp"

#include <array>
#include <utility>

namespace output_core {

namespace {

// One table serves both lookups, so each listed name parses back to its format.
constexpr std::array<std::pair<SampleFormat, std::string_view>, 10> sample_format_names{{
    {SampleFormat::I8, "i8"},
    {SampleFormat::I16, "i16"},
    {SampleFormat::I32, "i32"},
    {SampleFormat::I64, "i64"},
    {SampleFormat::U8, "u8"},
    {SampleFormat::U16, "u16"},
    {SampleFormat::U32, "u32"},
    {SampleFormat::U64, "u64"},
    {SampleFormat::F32, "f32"},
    {SampleFormat::F64, "f64"},
}};

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    for (const auto& [known, name] : sample_format_names) {
        if (known == format) {
            return name;
        }
    }
    return "unknown";
}

// The match is exact: "i16" is found, while "I16" and "unknown" give no value.
std::optional<SampleFormat> parse_sample_format(std::string_view name) {
    for (const auto& [format, known] : sample_format_names) {
        if (known == name) {
            return format;
        }
    }
    return std::nullopt;
}

std::size_t sample_format_bytes(SampleFormat format) {
    // Having no default case lets compilers warn when a new format is not handled; the return
    // after the switch covers values outside the enumeration.
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8:
            return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
            return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
            return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64:
            return 8;
    }
    return 1;
}

// Does not check the rate; choose_output_config tests it against the range's limits first.
SupportedOutputConfig config_at_rate(const SupportedOutputRange& range, std::uint32_t sample_rate) {
    return {range.channels, sample_rate, range.format, range.buffer_size};
}

}  // namespace output_core

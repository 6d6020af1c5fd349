/*
 * Turns a JSON patch into a modular graph and, for the command, prints how much storage that graph
 * would take. The text is read twice by the same functions: the first pass skips node values and
 * keeps the wavetables, the second keeps the values and skips the wavetables. Between the two,
 * counts and planned bank sizes are held to their limits, so an oversized patch is refused before
 * samples are decoded or banks built. The nodes then go into a builder one by one with their
 * samples, and the banks follow. Failures travel up as a PatchRefusal, an error with a reason.
 */
#include "modular_plan_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bounce_command.hpp"
#include "project_core/json_reader.hpp"
#include "synth_core/prepared_sample.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth_core/wavetable_bank.hpp"
#include "text_core/utf8_text.hpp"

namespace analysis_probe {
namespace {

namespace modular = synth_core::modular;
using project_core::JsonAbsent;
using project_core::JsonField;
using project_core::JsonReader;
using project_core::JsonRecord;
using project_core::JsonResult;
using project_core::JsonUnknownKeys;

constexpr std::string_view kPlanUsage =
    "usage: analysis-probe modular-plan PATCH.json [--rate R] [--polyphony N] [--stage-now]";

int plan_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: modular-plan: {}\n{}\n", reason, kPlanUsage);
    return 2;
}

// A connection that names only its node reads that node's output 0 with gain 1 and offset 0, since
// an absent optional field leaves the initializer as it is.
struct PatchConnection {
    std::uint32_t node = 0;
    std::uint32_t output = 0;
    float gain = 1.0f;
    float offset = 0.0f;
};
struct PatchInput {
    modular::InputFallback fallback = modular::InputFallback::Zero;
    std::vector<PatchConnection> from;  // at most one past the limit; the rest only counted
    // Counts each connection in the JSON, kept or not, so that count_refusal can report the real
    // number although `from` stops growing.
    std::size_t connection_count = 0;
};
struct PatchModulation {
    std::string parameter;
    std::uint32_t node = 0;
    std::uint32_t output = 0;
    float depth = 0.0f;
    float offset = 0.0f;
};
// One node as the JSON gives it, before its names are resolved. The optional members tell an
// absent field from a given one, which matters because load_modular_patch_text refuses a count,
// sections, a bank or a minimum frequency on a kind that has none, but leaves the kind's own
// setting alone when the field is absent.
struct PatchNode {
    std::uint32_t id = 0;
    std::string kind;
    std::optional<std::uint8_t> count;
    modular::NodeLaws laws;
    std::vector<std::pair<std::string, float>> values;  // at most one past the limit; the rest only counted
    // Stays 0 after the first pass, which skips the values object whole; the limit on it therefore
    // takes effect in the second count_refusal call.
    std::size_t value_count = 0;
    std::vector<PatchInput> inputs;  // at most one past the limit; the rest only counted
    std::size_t input_count = 0;
    std::vector<PatchModulation> modulation;  // at most one past the limit; the rest only counted
    std::size_t modulation_count = 0;
    std::optional<std::string> sample;  // a recording, relative to the patch
    std::uint8_t root_key = 60;
    std::optional<float> reference_hz;  // else the root key's, at 440 Hz
    std::vector<std::pair<std::string, std::string>> payload;  // field, value name
    std::uint8_t step_flag = 0;
    std::optional<std::uint16_t> minimum_frequency_hz;  // a CombResonator's lowest tuning
    std::optional<std::uint8_t> sections;  // a ColoredNoise or PhysicalNoise node's filter sections
    std::optional<std::uint32_t> bank;     // a Wavetable node's declared bank
};
// A wavetable bank declared in the patch, built when the patch loads.
struct PatchWavetable {
    std::uint32_t id = 0;
    synth_core::wavetable::WavetableBankRequest request;
};
// The result of one pass over the text. After the first pass the nodes lack their values; after
// the second `wavetables` is empty. A load needs both: the banks come from the first patch, the
// nodes and settings from the second.
struct Patch {
    modular::MonoSettings voice_mode;
    std::uint8_t oversampling = 0;
    std::vector<PatchNode> nodes;  // at most one past the limit; the rest only counted
    std::size_t node_count = 0;
    std::optional<std::uint32_t> returned;
    std::vector<PatchWavetable> wavetables;
    bool wide_carrier = false;
};

// These three tables are tied to enums by position: what read_variant returns is cast straight to
// InputFallback, SourceLaw or SignalLaw. Reordering a table, or adding a name in the middle, would
// silently give existing patches another meaning.
constexpr std::string_view kFallbackNames[] = {"zero", "frequency", "gate", "one"};
constexpr std::string_view kSourceLawNames[] = {"LegacyPoint", "Reconstructed20", "Moment20"};
constexpr std::string_view kSignalLawNames[] = {"Ordinary", "WideValue"};
// The payload fields a node names its value of (after the seventeen fields
// before them in the node record).
constexpr std::string_view kPayloadFields[] = {"waveform", "mode", "shape", "operation", "interpolation"};

JsonResult<void> read_connection(JsonReader& reader, PatchConnection& c) {
    // The lambda below receives a field's position in this array, so the array and the case
    // numbers must change together: 0 is `node`, and 3, `offset`, falls to the default case. The
    // other record readers here follow the same scheme.
    static constexpr JsonField fields[] = {{"node"}, {"output", JsonAbsent::Optional}, {"gain", JsonAbsent::Optional},
                                           {"offset", JsonAbsent::Optional}};
    // With Refuse, a misspelt key fails the read instead of quietly leaving a default in place.
    static constexpr JsonRecord record{"Connection", fields, JsonUnknownKeys::Refuse};
    return reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); c.node = *v; return {}; }
            case 1: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); c.output = *v; return {}; }
            case 2: { auto v = reader.read_f32(); if (!v) return std::unexpected(v.error()); c.gain = *v; return {}; }
            default: { auto v = reader.read_f32(); if (!v) return std::unexpected(v.error()); c.offset = *v; return {}; }
        }
    });
}

JsonResult<void> read_input(JsonReader& reader, PatchInput& input) {
    static constexpr JsonField fields[] = {{"fallback", JsonAbsent::Optional}, {"from", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"Input", fields, JsonUnknownKeys::Refuse};
    return reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        if (i == 0) {
            auto v = reader.read_variant(kFallbackNames);
            if (!v) return std::unexpected(v.error());
            input.fallback = static_cast<modular::InputFallback>(*v);
            return {};
        }
        return reader.read_sequence([&]() -> JsonResult<void> {
            // The test uses the count from before the increment, so one connection past the limit
            // is still stored and later ones are skipped. The extra one never reaches the builder,
            // because count_refusal rejects any count above the limit.
            if (input.connection_count++ > modular::maximum_input_connections) return reader.skip_value();
            return read_connection(reader, input.from.emplace_back());
        });
    });
}

JsonResult<void> read_modulation(JsonReader& reader, PatchModulation& m) {
    static constexpr JsonField fields[] = {{"parameter"}, {"node"}, {"output", JsonAbsent::Optional}, {"depth"},
                                           {"offset", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"Modulation", fields, JsonUnknownKeys::Refuse};
    return reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: { auto v = reader.read_string(); if (!v) return std::unexpected(v.error()); m.parameter = *v; return {}; }
            case 1: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); m.node = *v; return {}; }
            case 2: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); m.output = *v; return {}; }
            case 3: { auto v = reader.read_f32(); if (!v) return std::unexpected(v.error()); m.depth = *v; return {}; }
            default: { auto v = reader.read_f32(); if (!v) return std::unexpected(v.error()); m.offset = *v; return {}; }
        }
    });
}

// Inputs and values of one node that the reader keeps: more than any kind
// has (18 inputs at most, a little over 900 values), so that a node of a
// few bytes a record cannot fill memory with records no kind takes.
constexpr std::size_t max_patch_node_inputs = 32;
constexpr std::size_t max_patch_node_values = 4096;

// Values by label, as many as a kind has ("LABEL #k" for the k-th column
// of a repeated label); the builder refuses labels the kind lacks.
JsonResult<void> read_values(JsonReader& reader, PatchNode& node) {
    return reader.read_map([&](std::string&& label) -> JsonResult<void> {
        if (node.value_count++ > max_patch_node_values) return reader.skip_value();
        auto v = reader.read_f32();
        if (!v) return std::unexpected(v.error());
        node.values.emplace_back(std::move(label), *v);
        return {};
    });
}

// `kinds`: empty on the first pass (values skipped), filled for the second.
JsonResult<void> read_node(JsonReader& reader, PatchNode& node, const std::vector<PatchNode>* first_pass,
                           std::size_t index) {
    // Positions carry meaning below: 11 to 14 pick a law by offset, 17 to 21 pick a payload name
    // by offset, and the rest have cases of their own. A new field belongs at the end, with its
    // own case: one put in the middle shifts all the numbers after it, and one without a case
    // would fall to the default, where its index runs past the payload table.
    static constexpr JsonField fields[] = {{"id"},
                                           {"kind"},
                                           {"count", JsonAbsent::Optional},
                                           {"source_law", JsonAbsent::Optional},
                                           {"oscillator_law", JsonAbsent::Optional},
                                           {"values", JsonAbsent::Optional},
                                           {"inputs", JsonAbsent::Optional},
                                           {"modulation", JsonAbsent::Optional},
                                           {"sample", JsonAbsent::Optional},
                                           {"root_key", JsonAbsent::Optional},
                                           {"reference_hz", JsonAbsent::Optional},
                                           {"lfo_law", JsonAbsent::Optional},
                                           {"native_filter_law", JsonAbsent::Optional},
                                           {"native_function_law", JsonAbsent::Optional},
                                           {"envelope_law", JsonAbsent::Optional},
                                           {"signal_law", JsonAbsent::Optional},
                                           {"step_flag", JsonAbsent::Optional},
                                           {"waveform", JsonAbsent::Optional},
                                           {"mode", JsonAbsent::Optional},
                                           {"shape", JsonAbsent::Optional},
                                           {"operation", JsonAbsent::Optional},
                                           {"interpolation", JsonAbsent::Optional},
                                           {"minimum_frequency_hz", JsonAbsent::Optional},
                                           {"sections", JsonAbsent::Optional},
                                           {"bank", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"Node", fields, JsonUnknownKeys::Refuse};
    return reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); node.id = *v; return {}; }
            case 1: { auto v = reader.read_string(); if (!v) return std::unexpected(v.error()); node.kind = *v; return {}; }
            case 2: { auto v = reader.read_u8(); if (!v) return std::unexpected(v.error()); node.count = *v; return {}; }
            case 3: {
                auto v = reader.read_variant(kSourceLawNames);
                if (!v) return std::unexpected(v.error());
                node.laws.source = static_cast<modular::SourceLaw>(*v);
                return {};
            }
            case 4: { auto v = reader.read_u8(); if (!v) return std::unexpected(v.error()); node.laws.oscillator = *v; return {}; }
            case 5:
                // On the first pass there is no earlier patch, so the object is skipped and
                // value_count stays 0. On the second, `index` is the node's place among those the
                // reader kept, and a node that the first pass did not keep would have its values
                // skipped too.
                if (!first_pass || index >= first_pass->size()) return reader.skip_value();
                return read_values(reader, node);
            case 6:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    // With a limit of 32, the 33rd input is still parsed and kept, and from the
                    // 34th on they are only counted. count_refusal refuses 33 and more, so an
                    // input list that gets past it is complete.
                    if (node.input_count++ > max_patch_node_inputs) return reader.skip_value();
                    return read_input(reader, node.inputs.emplace_back());
                });
            case 7:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    if (node.modulation_count++ > modular::maximum_node_modulations) return reader.skip_value();
                    return read_modulation(reader, node.modulation.emplace_back());
                });
            case 8: { auto v = reader.read_string(); if (!v) return std::unexpected(v.error()); node.sample = *v; return {}; }
            case 9: { auto v = reader.read_u8(); if (!v) return std::unexpected(v.error()); node.root_key = *v; return {}; }
            case 10: { auto v = reader.read_f32(); if (!v) return std::unexpected(v.error()); node.reference_hz = *v; return {}; }
            case 11: case 12: case 13: case 14: case 16: {
                auto v = reader.read_u8();
                if (!v) return std::unexpected(v.error());
                // The four eight-bit laws sit at fields 11 to 14, so `i - 11` picks one: 13 gives
                // index 2, native_function. Field 16 shares only the reading of the number. The
                // condition sends it to step_flag, which also keeps index 5 from being used on
                // this array of four.
                std::uint8_t* laws[] = {&node.laws.lfo, &node.laws.native_filter, &node.laws.native_function,
                                        &node.laws.envelope};
                (i == 16 ? node.step_flag : *laws[i - 11]) = *v;
                return {};
            }
            case 15: {
                auto v = reader.read_variant(kSignalLawNames);
                if (!v) return std::unexpected(v.error());
                node.laws.signal = static_cast<modular::SignalLaw>(*v);
                return {};
            }
            case 22: {
                auto v = reader.read_u16();
                if (!v) return std::unexpected(v.error());
                node.minimum_frequency_hz = *v;
                return {};
            }
            case 23: { auto v = reader.read_u8(); if (!v) return std::unexpected(v.error()); node.sections = *v; return {}; }
            case 24: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); node.bank = *v; return {}; }
            default: {
                auto v = reader.read_string();
                if (!v) return std::unexpected(v.error());
                // Fields 17 to 21 land here: 19, `shape`, takes kPayloadFields[2]. The value stays
                // an unchecked name until with_payload sees it together with the node's kind.
                node.payload.emplace_back(std::string(kPayloadFields[i - 17]), *v);
                return {};
            }
        }
    });
}

JsonResult<void> read_numbers(JsonReader& reader, std::vector<float>& out) {
    return reader.read_sequence([&]() -> JsonResult<void> {
        auto v = reader.read_f32();
        if (!v) return std::unexpected(v.error());
        out.push_back(*v);
        return {};
    });
}

// {"cycle": [samples]} or {"amplitudes": [...], "phases": [...]}.
JsonResult<void> read_wavetable_frame(JsonReader& reader, synth_core::wavetable::WavetableFrameSource& frame) {
    static constexpr JsonField fields[] = {{"cycle", JsonAbsent::Optional},
                                           {"amplitudes", JsonAbsent::Optional},
                                           {"phases", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"WavetableFrame", fields, JsonUnknownKeys::Refuse};
    return reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        if (i == 0) return read_numbers(reader, frame.cycle);
        std::vector<float> values;
        if (auto read = read_numbers(reader, values); !read) return read;
        (i == 1 ? frame.amplitudes : frame.phases).assign(values.begin(), values.end());
        return {};
    });
}

// {"id": 7, "frames": [...], "levels": [32, 16, 8], "length": 2048}.
JsonResult<void> read_wavetable(JsonReader& reader, PatchWavetable& table) {
    static constexpr JsonField fields[] = {{"id"}, {"frames"}, {"levels", JsonAbsent::Optional},
                                           {"length", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"Wavetable", fields, JsonUnknownKeys::Refuse};
    return reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); table.id = *v; return {}; }
            case 1:
                return reader.read_sequence(
                    [&]() { return read_wavetable_frame(reader, table.request.frames.emplace_back()); });
            case 2:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    auto v = reader.read_u64();
                    if (!v) return std::unexpected(v.error());
                    table.request.level_harmonics.push_back(*v);
                    return {};
                });
            default: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); table.request.frame_length = *v; return {}; }
        }
    });
}

// Reads the whole text once. A null `first_pass` means the first pass: wavetables are kept and
// node values skipped. A pointer to the first pass's nodes reverses both. The two passes must be
// given the same text, since nodes are matched by position and not by id.
JsonResult<Patch> read_patch(std::string_view text, const std::vector<PatchNode>* first_pass) {
    Patch patch;
    JsonReader reader(text);
    static constexpr JsonField fields[] = {{"voice_mode", JsonAbsent::Optional},
                                           {"oversampling", JsonAbsent::Optional},
                                           {"nodes"},
                                           {"return"},
                                           {"wavetables", JsonAbsent::Optional},
                                           {"wide_carrier", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"Patch", fields, JsonUnknownKeys::Refuse};
    auto read = reader.read_record(record, [&](std::size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: {
                static constexpr JsonField mode_fields[] = {
                    {"law"}, {"rise", JsonAbsent::Optional}, {"fall", JsonAbsent::Optional}};
                static constexpr JsonRecord mode{"VoiceMode", mode_fields, JsonUnknownKeys::Refuse};
                return reader.read_record(mode, [&](std::size_t f) -> JsonResult<void> {
                    if (f == 0) {
                        auto v = reader.read_u32();
                        if (!v) return std::unexpected(v.error());
                        patch.voice_mode.law = *v;
                        return {};
                    }
                    auto v = reader.read_f32();
                    if (!v) return std::unexpected(v.error());
                    (f == 1 ? patch.voice_mode.rise : patch.voice_mode.fall) = *v;
                    return {};
                });
            }
            case 1: { auto v = reader.read_u8(); if (!v) return std::unexpected(v.error()); patch.oversampling = *v; return {}; }
            case 2: {
                // Advances only for nodes that are parsed, so it matches the position in `nodes`,
                // and in the first pass's `nodes` too.
                std::size_t index = 0;
                return reader.read_sequence([&]() -> JsonResult<void> {
                    if (patch.node_count++ > modular::maximum_graph_nodes) return reader.skip_value();
                    return read_node(reader, patch.nodes.emplace_back(), first_pass, index++);
                });
            }
            case 3: { auto v = reader.read_u32(); if (!v) return std::unexpected(v.error()); patch.returned = *v; return {}; }
            case 4:
                // Read on the first pass, so that their sizes are checked
                // before anything is loaded or built.
                if (first_pass) return reader.skip_value();
                return reader.read_sequence([&]() { return read_wavetable(reader, patch.wavetables.emplace_back()); });
            default: { auto v = reader.read_bool(); if (!v) return std::unexpected(v.error()); patch.wide_carrier = *v; return {}; }
        }
    });
    if (!read) return std::unexpected(read.error());
    // The record ends at its closing brace; finish then judges the rest of the text, so that a
    // fault after the patch fails the read as well.
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return patch;
}

int print_refusal(std::string_view error, std::string_view reason) {
    fmt::print("error: {}\nreason: {}\n", error, reason);
    return 1;
}

// The largest patch file read. A patch at every limit below (128 nodes,
// each naming every value of the largest kinds, its inputs fed at the
// connection limit and modulated at the modulation limit) takes about
// 8 MiB of JSON; what lies beyond is no patch this program could build.
constexpr std::uint64_t max_patch_file_bytes = std::uint64_t{16} << 20;
// Names from the patch (kinds, fields, labels) are echoed in refusals in
// their printable form and at most this many bytes long, so a huge or
// hostile name cannot flood the terminal with its bytes.
constexpr std::size_t max_echoed_name_bytes = 64;
// Any refusal text at most: it may carry names through other readers'
// texts (JSON faults, decoder texts, the graph builder's reasons).
constexpr std::size_t max_refusal_bytes = 1024;

// Cuts one name, while refusal bounds the whole reason. With both, a long name cannot push the
// rest of the message out: it gets 64 bytes of the 1024.
std::string echoed(std::string_view name) { return text_core::bounded_printable_text(name, max_echoed_name_bytes); }

// Every PatchRefusal in this code is made here, which is what holds each reason to the bound.
// `error` is not cut: callers pass one of the fixed texts or the name of a graph error.
PatchRefusal refusal(std::string_view error, std::string_view reason) {
    return PatchRefusal{std::string(error), text_core::bounded_printable_text(reason, max_refusal_bytes)};
}

constexpr std::string_view kNotReadable = "the patch is not readable";
constexpr std::string_view kNotPlayable = "the wavetable is not playable";

// The patch file's bytes: a regular file of at most the limit, opened
// without waiting (a FIFO or a device is refused by its type, never read).
std::expected<std::string, PatchRefusal> read_patch_file(const std::string& path) {
    const auto failed = [&](std::string_view why) {
        return std::unexpected(refusal(kNotReadable, fmt::format("cannot read {}: {}", text_core::printable_text(path), why)));
    };
    // O_NONBLOCK lets the open of a FIFO return at once even when nobody writes to it, so that the
    // type test below gets its turn. For a regular file it makes no difference to the reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(std::strerror(errno));
    // Closes the descriptor on every return that follows. It is declared after the test for a
    // failed open, so it never closes -1.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // fstat asks about the descriptor already open, so the type and size belong to the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return failed("not a regular file");
    const auto too_large = [&](std::uint64_t size) {
        return std::unexpected(refusal(kNotReadable, fmt::format("{} is {} bytes (at most {})", text_core::printable_text(path), size,
                                                                 max_patch_file_bytes)));
    };
    // A first refusal by the reported size, before any buffer is allocated. Exactly 16 MiB,
    // 16777216 bytes, still passes.
    if (static_cast<std::uint64_t>(info.st_size) > max_patch_file_bytes) {
        return too_large(static_cast<std::uint64_t>(info.st_size));
    }
    // The one spare byte lets the end of the file show itself without another allocation: for 100
    // bytes the buffer holds 101, the first read may take 100, and the next asks for 1 and gets 0.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        // A full buffer means the file held more than fstat reported. The buffer then grows by up
        // to 1 MiB at a time, but never past the limit plus one byte. That one byte is enough to
        // prove the file too large, and as `filled` is at most the limit when resize is reached,
        // the new size is always greater and the loop moves on.
        if (filled == text.size()) {
            if (filled > max_patch_file_bytes) return too_large(filled);
            text.resize(std::min<std::size_t>(max_patch_file_bytes + 1, filled + (std::size_t{1} << 20)));
        }
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_patch_file_bytes) return too_large(filled);
    // Drops the spare zero bytes, which the JSON reader would otherwise meet after the patch; a
    // file that shrank since fstat is cut to what was read.
    text.resize(filled);
    return text;
}

// The limits on counts, checked once the patch is read (what lies past a
// limit was only counted, never kept); values are read in the second pass
// only, so their count is known after it.
std::optional<PatchRefusal> count_refusal(const Patch& patch) {
    if (patch.node_count > modular::maximum_graph_nodes) {
        return refusal(kNotReadable,
                       fmt::format("{} nodes (at most {})", patch.node_count, modular::maximum_graph_nodes));
    }
    for (const PatchNode& node : patch.nodes) {
        if (node.input_count > max_patch_node_inputs) {
            return refusal(kNotReadable,
                           fmt::format("node {}: {} inputs (at most {})", node.id, node.input_count, max_patch_node_inputs));
        }
        if (node.value_count > max_patch_node_values) {
            return refusal(kNotReadable,
                           fmt::format("node {}: {} values (at most {})", node.id, node.value_count, max_patch_node_values));
        }
        if (node.modulation_count > modular::maximum_node_modulations) {
            return refusal(kNotReadable, fmt::format("node {}: {} modulation terms (at most {})", node.id,
                                                     node.modulation_count, modular::maximum_node_modulations));
        }
        for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) {
            if (node.inputs[slot].connection_count > modular::maximum_input_connections) {
                return refusal(kNotReadable, fmt::format("node {}: input {} has {} connections (at most {})", node.id,
                                                         slot, node.inputs[slot].connection_count,
                                                         modular::maximum_input_connections));
            }
        }
    }
    return std::nullopt;
}

// The bank a node reads: its "bank", or bank 0 for a Wavetable node that
// names none (the kind's default).
std::optional<std::uint32_t> node_bank(const PatchNode& node) {
    // A bank named by a node of another kind is returned as well; the node loop in
    // load_modular_patch_text later refuses such a node.
    if (node.bank) return node.bank;
    if (node.kind == "Wavetable") return 0;
    return std::nullopt;
}

// The declared banks some node reads, in declaration order; each id is
// declared once.
std::expected<std::vector<const PatchWavetable*>, PatchRefusal> used_wavetables(const Patch& patch) {
    // insert reports false for an id already there; without that test two tables of one id would
    // both be planned and bound to it.
    std::set<std::uint32_t> declared;
    for (const PatchWavetable& table : patch.wavetables) {
        if (!declared.insert(table.id).second) {
            return std::unexpected(refusal(kNotReadable, fmt::format("wavetable {} is declared twice", table.id)));
        }
    }
    std::set<std::uint32_t> named;
    for (const PatchNode& node : patch.nodes) {
        if (const auto bank = node_bank(node)) named.insert(*bank);
    }
    // The pointers refer into `patch.wavetables`, so that patch must outlive them.
    std::vector<const PatchWavetable*> used;
    // Walking the declarations, not the named ids, keeps the patch's order. With banks 3, 0 and 7
    // declared and nodes naming 7 and 3, the result is 3, 7; bank 0 is neither planned nor counted
    // in the budget. An id that is named but not declared adds nothing here.
    for (const PatchWavetable& table : patch.wavetables) {
        if (named.contains(table.id)) used.push_back(&table);
    }
    return used;
}

// A bank some node reads, planned.
struct PlannedWavetable {
    std::uint32_t id = 0;
    synth_core::wavetable::WavetableBankPlan plan;
};

// The banks planned and their sizes held to the patch's budget, before any
// is built: each bank's shape is checked as its build would check it, and
// the first bank that takes the total past the budget is named.
std::expected<std::vector<PlannedWavetable>, PatchRefusal> plan_wavetables(
    const std::vector<const PatchWavetable*>& used, std::uint64_t budget) {
    std::vector<PlannedWavetable> planned;
    std::uint64_t total = 0;
    for (const PatchWavetable* table : used) {
        auto plan = synth_core::wavetable::plan_wavetable_bank(table->request);
        if (!plan) {
            return std::unexpected(
                refusal(kNotPlayable, fmt::format("wavetable {}: {}", table->id, plan.error().reason)));
        }
        total += plan->samples();
        // The total may equal the budget. With a budget of 100000 and banks of 60000 and 50000
        // samples, the first passes and the second is refused with a total of 110000.
        if (total > budget) {
            return std::unexpected(refusal(
                kNotPlayable, fmt::format("wavetable {}: {} samples take the patch's banks to {} samples (at most {})",
                                          table->id, plan->samples(), total, budget)));
        }
        planned.push_back({table->id, std::move(*plan)});
    }
    return planned;
}

// The samples the nodes name, each file decoded and prepared once (files
// are told apart by device and inode, so two names of one file share it),
// all of them within the budget.
class PatchSamples {
public:
    PatchSamples(std::filesystem::path directory, std::uint64_t budget)
        : directory_(std::move(directory)), budget_(budget) {}

    std::expected<std::shared_ptr<const synth_core::PreparedSample>, PatchRefusal> load(const std::string& name) {
        // operator/ puts a relative name below the patch's directory; an absolute name replaces
        // it.
        const std::filesystem::path file = directory_ / name;
        struct stat info {};
        // A failed stat is no refusal yet. load_recording still runs, so that its own text can
        // tell what is wrong; a sample loaded that way is not remembered, as there is no identity
        // to find it by.
        const bool known = ::stat(file.c_str(), &info) == 0;
        if (known) {
            for (const Loaded& loaded : loaded_) {
                if (loaded.device == info.st_dev && loaded.inode == info.st_ino) return loaded.sample;
            }
        }
        // What earlier files left over is the limit passed on for this one: with a budget of 1000
        // frames and a first file of 700, the next gets 300.
        const std::uint64_t left = budget_ - used_frames_;
        auto recording = load_recording(file.string(), left);
        if (!recording) {
            // Only the text about the limit gets the remaining frames added. The match depends on
            // its exact wording; should that change, the file is still refused, just without the
            // numbers.
            const std::string why = recording.error().starts_with("audio decoded frame count exceeds its limit")
                                        ? fmt::format("{} ({} of the patch's {} sample frames are left)",
                                                      recording.error(), left, budget_)
                                        : recording.error();
            return std::unexpected(
                refusal("the sample is not readable", fmt::format("{}: {}", echoed(name), why)));
        }
        // Taken before the next line moves the recording's pointer away.
        used_frames_ += (*recording)->frames();
        auto sample = synth_core::PreparedSample::make(std::move(*recording), {}, false);
        if (known) loaded_.push_back({info.st_dev, info.st_ino, sample});
        return sample;
    }

private:
    struct Loaded {
        dev_t device;
        ino_t inode;
        std::shared_ptr<const synth_core::PreparedSample> sample;
    };
    std::filesystem::path directory_;
    std::uint64_t budget_;
    std::vector<Loaded> loaded_;
    std::uint64_t used_frames_ = 0;
};

}  // namespace

std::expected<modular::SharedModularGraph, PatchRefusal> load_modular_patch(const std::string& path) {
    auto text = read_patch_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // Sample names in the file are taken relative to the directory that holds it. Both budgets are
    // left to their default arguments.
    return load_modular_patch_text(*text, std::filesystem::path(path).parent_path());
}

// Builds the graph from text already in memory; `directory` serves only to find the samples. An
// early return drops the builder with all that was added to it, so a caller gets a whole graph or
// a refusal.
std::expected<modular::SharedModularGraph, PatchRefusal> load_modular_patch_text(
    std::string_view text, const std::filesystem::path& directory, std::uint64_t sample_frame_budget,
    std::uint64_t wavetable_sample_budget) {
    // Stays alive to the end of the function: `tables` points into its wavetables, and the second
    // pass looks at its nodes.
    const auto kinds = read_patch(text, nullptr);
    if (!kinds) return std::unexpected(refusal(kNotReadable, kinds.error().display()));
    // Nothing is loaded or built, and no values are read, before the counts
    // and the banks' sizes pass.
    if (auto refused = count_refusal(*kinds)) return std::unexpected(std::move(*refused));
    const auto tables = used_wavetables(*kinds);
    if (!tables) return std::unexpected(tables.error());
    const auto planned = plan_wavetables(*tables, wavetable_sample_budget);
    if (!planned) return std::unexpected(planned.error());
    // The nodes are parsed again in full, now with their values. The banks are not, so from here
    // on they come only from `planned`.
    const auto patch = read_patch(text, &kinds->nodes);
    if (!patch) return std::unexpected(refusal(kNotReadable, patch.error().display()));
    if (auto refused = count_refusal(*patch)) return std::unexpected(std::move(*refused));

    modular::ModularGraphBuilder builder;
    PatchSamples samples(directory, sample_frame_budget);
    // Each step below replaces or edits node_kind, and add_node is given the finished kind, so all
    // edits have to stand before that call. The count comes first, as with_count returns a kind
    // that replaces the old one; the later steps write into the result.
    for (const PatchNode& node : patch->nodes) {
        auto node_kind = modular::node_kind_from_name(node.kind);
        if (!node_kind) return std::unexpected(refusal(kNotReadable, fmt::format("unknown kind \"{}\"", echoed(node.kind))));
        if (node.count) {
            // A count sizes a counted kind or a Granular node's grains; the
            // noise kinds name their filter sections "sections".
            const bool counted = modular::kind_count(*node_kind).has_value() ||
                                 std::holds_alternative<modular::kind::Granular>(*node_kind);
            if (!counted) {
                const bool noise = std::holds_alternative<modular::kind::ColoredNoise>(*node_kind) ||
                                   std::holds_alternative<modular::kind::PhysicalNoise>(*node_kind);
                return std::unexpected(refusal(kNotReadable, fmt::format("node {}: {} has no count{}", node.id, node.kind,
                                noise ? " (its filter sections are \"sections\")" : "")));
            }
            node_kind = modular::with_count(*node_kind, *node.count);
        }
        if (node.sections) {
            // At most one of the two get_if calls finds its kind, since a variant holds one
            // alternative at a time; a null pointer after both means the kind has no sections.
            std::uint8_t* sections = nullptr;
            if (auto* colored = std::get_if<modular::kind::ColoredNoise>(&*node_kind)) sections = &colored->sections;
            if (auto* physical = std::get_if<modular::kind::PhysicalNoise>(&*node_kind)) sections = &physical->sections;
            if (sections == nullptr) {
                return std::unexpected(refusal(kNotReadable, fmt::format("node {}: {} has no sections", node.id, node.kind)));
            }
            // Checked here by hand, as the number is stored straight into the kind with no call in
            // between that could refuse it.
            if (*node.sections < 1 || *node.sections > 32) {
                return std::unexpected(refusal(kNotReadable, fmt::format("node {}: {} filter sections (1 to 32)", node.id,
                                                                *node.sections)));
            }
            *sections = *node.sections;
        }
        if (node.bank) {
            auto* table = std::get_if<modular::kind::Wavetable>(&*node_kind);
            if (table == nullptr) {
                return std::unexpected(refusal(kNotReadable, fmt::format("node {}: {} has no bank", node.id, node.kind)));
            }
            table->bank = modular::WavetableId{*node.bank};
        }
        if (node.minimum_frequency_hz) {
            auto* comb = std::get_if<modular::kind::CombResonator>(&*node_kind);
            if (comb == nullptr) {
                return std::unexpected(refusal(kNotReadable, fmt::format("node {}: {} has no minimum_frequency_hz",
                                                                         node.id, echoed(node.kind))));
            }
            comb->minimum_frequency_hz = *node.minimum_frequency_hz;
        }
        for (const auto& [field, name] : node.payload) {
            // Each call gets the kind as the earlier fields left it. An empty result means that
            // the field or the name does not fit the kind, and the message covers both cases.
            auto named = modular::with_payload(*node_kind, field, name);
            if (!named) {
                return std::unexpected(refusal(kNotReadable, fmt::format("node {}: {} has no {} \"{}\"", node.id,
                                                                         echoed(node.kind), field, echoed(name))));
            }
            node_kind = std::move(named);
        }
        if (node.sample) {
            // The node plays the sample bound under its own id.
            const modular::SampleId id{node.id};
            // The id is written into the kind now and the sample is bound to the same id below,
            // which is how the two meet in the builder. Two nodes that name one file get separate
            // ids but share the decoded data through PatchSamples.
            if (auto* player = std::get_if<modular::kind::SamplePlayer>(&*node_kind)) player->sample = id;
            if (auto* granular = std::get_if<modular::kind::Granular>(&*node_kind)) granular->sample = id;
            auto sample = samples.load(*node.sample);
            if (!sample) return std::unexpected(std::move(sample.error()));
            // Equal temperament with key 69 at 440 Hz. The default root key 60 gives 440 times 2
            // to the power of -0.75, about 261.63 Hz; key 81 gives 880. A given reference_hz wins,
            // and root_key is then ignored.
            const double reference =
                node.reference_hz ? *node.reference_hz : 440.0 * std::exp2((node.root_key - 69.0) / 12.0);
            builder.sample({id, std::move(*sample), reference});
        }
        // From here the node's data goes to the builder without a test after each call; the
        // refusal, if there is one, is read from build() at the end.
        auto& draft = builder.add_node(modular::NodeId{node.id}, *node_kind).laws(node.laws).step_flag(node.step_flag);
        for (const auto& [label, value] : node.values) draft.value(label, value);
        for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) {
            const auto s = static_cast<std::uint32_t>(slot);
            draft.fallback(s, node.inputs[slot].fallback);
            // Sources are passed by id and not looked up here, so a connection may name a node
            // that comes later in the list.
            for (const PatchConnection& c : node.inputs[slot].from) {
                draft.connect(s, modular::NodeId{c.node}, c.output, c.gain, c.offset);
            }
        }
        for (const PatchModulation& m : node.modulation) {
            draft.modulate(m.parameter, modular::NodeId{m.node}, m.output, m.depth, m.offset);
        }
    }
    // The banks last, once every node has been taken.
    for (const PlannedWavetable& table : *planned) {
        // Built from the plans that passed the budget before any sample was loaded. A fault found
        // in the node loop has already returned by now, so no bank is built for a patch refused
        // there, and an unused declaration costs no build at all.
        auto bank = synth_core::wavetable::build_wavetable_bank(table.plan);
        if (!bank) {
            return std::unexpected(refusal(kNotPlayable, fmt::format("wavetable {}: {}", table.id, bank.error().reason)));
        }
        builder.wavetable({modular::WavetableId{table.id}, std::move(*bank)});
    }
    builder.voice_mode(patch->voice_mode).oversampling(patch->oversampling);
    if (patch->wide_carrier) builder.wide_carrier();
    if (patch->returned) builder.return_node(modular::NodeId{*patch->returned});
    auto graph = builder.build();
    if (!graph) return std::unexpected(refusal(dsp_core::to_string(graph.error().error), graph.error().reason));
    return std::move(*graph);
}

// argv begins after the command's name, so argument 0 may already be the patch. Options and the
// path can come in any order.
int run_modular_plan_command(int argc, char** argv) {
    std::optional<std::string> path;
    float rate = 48000.0f;
    std::uint32_t polyphony = 16;
    bool stage_now = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option with nothing after it fails this test and, since it starts with two dashes,
        // ends in the refusal below as unexpected.
        if ((arg == "--rate" || arg == "--polyphony") && i + 1 < argc) {
            const std::string_view text = argv[++i];
            const char* end = text.data() + text.size();
            if (arg == "--rate") {
                const auto parsed = std::from_chars(text.data(), end, rate);
                // from_chars stops at the first character that does not fit, so the end is
                // compared too: `48000Hz` would otherwise count as 48000.
                if (parsed.ec != std::errc{} || parsed.ptr != end) return plan_usage("--rate needs a number");
            } else {
                const auto parsed = std::from_chars(text.data(), end, polyphony);
                if (parsed.ec != std::errc{} || parsed.ptr != end) return plan_usage("--polyphony needs a count");
            }
        } else if (arg == "--stage-now") {
            stage_now = true;
        } else if (!arg.starts_with("--") && !path) {
            path = std::string(arg);
        } else {
            return plan_usage(fmt::format("unexpected argument {}", arg));
        }
    }
    if (!path) return plan_usage("a patch file is needed");
    const auto graph = load_modular_patch(*path);
    if (!graph) return print_refusal(graph.error().error, graph.error().reason);
    const auto plan = modular::plan_modular_storage(**graph, polyphony, stage_now, rate);
    if (!plan) return print_refusal(dsp_core::to_string(plan.error()), "planning refused the graph");

    const auto line = [](std::string_view name, dsp_core::StorageSize size) {
        fmt::print("{}: {} bytes, {} allocations\n", name, size.bytes, size.allocations);
    };
    line("base", plan->voices.base);
    line("staged", plan->voices.staged);
    line("resources", plan->resource_share);
    line("total", plan->total);
    if (plan->voices.bank.pool) {
        fmt::print("bank: pool of {} voices\n", plan->voices.bank.voices);
    } else {
        fmt::print("bank: mono\n");
    }
    // Recipes are matched to nodes by index, so this relies on the plan keeping one recipe per
    // node in the graph's order.
    for (std::size_t i = 0; i < (*graph)->nodes.size(); ++i) {
        fmt::print("node {}: {}\n", modular::describe((*graph)->nodes[i].id),
                   modular::storage_kind_name(plan->voices.recipes[i].storage_kind));
    }
    return 0;
}

}  // namespace analysis_probe

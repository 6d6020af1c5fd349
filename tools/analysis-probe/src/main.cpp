// analysis-probe: checks the model runtime on this machine.
//
//   analysis-probe ort             the runtime library found by the standard
//                                  search, its canonical path, size, SHA-256,
//                                  and the version of the bound runtime
//   analysis-probe run-model FILE  a model's identity, inputs and outputs
//                                  with their types and shapes
//   analysis-probe separate IN SCRATCH [--model FILE]
//                                  the six stems of an audio file, with
//                                  progress and confidences
//   analysis-probe chords FILE [--btc-dir DIR]
//                                  the chord segments of an audio file, with
//                                  the BTC model in DIR fused when installed
//   analysis-probe btc FILE --model-dir DIR
//                                  the BTC model's posterior frames
//   analysis-probe transcribe FILE [--midi OUT.mid]
//                                  the Basic Pitch notes of an audio file
//   analysis-probe transcribe --piano FILE
//                                  the notes of the embedded piano model
//   analysis-probe passages FILE   the piano passage mask of an audio file
//   analysis-probe tempo FILE      the tempo analysis of an audio file (JSON)
//   analysis-probe track FILE [--log]
//                                  the whole track analysis (JSON); with
//                                  --log its debug log on standard error
//   analysis-probe analyze FILE [--separate] [--sensitivity S] [--split P] [--out DIR]
//                                  the program's analysis of a recording
//                                  (progress, then a JSON summary), with
//                                  the bundle and the three exports in DIR
//   analysis-probe fx KIND [--variant N] [--param NAME=VALUE]... [--tempo BPM] [--tail SECONDS] IN OUT
//                                  one effect kernel over a recording, as
//                                  the effect graph runs it
//   analysis-probe fx-params KIND[:PAYLOAD] [--rate R]
//                                  a node kind's parameter rows at a rate
//   analysis-probe fx-plan --chain CHAIN [--rate R] [--schema N]
//                                  an effect chain compiled as one bus: its
//                                  order, latency, history and state sizes
//   analysis-probe fx-render --chain CHAIN IN OUT [--block N] [--tail S] [--set ID:KEY=VALUE@SECONDS ...]
//                                  an effect chain run over a recording
//   analysis-probe fx-stage IN OUT [FIELD=VALUE ...]
//                                  a recording through a playback studio
//                                  channel and the studio stage
//   analysis-probe bounce --sound acoustic|electric|synth --note START:LEN:KEY:VEL[:CENTS] ... [--rate R]
//                      [--block N] [--tail S] [--cap S] [--voice-limit N] [--master-gain G] --out OUT.wav
//                                  notes bounced offline with a sound, as a
//                                  float WAV and a JSON summary
//   analysis-probe swap --from SOUND --to SOUND --at FRAME --note START:LEN:KEY:VEL[:CENTS] ... [--rate R]
//                    [--block N] [--cap S] --out OUT.wav
//                                  the track's instrument replaced at FRAME by
//                                  a producer thread while the old one rings out
//   analysis-probe render FILE [--patch acoustic|electric|synth] [--audition KEY VEL] --out DIR
//                                  a MIDI file or project rendered to its
//                                  playback tracks (DIR/score.wav, ...)
//   analysis-probe render-block FILE... --out OUT.wav [--device-rate HZ] [--rate R] [--loop START:END]
//                      [--gain G]... [--master G] [--ramp S] [--end rewind|hold|wrap|stop-at:S]
//                      [--seek S] [--block N] [--seconds S]
//                                  recordings mixed block by block by the
//                                  playback renderer, as a float WAV and a
//                                  JSON summary
//   analysis-probe devices [--find NAME | --clock NAME [--seconds LIMIT]]
//                                  the ALSA output devices with their
//                                  configurations, and the default device;
//                                  or the device chosen for NAME; or
//                                  whether NAME has a playback clock, with
//                                  real-time promotion on direct hardware
//   analysis-probe tone --device NAME [--format F] [--seconds S]
//                                  a 1 kHz sine at -6 dBFS through a device
//   analysis-probe play [--device NAME] [--no-realtime] [--rate R] [--loop A:B] [--seek S] [--seconds S]
//                    KIND=FILE...
//                                  recordings played through an output as
//                                  the application's player plays them
//   analysis-probe modular-params KIND [--count N] [--mode M] [--rate R]
//                                  a modular node kind's parameter descriptors
//   analysis-probe modular-plan PATCH.json [--rate R] [--polyphony N] [--stage-now]
//                                  a modular patch validated and planned
//
// Exits 0 on success, 1 when a step fails (its text on standard error), 2 on
// wrong usage.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analyze_command.hpp"
#include "devices_command.hpp"
#include "play_command.hpp"
#include "bounce_command.hpp"
#include "render_block_command.hpp"
#include "swap_command.hpp"
#include "render_command.hpp"
#include "btc_command.hpp"
#include "chords_command.hpp"
#include "fx_command.hpp"
#include "modular_params_command.hpp"
#include "modular_plan_command.hpp"
#include "fx_graph_commands.hpp"
#include "separate_command.hpp"
#include "tempo_commands.hpp"
#include "piano_commands.hpp"
#include "transcribe_command.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session.hpp"
#include "onnx_core/verified_model.hpp"
#include "project_core/interrupt_cleanup.hpp"

namespace {

int usage() {
    fmt::print(stderr, "usage: analysis-probe ort\n       analysis-probe run-model FILE\n"
                        "       analysis-probe chords FILE [--btc-dir DIR]\n"
                        "       analysis-probe separate IN SCRATCH [--model FILE]\n"
                        "       analysis-probe btc FILE --model-dir DIR\n"
                        "       analysis-probe transcribe FILE [--midi OUT.mid]\n"
                        "       analysis-probe transcribe --piano FILE\n"
                        "       analysis-probe passages FILE\n"
                        "       analysis-probe tempo FILE\n"
                        "       analysis-probe track FILE [--log]\n"
                        "       analysis-probe analyze FILE [--separate] [--sensitivity S] [--split P] [--out DIR]\n"
                        "       analysis-probe fx KIND [--variant N] [--param NAME=VALUE]... [--tempo BPM] [--tail SECONDS] IN.wav OUT.wav\n"
                        "       analysis-probe fx-params KIND[:PAYLOAD] [--rate R]\n"
                        "       analysis-probe fx-plan --chain CHAIN [--rate R] [--schema N]\n"
                        "       analysis-probe fx-render --chain CHAIN IN.wav OUT.wav [--block N] [--tail S] [--set ID:KEY=VALUE@SECONDS ...]\n"
                        "       analysis-probe fx-stage IN.wav OUT.wav [FIELD=VALUE ...]\n"
                        "       analysis-probe bounce --sound acoustic|electric|synth | --modular PATCH.json [--polyphony N] [--budget BYTES] [--staged] [--observe ID:OUT[,ID:OUT...] [--every N]] --note START:LEN:KEY:VEL[:CENTS] ... [--rate R] [--block N] [--tail S] [--cap S] [--voice-limit N] [--master-gain G] --out OUT.wav\n"
                        "       analysis-probe swap --from SOUND --to SOUND --at FRAME --note START:LEN:KEY:VEL[:CENTS] ... [--rate R] [--block N] [--cap S] --out OUT.wav\n"
                        "       analysis-probe render FILE [--patch acoustic|electric|synth] [--audition KEY VEL] --out DIR\n"
                        "       analysis-probe render-block FILE... --out OUT.wav [--device-rate HZ] [--rate R] [--loop START:END] [--gain G]... [--master G] [--ramp S] [--end rewind|hold|wrap|stop-at:S] [--seek S] [--block N] [--seconds S]\n"
                        "       analysis-probe devices [--find NAME | --clock NAME [--seconds LIMIT]]\n"
                        "       analysis-probe tone --device NAME [--format F] [--seconds S]\n"
                        "       analysis-probe play [--device NAME] [--no-realtime] [--rate R] [--loop A:B] [--seek S] [--seconds S] KIND=FILE...\n"
                        "       analysis-probe modular-params KIND [--count N] [--mode M] [--rate R]\n"
                        "       analysis-probe modular-plan PATCH.json [--rate R] [--polyphony N] [--stage-now]\n");
    return 2;
}

int fail(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// "[N, 3]": fixed dimensions as numbers, symbolic ones by name ("?" when
// the model gives none).
std::string shape_text(const onnx_core::ValueInfo& value) {
    std::vector<std::string> dims;
    for (std::size_t i = 0; i < value.shape.size(); ++i) {
        if (value.shape[i] >= 0) {
            dims.push_back(std::to_string(value.shape[i]));
        } else if (i < value.symbolic_dims.size() && !value.symbolic_dims[i].empty()) {
            dims.push_back(value.symbolic_dims[i]);
        } else {
            dims.emplace_back("?");
        }
    }
    return fmt::format("[{}]", fmt::join(dims, ", "));
}

void print_values(std::string_view heading, const std::vector<onnx_core::ValueInfo>& values) {
    fmt::print("{}:\n", heading);
    for (const auto& value : values) {
        if (value.kind == onnx_core::ValueKind::Tensor) {
            fmt::print("  {}: tensor {} {}\n", value.name, onnx_core::element_type_name(value.element_type),
                       shape_text(value));
        } else {
            fmt::print("  {}: {}\n", value.name, onnx_core::value_kind_name(value.kind));
        }
    }
}

int probe_runtime() {
    const auto origins = lorvane_engine::current_resource_origins();
    std::optional<std::filesystem::path> explicit_path;
    if (const char* value = std::getenv("ORT_DYLIB_PATH")) {
        explicit_path = std::filesystem::path(value);
    }
    const auto search = lorvane_engine::runtime_search(explicit_path, lorvane_engine::resource_directories(origins),
                                                       origins.workspace_root);
    const auto found = onnx_core::find_onnx_runtime_library(search);
    if (!found) {
        return fail(to_string(found.error()));
    }
    fmt::print("library: {}\n", found->string());
    const auto identity = onnx_core::identify_runtime_library(*found);
    if (!identity) {
        return fail(to_string(identity.error()));
    }
    fmt::print("canonical path: {}\nsize: {} bytes\nsha256: {}\n", identity->path.string(), identity->bytes,
               identity->sha256);
    if (auto bound = onnx_core::bind_verified_onnx_runtime(*identity); !bound) {
        return fail(to_string(bound.error()));
    }
    fmt::print("runtime version: {}\n", onnx_core::bound_runtime_version().value_or("?"));
    return 0;
}

int probe_model(const std::filesystem::path& file) {
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        return fail(runtime.error());
    }
    if (auto bound = onnx_core::bind_verified_onnx_runtime(*runtime); !bound) {
        return fail(to_string(bound.error()));
    }
    auto model = onnx_core::read_verified_model_bytes(file);
    if (!model) {
        return fail(to_string(std::get<onnx_core::ModelRuntimeError>(model.error())));
    }
    fmt::print("model: {} ({})\nsize: {} bytes\nsha256: {}\n", model->path.string(), model->packed ? "packed" : "plain",
               model->identity.bytes, model->identity.sha256);
    auto options = onnx_core::new_session_builder(1);
    if (!options) {
        return fail(to_string(options.error()));
    }
    const auto session = onnx_core::load_onnx_session_from_bytes(std::move(*options), model->bytes);
    if (!session) {
        return fail(to_string(session.error()));
    }
    print_values("inputs", session->inputs());
    print_values("outputs", session->outputs());
    return 0;
}

// The options of `analyze` after FILE; nothing on a malformed line
// (sensitivity a finite number, split a MIDI note 0..127).
std::optional<analysis_probe::AnalyzeRequest> analyze_request(int argc, char** argv) {
    if (argc < 3) {
        return std::nullopt;
    }
    analysis_probe::AnalyzeRequest request;
    request.file = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--separate") {
            request.separate = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        const char* end = value.data() + value.size();
        if (option == "--sensitivity") {
            float sensitivity = 0.0F;
            const auto parsed = std::from_chars(value.data(), end, sensitivity);
            if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(sensitivity)) {
                return std::nullopt;
            }
            request.sensitivity = sensitivity;
        } else if (option == "--split") {
            unsigned split = 0;
            const auto parsed = std::from_chars(value.data(), end, split);
            if (parsed.ec != std::errc() || parsed.ptr != end || split > 127) {
                return std::nullopt;
            }
            request.split = static_cast<std::uint8_t>(split);
        } else if (option == "--out") {
            request.out_dir = std::filesystem::path(value);
        } else {
            return std::nullopt;
        }
    }
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    // An interrupted run leaves no temporary output or scratch copy behind,
    // and a file-size limit fails the write with its text.
    project_core::install_interrupt_cleanup();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "separate" && (argc == 4 || (argc == 6 && std::string_view(argv[4]) == "--model"))) {
        return analysis_probe::run_separate_command(
            argv[2], argv[3], argc == 6 ? std::optional<std::filesystem::path>(argv[5]) : std::nullopt);
    }
    if (command == "ort" && argc == 2) {
        return probe_runtime();
    }
    if (command == "chords" && argc == 3) {
        return analysis_probe::run_chords_command(argv[2]);
    }
    if (command == "chords" && argc == 5 && std::string_view(argv[3]) == "--btc-dir") {
        return analysis_probe::run_chords_command(argv[2], std::filesystem::path(argv[4]));
    }
    if (command == "btc" && argc == 5 && std::string_view(argv[3]) == "--model-dir") {
        return analysis_probe::run_btc_command(argv[2], argv[4]);
    }
    if (command == "transcribe" && argc == 4 && std::string_view(argv[2]) == "--piano") {
        return analysis_probe::run_piano_transcribe_command(argv[3]);
    }
    if (command == "transcribe" && (argc == 3 || (argc == 5 && std::string_view(argv[3]) == "--midi"))) {
        return analysis_probe::run_transcribe_command(
            argv[2], argc == 5 ? std::optional<std::filesystem::path>(argv[4]) : std::nullopt);
    }
    if (command == "passages" && argc == 3) {
        return analysis_probe::run_passages_command(argv[2]);
    }
    if (command == "tempo" && argc == 3) {
        return analysis_probe::run_tempo_command(argv[2]);
    }
    if (command == "track" && (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "--log"))) {
        return analysis_probe::run_track_command(argv[2], argc == 4);
    }
    if (command == "analyze") {
        const auto request = analyze_request(argc, argv);
        return request ? analysis_probe::run_analyze_command(*request) : usage();
    }
    if (command == "fx") {
        return analysis_probe::run_fx_command(argc - 2, argv + 2);
    }
    if (command == "fx-params") {
        return analysis_probe::run_fx_params_command(argc - 2, argv + 2);
    }
    if (command == "modular-params") {
        return analysis_probe::run_modular_params_command(argc - 2, argv + 2);
    }
    if (command == "modular-plan") {
        return analysis_probe::run_modular_plan_command(argc - 2, argv + 2);
    }
    if (command == "bounce") {
        return analysis_probe::run_bounce_command(argc - 2, argv + 2);
    }
    if (command == "render-block") {
        return analysis_probe::run_render_block_command(argc - 2, argv + 2);
    }
    if (command == "devices") {
        return analysis_probe::run_devices_command(argc - 2, argv + 2);
    }
    if (command == "tone") {
        return analysis_probe::run_tone_command(argc - 2, argv + 2);
    }
    if (command == "play") {
        return analysis_probe::run_play_command(argc - 2, argv + 2);
    }
    if (command == "swap") {
        return analysis_probe::run_swap_command(argc - 2, argv + 2);
    }
    if (command == "render") {
        return analysis_probe::run_render_command(argc - 2, argv + 2);
    }
    if (command == "fx-plan") {
        return analysis_probe::run_fx_plan_command(argc - 2, argv + 2);
    }
    if (command == "fx-render") {
        return analysis_probe::run_fx_render_command(argc - 2, argv + 2);
    }
    if (command == "fx-stage") {
        return analysis_probe::run_fx_stage_command(argc - 2, argv + 2);
    }
    if (command == "run-model" && argc == 3) {
        return probe_model(argv[2]);
    }
    return usage();
}

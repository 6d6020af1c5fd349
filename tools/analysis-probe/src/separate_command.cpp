/*
 * Runs a stem separation step by step and stops at the first step that fails. The order matters:
 * the decoded length gives the storage estimate, the estimate sizes the scratch check, and the
 * verified model and the bound runtime must both be ready before the separation starts. One
 * request object carries the output rate, the cancel token and the progress callback through the
 * run.
 */
#include "separate_command.hpp"

#include <memory>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "demix_core/stem_separation.hpp"
#include "demix_core/stem_storage.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "onnx_core/runtime_binding.hpp"

namespace analysis_probe {

namespace {

// Returns the exit status so that a caller can report and leave in one statement.
int fail(const std::string& text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

}  // namespace

int run_separate_command(const std::filesystem::path& input, const std::filesystem::path& scratch,
                         const std::optional<std::filesystem::path>& model) {
    using namespace demix_core;
    SeparationRequest request;
    request.output_sample_rate = 44'100;
    request.cancel.emplace();
    // The counter is printed only when both numbers are present, for example "3/6" after the
    // fraction; otherwise the line ends at the fraction.
    request.progress = std::make_shared<SeparationProgressCallback>([](const SeparationProgress& p) {
        if (p.current && p.total) {
            fmt::print("progress {} {:g} {}/{}\n", p.stage, p.fraction, *p.current, *p.total);
        } else {
            fmt::print("progress {} {:g}\n", p.stage, p.fraction);
        }
    });
    // Checked before decoding, so an unsupported rate is refused without reading the input.
    if (auto ok = check_stem_output_rate(request); !ok) {
        return fail(to_string(ok.error()));
    }
    auto audio = codec_core::decode_audio_path_unlimited(input);
    if (!audio) {
        return fail(codec_core::to_string(audio.error()));
    }
    auto storage = estimate_stem_storage(audio->frames(), audio->sample_rate);
    if (!storage) {
        return fail(to_string(storage.error()));
    }
    if (auto ok = prepare_stem_scratch(storage->required, scratch); !ok) {
        return fail(to_string(ok.error()));
    }
    auto path = resolve_stem_model(StemModelSearch{lorvane_engine::locate_resources(), model});
    if (!path) {
        return fail(to_string(path.error()));
    }
    // The separation below takes this verified result, not the path, so it cannot be started
    // without passing the check.
    auto verified = verify_stem_model_bytes(*path, &request);
    if (!verified) {
        return fail(to_string(verified.error()));
    }
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        return fail(runtime.error());
    }
    // The runtime error is converted to a SeparationError so that it is worded like the other
    // separation failures.
    if (auto bound = onnx_core::bind_verified_onnx_runtime(*runtime); !bound) {
        return fail(to_string(SeparationError::from_runtime_error(bound.error())));
    }
    auto entries = separate_stem_files(*verified, scratch, *audio, request);
    if (!entries) {
        return fail(to_string(entries.error()));
    }
    // The printed list comes from reading the written files back, so a stem that cannot be read
    // turns the run into a failure.
    auto set = read_stem_files(*entries);
    if (!set) {
        return fail(to_string(set.error()));
    }
    for (const StemEntry& entry : set->entries) {
        // A stem without a confidence prints 0.000000, which looks the same as a measured zero.
        fmt::print("stem {} {} confidence {:.6f}\n", debug_name(entry.kind), entry.path.string(),
                   entry.confidence.value_or(0.0f));
    }
    return 0;
}

}  // namespace analysis_probe

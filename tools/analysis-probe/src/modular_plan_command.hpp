// `analysis-probe modular-plan PATCH.json [--rate R] [--polyphony N]
// [--stage-now]`: builds the patch (JSON in the graph builder's words),
// validates and plans it, and prints the base, staged, resource and total
// sizes (bytes, allocations), the voice bank and each node's storage kind.
// A refused patch prints the error and its reason, exit status 1; bad
// arguments exit 2.
//
// The patch: {"voice_mode": {"law": 3}, "oversampling": 0, "nodes": [
//   {"id": 1, "kind": "Oscillator", "count": N, "source_law": "Moment20",
//    "oscillator_law": 0, "lfo_law": 0, "native_filter_law": 0,
//    "native_function_law": 0, "envelope_law": 0, "signal_law": "WideValue",
//    "step_flag": 0, "waveform": "Saw", "mode": "Lowpass", "shape": "Sine",
//    "operation": "Add", "interpolation": "Polar",
//    "values": {"Level": 0.5, "Step pitch offset #2": 7},
//    "sample": "FILE", "root_key": 60, "reference_hz": 261.6,
//    "inputs": [{"fallback": "frequency", "from": [{"node": 2, "output": 0,
//                "gain": 1, "offset": 0}]}],
//    "modulation": [{"parameter": "Level", "node": 2, "depth": 0.5}],
//    "sections": 8, "bank": 7}],
//  "wavetables": [{"id": 7, "frames": [{"amplitudes": [1, 0.5],
//                  "phases": [0, 1.57]}, {"cycle": [0, 0.7, 1, 0.7]}],
//                  "levels": [32, 16, 8], "length": 2048}],
//  "wide_carrier": false, "return": 1}
// Payload fields take the names the kind's description prints; a label a
// kind repeats names its k-th column as "LABEL #k"; "count" is a counted
// kind's count or a Granular node's grain capacity (refused on other
// kinds); "sections" is a ColoredNoise or PhysicalNoise node's filter
// section count (1 to 32); "bank" names the declared wavetable bank a
// Wavetable node reads. A declared bank is built when the patch loads, from
// a single cycle of samples or the sine amplitudes (and phases, radians) of
// the harmonics of each frame, with the levels' harmonic limits and frame
// length when given (else halving from the frames' harmonics, 16 samples
// per period of each level's highest harmonic).
#pragma once

#include <expected>
#include <string>

#include "synth_core/modular_graph.hpp"

namespace analysis_probe {

int run_modular_plan_command(int argc, char** argv);

// Why a patch file gives no graph: the error and its reason.
struct PatchRefusal {
    std::string error;
    std::string reason;
};
// The patch file read, built and validated.
[[nodiscard]] std::expected<synth_core::modular::SharedModularGraph, PatchRefusal> load_modular_patch(
    const std::string& path);

}  // namespace analysis_probe

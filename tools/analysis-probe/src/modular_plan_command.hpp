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
// Wavetable node reads (bank 0 when it names none); two banks under one id
// are refused. A bank some node reads is built when the patch loads, from
// a single cycle of samples or the sine amplitudes (and phases, radians) of
// the harmonics of each frame, with the levels' harmonic limits and frame
// length when given (else halving from the frames' harmonics, 16 samples
// per period of each level's highest harmonic).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "synth_core/modular_graph.hpp"
#include "synth_core/wavetable_bank.hpp"

namespace analysis_probe {

int run_modular_plan_command(int argc, char** argv);

// Why a patch file gives no graph: the error and its reason.
struct PatchRefusal {
    std::string error;
    std::string reason;
};
// The patch file read, built and validated: a regular file of at most
// 16 MiB, its counts checked before anything is loaded, every sample file
// decoded once and all of them within one budget of frames. Names from the
// file appear in refusals in their printable form, cut to a few dozen bytes.
[[nodiscard]] std::expected<synth_core::modular::SharedModularGraph, PatchRefusal> load_modular_patch(
    const std::string& path);
// All samples of one patch together, in stereo frames as the nodes hold
// them (two binary32 channels, 8 bytes a frame, 512 MiB at this limit):
// about 23 minutes of stereo at 48 kHz. Every sample is decoded once,
// however many nodes name it, and each decode is bounded by the frames the
// budget has left, so no file can take more than this before it is
// refused. While a file decodes, the decoder's buffer (at most two channels
// of binary32 for the frames left) and then its stereo copy are held beside
// the samples already kept: the reader peaks at twice the budget's bytes,
// 1 GiB.
inline constexpr std::uint64_t max_patch_sample_frames = std::uint64_t{1} << 26;

// All wavetable banks the nodes of one patch read, in samples over their
// levels and frames (about 136 bytes each once built): one bank at the
// builder's own limit, some 1.1 GB, or several smaller ones. Every bank a
// node reads is sized against it before any is built, and the bank that
// takes the total past it is named; a bank no node reads is never built.
inline constexpr std::uint64_t max_patch_wavetable_samples = synth_core::wavetable::maximum_bank_samples;

// The same for a patch's text; sample names are relative to `directory`.
[[nodiscard]] std::expected<synth_core::modular::SharedModularGraph, PatchRefusal> load_modular_patch_text(
    std::string_view text, const std::filesystem::path& directory,
    std::uint64_t sample_frame_budget = max_patch_sample_frames,
    std::uint64_t wavetable_sample_budget = max_patch_wavetable_samples);

}  // namespace analysis_probe

// `analysis-probe fx KIND [--variant N] [--param NAME=VALUE]... [--tempo BPM]
// [--tail SECONDS] IN.wav OUT.wav`: runs one effect kernel over a recording
// as the effect graph would. IN is decoded (mono doubled to stereo), each
// frame made finite and held to +-1e6 before and after the kernel, then
// SECONDS of silence follow; OUT is written as 32-bit float WAV at IN's rate.
// Prints the kernel's latency and the first tail frame it reports silent
// (or "never").
#pragma once

namespace analysis_probe {

// `args` are the words after "fx". 0 on success, 1 when decoding, the run or
// writing fails, 2 with the usage for a bad kind, option or parameter.
int run_fx_command(int argc, char** argv);

}  // namespace analysis_probe

#pragma once

namespace analysis_probe {

// `args` are the words after "render": FILE [--patch acoustic|electric|synth]
// [--audition KEY VEL] --out DIR. Opens the file with the open job, runs the
// render job (or the audition), writes every track as DIR/KIND.wav (Float32)
// and prints kinds, frames, peaks and the project end. 0 on success, 1 when
// opening, rendering or writing fails, 2 with the usage otherwise.
int run_render_command(int argc, char** argv);

}  // namespace analysis_probe

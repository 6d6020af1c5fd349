// `analysis-probe swap --from SOUND --to SOUND --at FRAME --note START:LEN:KEY:VEL[:CENTS] ...
// [--rate R] [--block N] [--cap S] --out OUT.wav`: the notes played on one
// track of a running engine with the first sound while a producer thread
// prepares the second sound's instrument and posts a replacement of the
// track's instrument just before the block at FRAME; the replaced
// instrument rings out from its retiring slot. Writes the render as 32-bit
// float stereo WAV and one JSON line: frames, rate, the member's status,
// the track's generation and the frame at which the retiring instrument
// went idle (null when it never did).
#pragma once

namespace analysis_probe {

// `args` are the words after "swap". 0 on success, 1 when a step fails
// (its text on standard error), 2 with the usage otherwise.
int run_swap_command(int argc, char** argv);

}  // namespace analysis_probe

// `analysis-probe render-block FILE... --out OUT.wav [--device-rate HZ]
// [--rate R] [--loop START:END] [--gain G]... [--master G] [--ramp S]
// [--end rewind|hold|wrap|stop-at:SECONDS] [--seek SECONDS] [--block N]
// [--seconds S]`: the recordings as player tracks at the device rate (48000
// by default) mixed by the studio renderer as the device callback would:
// one transport record posted through the transport slot (playing, the
// loop in seconds, one gain per --gain in track order, ramp 0.004 s and
// Rewind unless given), the seek if asked, then blocks of --block frames
// (2048) until the end of the material or for --seconds. Writes the mix as
// a 32-bit float stereo WAV and one JSON line (frames, rate, the track
// kinds, the final playhead and flags).
#pragma once

namespace analysis_probe {

// `args` are the words after "render-block". 0 on success, 1 when decoding,
// preparing or writing fails (its text on standard error), 2 with the usage
// otherwise.
int run_render_block_command(int argc, char** argv);

}  // namespace analysis_probe

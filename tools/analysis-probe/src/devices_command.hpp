// `analysis-probe devices [--find NAME]`: the ALSA output devices with their
// default configuration and ranges, then the default device (or why there
// is none); with --find, the device and configuration the output would
// choose for NAME, or the choice's error.
//
// `analysis-probe tone --device NAME [--format F] [--seconds S]`: a 1 kHz
// sine at -6 dBFS (the same on every channel, frame n being
// 10^(-6/20) * sin(2 * pi * 1000 * n / rate)) played through the device
// layer for S seconds (default 1), converted to F (default: the chosen
// configuration's format); prints the configuration, the calls, the
// seconds until the tone was heard, and the seconds from the call that
// passed half the tone to the last one. Calls after the tone write silence.
#pragma once

namespace analysis_probe {

// `args` are the words after the command. 0 on success, 1 when a step fails
// (its text on standard error), 2 with the usage otherwise.
int run_devices_command(int argc, char** argv);
int run_tone_command(int argc, char** argv);

}  // namespace analysis_probe

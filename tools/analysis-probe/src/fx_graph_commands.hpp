// The probe's effect graph commands.
//
// `analysis-probe fx-params KIND[:PAYLOAD] [--rate R]`: the kind's parameter
// rows brought to the rate (48000 Hz by default), one per line in slot
// order: key, name, unit, minimum, maximum, default, smoothing ms and
// "discrete" or "continuous", tab-separated.
//
// `analysis-probe fx-plan --chain CHAIN [--rate R] [--schema N]`: the chain
// (fx_chain.hpp) compiled as one bus at the rate: its evaluation order (node
// identities), latency, history bytes, state bytes and allocations.
//
// `analysis-probe fx-render --chain CHAIN IN OUT [--block N] [--tail S]
// [--set ID:KEY=VALUE@SECONDS ...]`: the chain compiled at IN's rate, its
// state reserved from a synthesis memory budget and run as the engine runs
// it, in blocks of N frames (512), over IN into OUT (stereo Float32 WAV).
// Each --set is previewed before anything runs and set at its time. With
// --tail, zeros follow the input until the graph is silent, for at most S
// seconds; the time it fell silent after the input is printed. Every node
// kind runs.
//
// `analysis-probe fx-stage IN OUT [FIELD=VALUE ...]`: IN through one
// playback studio channel and the studio stage, the channel's output as the
// mix pair and, times its reverb send, as the send pair, into OUT (stereo
// Float32 WAV); the fields are those of the stage's and the channel's
// settings records (unnamed ones at their defaults; the stage processes only
// with enabled=1). Prints the frame count and the output's peak.
#pragma once

namespace analysis_probe {

// `args` are the words after the command. 0 on success, 1 with the effect
// graph's error text, 2 with the usage for a malformed request.
int run_fx_params_command(int argc, char** argv);
int run_fx_plan_command(int argc, char** argv);
int run_fx_render_command(int argc, char** argv);
int run_fx_stage_command(int argc, char** argv);

}  // namespace analysis_probe

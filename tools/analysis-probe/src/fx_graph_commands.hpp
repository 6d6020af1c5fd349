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
#pragma once

namespace analysis_probe {

// `args` are the words after the command. 0 on success, 1 with the effect
// graph's error text, 2 with the usage for a malformed request.
int run_fx_params_command(int argc, char** argv);
int run_fx_plan_command(int argc, char** argv);

}  // namespace analysis_probe

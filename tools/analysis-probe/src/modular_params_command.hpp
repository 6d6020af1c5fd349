// `analysis-probe modular-params KIND [--count N] [--mode M] [--rate R]`: the
// modular node kind's parameter descriptors at the rate (48000 Hz by
// default), one per line in column order: column, label, id, instance, unit,
// scale, minimum, maximum (for Hertz after the rate's cap), default and
// smoothing ms, tab-separated. Counted kinds need --count; --mode chooses the
// list of CombResonator (Feedback, DecayPositive, DecayNegative) and Slew
// (Linear, Exponential). An unknown kind or mode prints the valid ones, a
// count outside the kind's range the valid counts; exit status 2.
#pragma once

namespace analysis_probe {

int run_modular_params_command(int argc, char** argv);

}  // namespace analysis_probe

// `analysis-probe chords FILE`: decodes an audio file, runs the spectral
// chord analyzer on its mono downmix (engine settings, no key segments, no
// model posteriors) and prints one line per chord segment:
//   start end label confidence method
// with times in seconds, "N" as the label of a span without a chord.
#pragma once

#include <filesystem>

namespace analysis_probe {

// 0 on success; 1 with the failure's text on standard error.
int run_chords_command(const std::filesystem::path& file);

}  // namespace analysis_probe

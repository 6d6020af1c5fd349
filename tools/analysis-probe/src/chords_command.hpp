// `analysis-probe chords FILE [--btc-dir DIR]`: decodes an audio file, runs
// the spectral chord analyzer on its mono downmix (engine settings, no key
// segments) and prints one line per chord segment:
//   start end label confidence method
// with times in seconds, "N" as the label of a span without a chord.
//
// With DIR, the BTC chord model installed there is run as the engine runs
// it (10 s chunks, frame times shifted by each chunk's start, the joined
// frames validated) and its posteriors are fused; when DIR holds no chord
// model the analysis runs without posteriors. Installed files that do not
// match the release identity fail.
#pragma once

#include <filesystem>
#include <optional>

namespace analysis_probe {

// 0 on success; 1 with the failure's text on standard error.
int run_chords_command(const std::filesystem::path& file,
                       const std::optional<std::filesystem::path>& btc_dir = std::nullopt);

}  // namespace analysis_probe

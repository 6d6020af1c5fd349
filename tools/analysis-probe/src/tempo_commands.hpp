// `analysis-probe tempo FILE` and `analysis-probe track FILE`: decode an
// audio file and print, as one JSON object, the tempo adapter's
// TempoAnalysis (candidates, chosen BPM and confidence, repaired grid) or
// the whole track analysis of its mono downmix at the default settings
// (with `log`, the analysis package's debug records on standard error, one
// "target: message" line each). Non-finite numbers print as null.
#pragma once

#include <filesystem>

namespace analysis_probe {

// 0 on success; 1 with the failure's text on standard error.
int run_tempo_command(const std::filesystem::path& file);
int run_track_command(const std::filesystem::path& file, bool log = false);

}  // namespace analysis_probe

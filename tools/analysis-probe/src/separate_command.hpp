// `analysis-probe separate IN SCRATCH [--model FILE]`: separates an audio
// file into the six stems as the analysis does (output-rate check, scratch
// space, model verification, runtime binding, the guarded run, the stem set
// read back) and prints each progress report and each stem's confidence:
//   progress STAGE FRACTION [CURRENT/TOTAL]
//   stem NAME PATH confidence VALUE
// Without --model the model is looked for below the resource directories.
#pragma once

#include <filesystem>
#include <optional>

namespace analysis_probe {

// 0 on success; 1 with the failure's text on standard error.
int run_separate_command(const std::filesystem::path& input, const std::filesystem::path& scratch,
                         const std::optional<std::filesystem::path>& model = std::nullopt);

}  // namespace analysis_probe

// `analysis-probe btc FILE --model-dir DIR`: decodes an audio file, opens
// the BTC chord model from DIR ("btc-170-log-cqt.onnx" and its front end,
// both checked against the release identity) with the runtime library of
// the standard search, runs it over the whole recording and prints
//   frames: N
// then one line per posterior frame:
//   start end class probability
// with times in seconds and the most probable of the 170 classes.
#pragma once

#include <filesystem>

namespace analysis_probe {

// 0 on success; 1 with the failure's text on standard error.
int run_btc_command(const std::filesystem::path& file, const std::filesystem::path& model_dir);

}  // namespace analysis_probe

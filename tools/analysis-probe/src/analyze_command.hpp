// `analysis-probe analyze FILE [--separate] [--sensitivity S] [--split P]
// [--out DIR]`: the whole analysis of a recording as the program runs it.
// FILE is opened by the open job, analysed by the analysis job (with the
// installed model services) and, with --out, saved as a project bundle and
// exported as MIDI, MusicXML and PDF through the save and export jobs,
// named after the project's title inside DIR.
//
// Standard output: one line per progress change,
//   progress STAGE FRACTION
// then the summary as one JSON object on the last line: title, bpm, key,
// weak_keyboard_stem, meter (the clock's first, "4/4"), score_origin
// (seconds), tracks, notes (seconds, pitch, velocity, hand, confidence),
// chords (seconds, label, confidence) and the files written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace analysis_probe {

struct AnalyzeRequest {
    std::filesystem::path file;
    bool separate = false;
    float sensitivity = 0.5F;
    std::uint8_t split = 60;
    std::optional<std::filesystem::path> out_dir;
};

// 0 on success; 1 with the failure's text on standard error.
int run_analyze_command(const AnalyzeRequest& request);

}  // namespace analysis_probe

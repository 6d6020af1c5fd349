/*
 * Runs two analyses of an audio file, a tempo analysis with its beat grid and a full track
 * analysis, and prints each as one JSON object. Both decode the file first and then build the
 * whole text in memory before writing it, so a failure leaves standard output empty and puts its
 * message on standard error. The small helpers turn values into JSON fragments, writing null for
 * absent or non-finite ones, and the commands join these fragments into objects by hand. Field
 * order is therefore the order of the format strings.
 */
#include "tempo_commands.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json_text.hpp"

#include "bpm_core/tempo_analysis.hpp"
#include "codec_core/audio_decode.hpp"
#include "quorbel_dsp/analyze_audio.hpp"
#include "quorbel_dsp/logging.hpp"

namespace analysis_probe {
namespace {

int fail(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// JSON has no notation for NaN or infinity, so those become null.
std::string number(float value) { return std::isfinite(value) ? fmt::format("{}", value) : std::string("null"); }

// An empty vector gives "[]", and a non-finite element becomes null in its place, so positions
// still match the input: 2.5 and NaN give "[2.5, null]".
std::string numbers(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ", ") + number(values[i]);
    }
    return out + "]";
}

std::string boolean(bool value) { return value ? "true" : "false"; }

// to_json is called only when a value is present, so it need not handle the empty case.
template <class T, class F>
std::string optional_json(const std::optional<T>& value, F&& to_json) {
    return value ? to_json(*value) : std::string("null");
}

const char* flag_name(quorbel::AnalysisFlag flag) {
    switch (flag) {
        case quorbel::AnalysisFlag::LowBpmConfidence:
            return "LowBpmConfidence";
        case quorbel::AnalysisFlag::WeakTonality:
            return "WeakTonality";
        case quorbel::AnalysisFlag::LowGridStability:
            return "LowGridStability";
    }
    // Reached only for a value outside the listed flags, which then shows up as an empty string in
    // the output.
    return "";
}

// Turns the decoder's error into text, so both commands can pass it straight to fail().
std::expected<pcm_core::AudioBuffer, std::string> decode(const std::filesystem::path& file) {
    auto audio = codec_core::decode_audio_path_unlimited(file);
    if (!audio) {
        return std::unexpected(codec_core::to_string(audio.error()));
    }
    return std::move(*audio);
}

}  // namespace

int run_tempo_command(const std::filesystem::path& file) {
    auto audio = decode(file);
    if (!audio) {
        return fail(audio.error());
    }
    auto tempo = bpm_core::analyze_tempo(*audio, {60.0f, 168.0f});
    if (!tempo) {
        return fail(tempo.error().message);
    }
    std::string out = "{\n";
    // Leaves the candidates array open; the format string after the loop closes it. Doubled braces
    // in these strings are fmt's escape for a literal brace.
    out += fmt::format("  \"source\": {},\n  \"bpm\": {},\n  \"confidence\": {},\n  \"candidates\": [", json_text(tempo->source),
                       number(tempo->bpm), number(tempo->confidence));
    for (std::size_t i = 0; i < tempo->candidates.size(); ++i) {
        const bpm_core::TempoCandidate& c = tempo->candidates[i];
        // The comma goes in front of each object but the first, so no trailing comma appears,
        // which JSON would reject.
        out += fmt::format("{}\n    {{\"source\": {}, \"method\": {}, \"bpm\": {}, \"score\": {}, \"selected\": {}}}",
                           i == 0 ? "" : ",", json_text(c.source), json_text(c.method), number(c.bpm), number(c.score),
                           boolean(c.selected));
    }
    const bpm_core::BeatGrid& g = tempo->grid;
    // Only the time of each beat is printed, so the times are gathered into a plain vector that
    // numbers() can take.
    std::vector<float> times;
    for (const bpm_core::GridBeat& b : g.beats) {
        times.push_back(b.time_s);
    }
    // Begins by closing the candidates array and ends by closing both the grid and the outer
    // object. An absent repair prints as null, while a present one is a quoted string.
    out += fmt::format(
        "\n  ],\n  \"grid\": {{\n    \"origin\": {},\n    \"repair\": {},\n    \"beat_period_s\": {},\n"
        "    \"first_beat_s\": {},\n    \"regularity\": {},\n    \"repaired\": {},\n    \"monotonic\": {},\n"
        "    \"beat_times_s\": {}\n  }}\n}}\n",
        json_text(g.origin), optional_json(g.repair, [](const std::string& r) { return json_text(r); }), number(g.beat_period_s),
        number(g.first_beat_s), number(g.regularity), boolean(g.repaired), boolean(g.monotonic), numbers(times));
    // fputs writes the text as it is, so a percent sign in a string has no effect, and it adds no
    // newline; the text already ends with one.
    std::fputs(out.c_str(), stdout);
    return 0;
}

int run_track_command(const std::filesystem::path& file, bool log) {
    auto audio = decode(file);
    if (!audio) {
        return fail(audio.error());
    }
    // Installed before the analysis so that its records are caught. They go to standard error,
    // which keeps standard output a single JSON object even with logging on.
    if (log) {
        quorbel::set_log_sink([](const quorbel::LogRecord& record) {
            fmt::print(stderr, "{}: {}\n", record.target, record.message);
        });
        quorbel::set_max_log_level(quorbel::LevelFilter::Debug);
    }
    // Held in a named variable so that the samples live for the whole analysis call that reads
    // them.
    const pcm_core::AudioBuffer mono = audio->downmix_to_mono();
    auto track = quorbel::analyze_audio(mono.samples, mono.sample_rate, quorbel::TrackAnalysisSettings::defaults());
    if (!track) {
        return fail(quorbel::to_string(track.error()));
    }
    const quorbel::TrackAnalysis& t = *track;
    // Flags are written as names, not numbers, joined in the order the analysis gave them.
    std::string flags = "[";
    for (std::size_t i = 0; i < t.flags.size(); ++i) {
        flags += (i == 0 ? "" : ", ") + json_text(flag_name(t.flags[i]));
    }
    flags += "]";
    // The string counterpart of numbers(): each element goes through json_text, so it is written
    // as a JSON string.
    auto texts = [](const std::vector<std::string>& values) {
        std::string out = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            out += (i == 0 ? "" : ", ") + json_text(values[i]);
        }
        return out + "]";
    };
    auto flag = [](bool v) { return boolean(v); };
    // Absent and empty stay distinct: no candidate list prints null, while a list without entries
    // prints [].
    std::string candidates = "null";
    if (t.tempogram_candidates) {
        candidates = "[";
        for (std::size_t i = 0; i < t.tempogram_candidates->size(); ++i) {
            const quorbel::TempogramCandidate& c = (*t.tempogram_candidates)[i];
            candidates += fmt::format("{}{{\"bpm\": {}, \"score\": {}, \"fft_norm\": {}, \"autocorr_norm\": {}, "
                                      "\"selected\": {}}}",
                                      i == 0 ? "" : ", ", number(c.bpm), number(c.score), number(c.fft_norm),
                                      number(c.autocorr_norm), boolean(c.selected));
        }
        candidates += "]";
    }
    std::string out = "{\n";
    // The object is put together from several format calls. Each piece but the last ends with a
    // comma and newline, so a new field must go before the last piece or take over its closing
    // brace.
    out += fmt::format("  \"bpm\": {},\n  \"bpm_confidence\": {},\n  \"key\": {},\n  \"key_confidence\": {},\n"
                       "  \"key_clarity\": {},\n",
                       number(t.bpm), number(t.bpm_confidence), json_text(quorbel::debug_text(t.key)),
                       number(t.key_confidence), number(t.key_clarity));
    out += fmt::format("  \"beat_grid\": {{\n    \"beats\": {},\n    \"downbeats\": {},\n    \"bar_starts\": {}\n  }},\n",
                       numbers(t.beat_grid.beats), numbers(t.beat_grid.downbeats), numbers(t.beat_grid.bar_starts));
    out += fmt::format("  \"time_signature\": {},\n  \"time_signature_confidence\": {},\n",
                       json_text(quorbel::time_signature_label(t.time_signature)), number(t.time_signature_confidence));
    out += fmt::format("  \"grid_stability\": {},\n  \"duration_seconds\": {},\n  \"sample_rate\": {},\n"
                       "  \"processing_time_ms\": {},\n  \"algorithm_version\": {},\n  \"methods_used\": {},\n"
                       "  \"energy_flux_onsets_found\": {},\n  \"flags\": {},\n  \"warnings\": {},\n",
                       number(t.grid_stability), number(t.duration_seconds), t.sample_rate,
                       number(t.processing_time_ms), json_text(t.algorithm_version), texts(t.methods_used),
                       number(t.energy_flux_onsets_found), flags, texts(t.warnings));
    // The last piece, with no comma after its final field. The four optional booleans have three
    // states: true, false, or null when the analysis gave no value.
    out += fmt::format("  \"tempogram_candidates\": {},\n  \"multi_res_triggered\": {},\n  \"multi_res_used\": {},\n"
                       "  \"percussive_triggered\": {},\n  \"percussive_used\": {}\n}}\n",
                       candidates, optional_json(t.multi_res_triggered, flag), optional_json(t.multi_res_used, flag),
                       optional_json(t.percussive_triggered, flag), optional_json(t.percussive_used, flag));
    std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace analysis_probe

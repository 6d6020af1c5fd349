#include "analyze_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json_text.hpp"

#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/jobs/write_jobs.hpp"
#include "text_core/utf8_text.hpp"

namespace analysis_probe {

namespace {

using namespace lorvane_engine;

int fail(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// The outcome of a job, polled as the user interface does (without blocking
// the job), every few milliseconds.
template <typename Outcome>
Outcome wait_for(JobHandle<Outcome>& job) {
    for (;;) {
        if (auto outcome = job.try_result()) {
            return std::move(*outcome);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// With --out the run goes on to write its files after the analysis; the
// analysis of a take costs about fifty times what writing its bundle and
// exports costs (a 10-minute solo take: 48 s and 1 s), so it reports the
// first 0.98 of the run and the writing (stage 5) the rest: the bundle as
// it writes, the exports file by file.
constexpr float analysis_share_with_files = 0.98F;
// The fraction after each file in turn: the bundle (the recording's copy
// is most of the bytes), then MIDI, MusicXML and PDF.
constexpr float written_fractions[] = {0.993F, 0.994F, 0.996F, 1.0F};

// Prints every change of the job's stage or fraction, the fraction scaled
// by `share`. The repaint callback
// runs on the worker after each report (and once on this thread when it is
// installed), so no report is missed by polling; it owns what it prints
// with, since the worker may notify once more after its outcome was taken.
void print_progress_changes(JobProgress& progress, float share) {
    struct Printed {
        std::mutex mutex;
        std::optional<ProgressReading> last;
    };
    auto printed = std::make_shared<Printed>();
    progress.set_repaint([printed, cell = &progress, share] {
        ProgressReading reading = cell->read();
        reading.fraction *= share;
        std::lock_guard lock(printed->mutex);
        if (printed->last && printed->last->stage == reading.stage && printed->last->fraction == reading.fraction) {
            return;
        }
        printed->last = reading;
        fmt::print("progress {} {:g}\n", static_cast<int>(reading.stage), reading.fraction);
        std::fflush(stdout);
    });
}

std::string json_number(double value) {
    return std::isfinite(value) ? fmt::format("{:.6g}", value) : std::string("null");
}

std::string key_json(const std::optional<TonalKey>& key) {
    if (!key) {
        return "null";
    }
    static constexpr std::string_view sharps[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    static constexpr std::string_view flats[] = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
    const std::size_t pitch_class = key->tonic % 12;
    const std::string_view tonic = key->fifths < 0 ? flats[pitch_class] : sharps[pitch_class];
    return fmt::format(R"({{"tonic": {}, "minor": {}, "fifths": {}, "name": {}}})", key->tonic,
                       key->minor ? "true" : "false", key->fifths,
                       json_text(fmt::format("{} {}", tonic, key->minor ? "minor" : "major")));
}

std::string summary_json(const LoadedDocument& document, std::uint64_t replaced_samples,
                         const std::vector<std::filesystem::path>& files) {
    const Project& project = document.project;
    const TempoClock& clock = project.clock;
    std::string out = "{";
    out += fmt::format(R"("title": {}, "bpm": {}, "key": {}, "weak_keyboard_stem": {}, "replaced_samples": {}, )",
                       json_text(project.title), json_number(clock.bpm_at(0)), key_json(project.key),
                       document.weak_keyboard_stem ? "true" : "false", replaced_samples);
    const auto meters = clock.meters();
    out += fmt::format(R"("meter": {}, "score_origin": {}, )",
                       meters.empty() ? std::string("null")
                                      : json_text(fmt::format("{}/{}", meters[0].beats, meters[0].unit)),
                       json_number(clock.tick_to_seconds(project.score_origin)));
    out += fmt::format(R"("tracks": {{"original": {}, "keyboard": {}, "backing": {}}}, )",
                       document.tracks.get(TrackKind::Original) != nullptr ? "true" : "false",
                       document.tracks.get(TrackKind::Keyboard) != nullptr ? "true" : "false",
                       document.tracks.get(TrackKind::Backing) != nullptr ? "true" : "false");
    out += R"("notes": [)";
    for (std::size_t i = 0; i < project.notes.size(); ++i) {
        const Note& note = project.notes[i];
        out += fmt::format(R"({}{{"start": {}, "end": {}, "pitch": {}, "velocity": {}, "hand": "{}", "confidence": {}}})",
                           i == 0 ? "" : ", ", json_number(clock.tick_to_seconds(note.start)),
                           json_number(clock.tick_to_seconds(note.end)), note.pitch, note.velocity,
                           note.hand == NoteHand::Left ? "left" : "right",
                           note.confidence ? json_number(*note.confidence) : std::string("null"));
    }
    out += R"(], "chords": [)";
    for (std::size_t i = 0; i < project.chords.size(); ++i) {
        const Chord& chord = project.chords[i];
        out += fmt::format(R"({}{{"start": {}, "end": {}, "label": {}, "confidence": {}}})", i == 0 ? "" : ", ",
                           json_number(clock.tick_to_seconds(chord.start)),
                           json_number(clock.tick_to_seconds(chord.end)), json_text(chord.label),
                           json_number(chord.confidence));
    }
    out += R"(], "files": [)";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out += (i == 0 ? "" : ", ") + json_text(files[i].string());
    }
    return out + "]}";
}

// The title as a file name inside the output directory: path separators
// and control characters become "_", an empty or dot-only title "project".
std::string file_stem(std::string_view title) {
    std::string stem;
    for (const char c : title) {
        stem += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    }
    if (stem.find_first_not_of('.') == std::string::npos) {
        stem = "project";
    }
    return stem;
}

// The bundle, then MIDI, MusicXML and PDF, one job after the other.
std::expected<std::vector<std::filesystem::path>, std::string> write_outputs(const LoadedDocument& document,
                                                                            const std::filesystem::path& dir) {
    const auto project = std::make_shared<const Project>(document.project);
    const std::filesystem::path stem = dir / file_stem(document.project.title);
    std::vector<std::filesystem::path> written;
    // The bundle is saved here, not as a job, so that its writing can be
    // shown within its share as it goes (a save job reports no progress).
    const float bundle_share = written_fractions[0] - analysis_share_with_files;
    auto saved = save_bundle(std::filesystem::path(stem) += ".lvpack", *project, document.tracks, document.patch,
                             [bundle_share](float fraction) {
                                 fmt::print("progress {} {:g}\n", static_cast<int>(ProgressStage::Writing),
                                            analysis_share_with_files + bundle_share * fraction);
                                 std::fflush(stdout);
                             });
    if (!saved) {
        return std::unexpected(saved.error());
    }
    written.push_back(std::move(*saved));
    const auto report_written = [&] {
        fmt::print("progress {} {:g}\n", static_cast<int>(ProgressStage::Writing), written_fractions[written.size() - 1]);
        std::fflush(stdout);
    };
    for (const ExportFormat format : {ExportFormat::Midi, ExportFormat::MusicXml, ExportFormat::Pdf}) {
        // The export replaces the target's extension: given with the
        // format's own, a title with a dot keeps every part of its name.
        std::filesystem::path target = stem;
        target += fmt::format(".{}", export_extension(format));
        auto job = start_export_job(std::move(target), project, ExportOptions{true, format, document.patch});
        auto exported = wait_for(job);
        if (!exported) {
            return std::unexpected(exported.error());
        }
        written.push_back(std::move(*exported));
        report_written();
    }
    return written;
}

// Why the files cannot be written into `dir`, found before the analysis
// (which takes some fifty times as long as the writing that would find it
// out): not there, not a folder, or a folder this user may not write into.
std::optional<std::string> output_folder_fault(const std::filesystem::path& dir) {
    const std::string shown = text_core::printable_text(dir.native());
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return fmt::format("output folder {}: {}", shown, std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fmt::format("output folder {}: not a folder", shown);
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return fmt::format("output folder {}: {}", shown, std::strerror(errno));
    }
    return std::nullopt;
}

}  // namespace

int run_analyze_command(const AnalyzeRequest& request) {
    if (request.out_dir) {
        if (const auto fault = output_folder_fault(*request.out_dir)) {
            return fail(*fault);
        }
    }
    auto open = start_open_job(request.file);
    auto opened = wait_for(open);
    if (!opened) {
        return fail(opened.error());
    }
    if (const auto notice = replaced_samples_notice(opened->replaced_samples)) {
        fmt::print("notice {}\n", *notice);
    }
    const AudioTrack* original = opened->tracks.get(TrackKind::Original);
    if (original == nullptr) {
        return fail(
            fmt::format("{} holds no recording to analyse", text_core::printable_text(request.file.native())));
    }
    const AnalysisSettings settings{request.sensitivity, request.split, request.separate};
    auto analysis = start_analysis_job(*original, opened->project.title, pack_analysis_settings(settings),
                                       opened->patch);
    print_progress_changes(analysis.progress(), request.out_dir ? analysis_share_with_files : 1.0F);
    auto analysed = wait_for(analysis);
    if (!analysed) {
        return fail(analysed.error());
    }
    std::vector<std::filesystem::path> files;
    if (request.out_dir) {
        auto written = write_outputs(*analysed, *request.out_dir);
        if (!written) {
            return fail(written.error());
        }
        files = std::move(*written);
    }
    fmt::print("{}\n", summary_json(*analysed, opened->replaced_samples, files));
    return 0;
}

}  // namespace analysis_probe

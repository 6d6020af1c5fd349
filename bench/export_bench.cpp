// The written-score exports (PDF and MusicXML) of five projects: the study
// score of the acceptance run, 120,000 random notes (the note limit) over
// 30 minutes, 2,000 notes each held 30 minutes, 500 notes held 29 minutes
// and 2,000 notes held 25 minutes, exactly the 1,500,000 engraved notes of
// the engraving bound (the held-note projects expand to one tied note per
// measure). BM_BuildNotation builds the notation alone.
//
// Counters: engraved_notes the note events of the notation (what the
// engraving bound weighs); output_MB the exported bytes; added_MiB the peak
// resident memory during the export above the memory before it (the
// project built); memory_x that peak over the output size (the goal is
// below 10); bytes_per_note that peak over the engraved notes; failed 1
// when the export refused the score (the engraved-events bound), with its
// text as the label. BM_BuildNotation's notation_bytes_per_note is the heap
// the built notation holds (what malloc counts as in use, before and after)
// over its note events, notation_bytes_per_event the same over all its
// events (rests too).
//
// With LORVANE_BENCH_EXPORT_DIR set, each export is also written there
// (export-CASE.pdf, export-CASE.musicxml), so that the files of two builds
// can be compared with cmp.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "long_score_fixtures.hpp"
#include "process_memory.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/domain/notation/notation_size.hpp"
#include "lorvane_engine/service/export/export_musicxml.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"

namespace {

using namespace lorvane_engine;

Project bench_project(std::int64_t which) {
    switch (which) {
        case 0: {
            Project study = build_study_project("First Light");
            study.normalize();
            return study;
        }
        case 1: return fixtures::random_notes_project(120000, 7);
        case 2: return fixtures::held_notes_project(2000, 1800.0);
        case 3: return fixtures::held_notes_project(500, 1740.0);
        default: return fixtures::held_notes_project(2000, 1500.0);
    }
}

template <typename Bytes>
void keep_export(const Bytes& bytes, std::int64_t which, const char* extension) {
    const char* directory = std::getenv("LORVANE_BENCH_EXPORT_DIR");
    if (directory == nullptr || *directory == '\0') {
        return;
    }
    const std::filesystem::path path =
        std::filesystem::path(directory) / ("export-" + std::to_string(which) + "." + extension);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename Export>
void run_export(benchmark::State& state, const char* extension, Export export_once) {
    const Project project = bench_project(state.range(0));
    const auto engraved = static_cast<double>(notation_size(project).note_events);
    std::size_t bytes = 0;
    bool failed = false;
    bool kept = false;
    std::string error;
    ::malloc_trim(0);  // what earlier benchmarks freed must not hide this one's peak
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        auto result = export_once(project);
        if (result) {
            bytes = result->size();
            if (!kept) {
                state.PauseTiming();
                keep_export(*result, state.range(0), extension);
                kept = true;
                state.ResumeTiming();
            }
        } else {
            failed = true;
            error = result.error();
        }
        benchmark::DoNotOptimize(result);
    }
    const double added = bench::peak_mib() - base;
    if (failed) {
        state.SetLabel(error);
    }
    state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["added_MiB"] = added;
    state.counters["memory_x"] = bytes == 0 ? 0.0 : added * 1048576.0 / static_cast<double>(bytes);
    state.counters["bytes_per_note"] = failed || engraved == 0.0 ? 0.0 : added * 1048576.0 / engraved;
    state.counters["failed"] = failed ? 1.0 : 0.0;
    state.counters["notes"] = static_cast<double>(project.notes.size());
    state.counters["engraved_notes"] = engraved;
}

void BM_ExportPdf(benchmark::State& state) {
    run_export(state, "pdf", [](const Project& project) { return export_pdf(project, true); });
}

void BM_ExportMusicXml(benchmark::State& state) {
    run_export(state, "musicxml", [](const Project& project) { return export_musicxml(project, 0, true); });
}

// Bytes malloc has handed out and not taken back: the small blocks of its
// arenas and the large ones it maps on their own.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_BuildNotation(benchmark::State& state) {
    const Project project = bench_project(state.range(0));
    double held = 0.0;
    double note_events = 0.0;
    double events = 0.0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        Notation notation = build_notation(project);
        held = static_cast<double>(heap_in_use() - before);
        note_events = 0.0;
        events = 0.0;
        for (const auto& measure : notation.score.parts.front().measures) {
            for (const auto& event : measure.events) {
                note_events += score_core::is_note(event) ? 1.0 : 0.0;
                events += 1.0;
            }
        }
        benchmark::DoNotOptimize(notation);
    }
    state.counters["notation_MiB"] = held / 1048576.0;
    state.counters["notation_bytes_per_note"] = note_events == 0.0 ? 0.0 : held / note_events;
    state.counters["notation_bytes_per_event"] = events == 0.0 ? 0.0 : held / events;
    state.counters["engraved_notes"] = note_events;
    state.counters["events"] = events;
}

// Arguments: 0 study score, 1 random 120,000 notes, 2 2,000 notes held 30
// minutes, 3 500 notes held 29 minutes, 4 2,000 notes held 25 minutes (the
// engraving bound).
BENCHMARK(BM_ExportPdf)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportMusicXml)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildNotation)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);
// The study score many times, for its time per export.
BENCHMARK(BM_ExportPdf)->Arg(0)->Name("BM_ExportPdf_study")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportMusicXml)->Arg(0)->Name("BM_ExportMusicXml_study")->Unit(benchmark::kMillisecond);

}  // namespace

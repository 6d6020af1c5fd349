// The written-score exports (PDF and MusicXML) of four projects: the study
// score of the acceptance run, 120,000 random notes (the note limit) over
// 30 minutes, 2,000 notes each held 30 minutes, and 500 notes held
// 29 minutes (the held-note projects expand to one tied note per measure).
//
// Counters: engraved_notes the note events of the notation (what the
// engraving bound weighs); output_MB the exported bytes; added_MiB the peak resident
// memory during the export above the memory before it (the project built);
// memory_x that peak over the output size (the goal is below 10); failed 1
// when the export refused the score (the engraved-events bound), with its
// text as the label.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "long_score_fixtures.hpp"
#include "process_memory.hpp"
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
        default: return fixtures::held_notes_project(500, 1740.0);
    }
}

template <typename Export>
void run_export(benchmark::State& state, Export export_once) {
    const Project project = bench_project(state.range(0));
    std::size_t bytes = 0;
    bool failed = false;
    std::string error;
    ::malloc_trim(0);  // what earlier benchmarks freed must not hide this one's peak
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        auto result = export_once(project);
        if (result) {
            bytes = result->size();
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
    state.counters["failed"] = failed ? 1.0 : 0.0;
    state.counters["notes"] = static_cast<double>(project.notes.size());
    state.counters["engraved_notes"] = static_cast<double>(notation_size(project).note_events);
}

void BM_ExportPdf(benchmark::State& state) {
    run_export(state, [](const Project& project) { return export_pdf(project, true); });
}

void BM_ExportMusicXml(benchmark::State& state) {
    run_export(state, [](const Project& project) { return export_musicxml(project, 0, true); });
}

// Arguments: 0 study score, 1 random 120,000 notes, 2 2,000 notes held 30
// minutes, 3 500 notes held 29 minutes.
BENCHMARK(BM_ExportPdf)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportMusicXml)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);
// The study score many times, for its time per export.
BENCHMARK(BM_ExportPdf)->Arg(0)->Name("BM_ExportPdf_study")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportMusicXml)->Arg(0)->Name("BM_ExportMusicXml_study")->Unit(benchmark::kMillisecond);

}  // namespace

// The application record: one Edit action on a 10,000-note project (the
// edit, the refresh with its piano-roll index) beside the bare session
// edit, and the frame's scratch copy with its commit.
#include <benchmark/benchmark.h>

#include <memory>

#include "lorvane_engine/api/session/session.hpp"
#include "state/desktop_app.hpp"
#include "tessix_ui/context.hpp"

namespace {

namespace le = lorvane_engine;

le::Project app_bench_project() {
    le::Project project = le::Project::create("Bench");
    for (std::uint64_t i = 0; i < 10000; ++i) {
        const std::uint64_t start = i * 240;
        project.add_note_with(start, start + 480, static_cast<std::uint8_t>(36 + i % 60),
                              i % 60 < 24 ? le::NoteHand::Left : le::NoteHand::Right, 80);
    }
    project.normalize();
    return project;
}

// The velocity of note 5000, alternating so that every edit changes it.
le::EditCommand app_bench_edit(std::int64_t round) {
    return le::EditCommand{le::EditCommand::EditNotes{
        .ids = {5000}, .edit = le::NoteEdit{le::NoteEdit::Velocity{static_cast<std::int16_t>(round % 2 ? 1 : -1)}}}};
}

void BM_AppEditAction(benchmark::State& state) {
    tessix_ui::Context ctx;
    lorvane::AppServices services;
    services.engine = std::make_shared<lorvane::ScriptedEngineServices>();
    services.chooser = std::make_shared<lorvane::ScriptedFileChooser>();
    services.language_variable = "en";
    lorvane::DesktopApp app(ctx, nullptr, std::nullopt, services);
    app.install_session(le::Session(app_bench_project(), {}), 0, std::nullopt, false);
    std::int64_t round = 0;
    for (auto _ : state) {
        app.run_action(ctx, lorvane::UiAction{lorvane::UiAction::Edit{app_bench_edit(round++)}});
    }
    benchmark::DoNotOptimize(app.roll_content().len());
}
BENCHMARK(BM_AppEditAction)->Unit(benchmark::kMillisecond);

void BM_SessionApplyEdit(benchmark::State& state) {
    le::Session session(app_bench_project(), {});
    std::int64_t round = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.apply_edit(app_bench_edit(round++)));
    }
}
BENCHMARK(BM_SessionApplyEdit)->Unit(benchmark::kMillisecond);

// One UI step without layers: the scratch copy of the view state, the page
// model and the commit.
void BM_AppScratchAndCommit(benchmark::State& state) {
    tessix_ui::Context ctx;
    lorvane::AppServices services;
    services.engine = std::make_shared<lorvane::ScriptedEngineServices>();
    services.chooser = std::make_shared<lorvane::ScriptedFileChooser>();
    services.language_variable = "en";
    lorvane::DesktopApp app(ctx, nullptr, std::nullopt, services);
    for (auto _ : state) {
        app.ui(ctx);
    }
}
BENCHMARK(BM_AppScratchAndCommit)->Unit(benchmark::kMicrosecond);

}  // namespace

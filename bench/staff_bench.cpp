// The staff view's engraving of a long score: 500 bars of the study
// texture (a bass octave, a sustained triad and an eighth-note melody per
// bar) through build_notation, engraved at a fixed zoom and fitted to a
// 1280 x 720 view, a cache hit of the engraving driver, and the PDF export
// of the same project as the peer; one staff-view frame (the cache hit and
// the painting of the visible systems into the recording painter) beside
// the same frame painting every system, and a hit test over the notes.
// Counters: notes the placed note heads, systems the systems of the layout,
// shapes the shapes a frame painted.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_notation_kit/music_font.hpp"
#include "tessix_notation_kit/staff_layout.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace {

using namespace lorvane_engine;
using namespace tessix_notation_kit;

// Bass, triad and the first melody pitch of a four-bar cycle; the melody
// walks up and down the scale from it in eighths.
constexpr std::array<std::array<std::uint8_t, 5>, 4> kStaffBenchBars{{
    {36, 60, 64, 67, 72},
    {33, 60, 64, 69, 76},
    {41, 60, 65, 69, 77},
    {43, 59, 62, 67, 74},
}};
constexpr std::array<int, 8> kStaffBenchSteps{0, 2, 4, 5, 7, 5, 4, 2};

Project staff_bench_project() {
    Project project = Project::create("Long study");
    project.clock = TempoClock::single_tempo(4, 4, 104.0f);
    const std::uint64_t quarter = project.clock.ppq();
    const std::uint64_t bar = 4 * quarter;
    for (std::uint64_t i = 0; i < 500; ++i) {
        const auto& b = kStaffBenchBars[i % kStaffBenchBars.size()];
        const std::uint64_t s = i * bar;
        project.add_note_with(s, s + bar, b[0], NoteHand::Left, 69);
        project.add_note_with(s, s + bar, static_cast<std::uint8_t>(b[0] + 12), NoteHand::Left, 69);
        for (std::size_t c = 1; c <= 3; ++c) project.add_note_with(s, s + bar, b[c], NoteHand::Right, 54);
        for (std::uint64_t k = 0; k < 8; ++k) {
            const auto pitch = static_cast<std::uint8_t>(b[4] + kStaffBenchSteps[k]);
            project.add_note_with(s + k * quarter / 2, s + (k + 1) * quarter / 2, pitch, NoteHand::Right, 89);
        }
    }
    project.normalize();
    project.detect_harmony();
    return project;
}

struct StaffBenchInput {
    Project project = staff_bench_project();
    Notation notation = build_notation(project);
    StaffChordSymbol chord{"C", 0, 0};
    StaffScoreRef ref = make_ref();
    const score_core::ScorePart* part = &notation.score.parts.front();

    StaffScoreRef make_ref() const {
        StaffScoreRef r;
        r.slots = notation.timeline;
        r.ticks_per_quarter = project.clock.ppq();
        r.chord_symbols = {&chord, 1};
        r.parts = notation.score.parts;
        return r;
    }
};

const StaffBenchInput& staff_bench_input() {
    static const StaffBenchInput input;
    return input;
}

void report(benchmark::State& state, const StaffLayout& layout) {
    state.counters["notes"] = static_cast<double>(layout.notes.size());
    state.counters["systems"] = static_cast<double>(layout.systems.size());
    state.counters["staff_space"] = layout.staff_space;
}

void BM_StaffEngraveFixedZoom(benchmark::State& state) {
    const StaffBenchInput& in = staff_bench_input();
    std::shared_ptr<const StaffLayout> layout;
    for (auto _ : state) {
        layout = build_staff_layout(in.ref, in.part, 1.0f, 1280.0f, 720.0f);
        benchmark::DoNotOptimize(layout.get());
    }
    report(state, *layout);
}
BENCHMARK(BM_StaffEngraveFixedZoom)->Unit(benchmark::kMillisecond);

// Fitted to 1280 x the height: 720 keeps the normal staff (one engraving
// beside the placement); a view taller than the score makes the driver try
// larger staves until they fit.
void BM_StaffEngraveFit(benchmark::State& state) {
    const StaffBenchInput& in = staff_bench_input();
    const auto height = static_cast<float>(state.range(0));
    std::shared_ptr<const StaffLayout> layout;
    for (auto _ : state) {
        layout = build_staff_layout(in.ref, in.part, std::nullopt, 1280.0f, height);
        benchmark::DoNotOptimize(layout.get());
    }
    report(state, *layout);
}
BENCHMARK(BM_StaffEngraveFit)->Arg(720)->Arg(14000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_StaffLayoutCacheHit(benchmark::State& state) {
    const StaffBenchInput& in = staff_bench_input();
    const tessix_ui::Context ctx;
    const tessix_ui::Id id = tessix_ui::Id::from_str("staff-bench");
    const auto first = engrave_staff_layout(ctx, id, in.ref, in.part, 1.0f, 1280.0f, 720.0f);
    bool hit = true;
    for (auto _ : state) {
        const auto again = engrave_staff_layout(ctx, id, in.ref, in.part, 1.0f, 1280.0f, 720.0f);
        hit = hit && again.layout == first.layout;
        benchmark::DoNotOptimize(again.layout.get());
    }
    if (!hit) state.SkipWithError("the cache rebuilt an unchanged layout");
    report(state, *first.layout);
}
BENCHMARK(BM_StaffLayoutCacheHit)->Unit(benchmark::kMillisecond);

void BM_StaffPeerExportPdf(benchmark::State& state) {
    const StaffBenchInput& in = staff_bench_input();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto pdf = export_pdf(in.project, true);
        if (!pdf) {
            state.SkipWithError(pdf.error().c_str());
            break;
        }
        bytes = pdf->size();
    }
    state.counters["pdf_kB"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_StaffPeerExportPdf)->Unit(benchmark::kMillisecond);

// One frame of the view over a 1280 x 720 window scrolled to a middle
// system: the engraving's cache hit, then paint_staff with the visible
// clip (culled) or one covering the whole content (every system).
void BM_StaffViewFrame(benchmark::State& state) {
    const bool culled = state.range(0) != 0;
    const StaffBenchInput& in = staff_bench_input();
    tessix_ui_harness::Harness harness(tessix_ui_harness::HarnessOptions{
        .screen_size = {1280.0f, 720.0f}, .text = tessix_ui_harness::TextMode::RealFonts});
    (void)register_music_font(harness.ctx());
    const tessix_ui::Id id = tessix_ui::Id::from_str("staff-bench-view");
    const auto first = engrave_staff_layout(harness.ctx(), id, in.ref, in.part, 1.0f, 1280.0f, 720.0f);
    const StaffLayout& layout = *first.layout;
    const StaffSystem& middle = layout.systems[layout.systems.size() / 2];
    const tessix_ui::Rect view = culled ? tessix_ui::Rect{{0.0f, middle.top}, {1280.0f, middle.top + 720.0f}}
                                        : tessix_ui::Rect{{0.0f, 0.0f}, {layout.content_width, layout.content_height}};
    const tessix_kit::KitTheme theme = tessix_kit::KitTheme::dark_palette();
    StaffViewInput input;
    input.score = in.ref;
    input.zoom = 1.0f;
    input.playhead_slot = middle.measures.front().slot;
    std::size_t shapes = 0;
    const auto frame = [&](tessix_ui::Ui& ui) {
        const auto engraved = engrave_staff_layout(ui.ctx(), id, in.ref, in.part, 1.0f, 1280.0f, 720.0f);
        const tessix_ui::Painter painter(ui.ctx(), ui.layer(), view);
        paint_staff(painter, input, in.part, *engraved.layout, staff_cursor(input), theme);
    };
    for (auto _ : state) {
        harness.step(frame);
        shapes = 0;
        for (const auto& l : harness.output().layers) shapes += l.shapes.size();
    }
    state.counters["shapes"] = static_cast<double>(shapes);
    report(state, layout);
}
BENCHMARK(BM_StaffViewFrame)->ArgName("culled")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_StaffNoteHitTest(benchmark::State& state) {
    const StaffBenchInput& in = staff_bench_input();
    const auto layout = build_staff_layout(in.ref, in.part, 1.0f, 1280.0f, 720.0f);
    const PlacedNote& target = layout->notes[layout->notes.size() / 2];
    const tessix_ui::Vec2 point{target.head_x + 1.0f, target.head_y};
    bool found = true;
    for (auto _ : state) {
        const auto hit = staff_note_at(*layout, point, layout->staff_space);
        found = found && hit.has_value();
        benchmark::DoNotOptimize(hit);
    }
    if (!found) state.SkipWithError("the hit test missed its note");
    report(state, *layout);
}
BENCHMARK(BM_StaffNoteHitTest)->Unit(benchmark::kMicrosecond);

}  // namespace

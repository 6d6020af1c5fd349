// The Moment20 wavetable patch that bounce_case.py bounces
// (tests/wavetable_glide.json), loaded by the probe's patch loader and
// played by the probe's bounce engine on the same short glide, one frame a
// block as `--observe 1:0 --every 1 --bounds 1` plays it: every frame's
// reported enclosure holds an exact (MPFR) evaluation of the whole road
// over the bank the patch declares.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bounce_command.hpp"
#include "modular_plan_command.hpp"
#include "support/moment_road.hpp"
#include "synth_core/bounce.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/modular_staging.hpp"
#include "synth_core/wavetable_bank.hpp"
#include "synth/modular/host/modular_instrument.hpp"

namespace analysis_probe {
namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
namespace modular = synth_core::modular;

constexpr float glide_rate = 48000.0f;

// Key 57 for 640 frames and key 64 from frame 320, as bounce_case.py plays
// the Moment20 render: the second note glides the mono voice up from 220 Hz.
TEST(ProbeWavetableGlide, TheReportedBoundsHoldTheExactRoad) {
    const auto graph = load_modular_patch(LORVANE_SOURCE_DIR "/tools/analysis-probe/tests/wavetable_glide.json");
    ASSERT_TRUE(graph.has_value()) << graph.error().error << ": " << graph.error().reason;
    ASSERT_NE((*graph)->nodes[0].wavetable, nullptr);
    const std::shared_ptr<const wt::WavetableBank> bank = (*graph)->nodes[0].wavetable->bank;

    std::vector<synth_core::BounceNote> notes;
    for (const char* note : {"0:640:57:0.8", "320:320:64:0.8"}) {
        notes.push_back(*parse_bounce_note(note));
    }
    auto built = build_bounce_engine(
        synth_core::InstrumentSpec{synth_core::ModularSpec{
            0, std::make_shared<const modular::SharedModularGraph>(graph->clone_strong())}},
        std::move(notes), nullptr, glide_rate, bounce_voice_limit, bounce_master_gain);
    ASSERT_TRUE(built.has_value()) << built.error();
    const synth_core::SynthInstrument& instrument = *built->engine.tracks.at(0).instrument;
    const auto& inner = dynamic_cast<const modular::ModularInstrument&>(
        dynamic_cast<const synth_core::NoteHoldInstrument&>(instrument).inner());

    // After every frame: the reading the probe prints and the source's history.
    std::vector<pr::testing::MomentFrame> frames;
    const auto after_frame = [&](const pcm_core::AudioBuffer&) {
        const auto bounds = synth_core::observe_moment_bounds(instrument, 1);
        const auto values = synth_core::observe_newest_voice(instrument, std::vector<synth_core::ObservedOutput>{{1, 0}});
        if (!bounds || !values) {
            return;
        }
        const auto& state = std::get<modular::WavetableSourceRuntime>(inner.voice(0).node(0).state);
        frames.push_back({pr::testing::history_of(*state.moment), bounds->lower, bounds->upper, bounds->error,
                          static_cast<float>(values->at(0).value)});
    };
    const auto bounced =
        synth_core::bounce_engine(built->engine, built->looping, synth_core::BounceRequest{1, 0.0f, 600.0f}, after_frame);
    ASSERT_TRUE(bounced.has_value());
    ASSERT_GE(frames.size(), 639u);
    EXPECT_NEAR(frames[300].history.history[9].frequency, 220.0, 0.01);
    EXPECT_NEAR(frames.back().history.history[9].frequency, 329.63, 0.01);

    const auto plan = wt::WavetableMixturePlan::prepare({bank, glide_rate * 32.0, bank->levels().size(), 0}, std::nullopt);
    ASSERT_TRUE(plan.has_value());
    std::size_t kinked = 0;
    const double largest = pr::testing::expect_exact_road(frames, pr::SourceHistoryState{}, *plan,
                                                          pr::testing::road_kernels(), pr::testing::recipe_of(*bank),
                                                          glide_rate, kinked);
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", largest);
    RecordProperty("max_error", text);
}

}  // namespace
}  // namespace analysis_probe

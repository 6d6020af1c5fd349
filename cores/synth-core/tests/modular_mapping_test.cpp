// Mapping installation into a playing modular instrument: the preflight's
// answers to changed programs (each refusal leaving everything as it was),
// the host snapshot merge, and installed voices that play as an instrument
// built on the new graph.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "synth_core/instrument.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/host/staging.hpp"
#include "synth/modular/mapping/mapping_install.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Spells the same settings as the mono snapshots in the merge tests: law 1 and a rise of 24, which
// the glide test expects to read back as its starting value.
constexpr MonoSettings mono_mode{1, 24.0f, 36.0f, {1, 0, 1, 0}};

// Macro targets name a parameter by its column in the node kind's name list, so tests look the
// column up by label instead of fixing an index. A missing label records a non-fatal failure and
// yields column 0, so the test goes on but cannot pass.
std::size_t mapping_column(const NodeKind& node_kind, std::string_view label) {
    const auto names = node_parameter_names(node_kind);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].label == label) {
            return i;
        }
    }
    ADD_FAILURE() << "no column " << label;
    return 0;
}

// A saw through a filter, with an Lfo. The old patch modulates the saw's
// level; the new one its level and pulse width and the filter's cutoff (a
// node that gains modulation). Macro 7 shapes the saw's level in the old
// patch and the filter's resonance in the new one.
SharedModularGraph mapping_graph(bool next, MonoSettings mode = {},
                                 const std::function<void(ValidatedModularGraph&)>& edit = {}) {
    // The order of the add_node calls fixes the node indices used throughout the tests: 0 is the
    // saw, 1 the filter, 2 the Lfo and 3 the output. Their NodeIds are one higher, so an index and
    // an id must not be mixed.
    ModularGraphBuilder builder;
    auto& saw = builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
                    .value("Level", 0.5)
                    .fallback(0, InputFallback::Frequency)
                    .modulate("Level", NodeId{3}, 0, 0.25);
    auto& filter = builder.add_node(NodeId{2}, kind::Filter{}).value("Cutoff", 900.0).connect(0, NodeId{1});
    if (next) {
        saw.modulate("Pulse width", NodeId{3}, 0, 0.2);
        filter.modulate("Cutoff", NodeId{3}, 0, 400.0);
    }
    builder.add_node(NodeId{3}, kind::Lfo{}).value("Rate", 6.0);
    builder.add_node(NodeId{4}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{2});
    // Macro 7 starts at 0.5 in both patches, so differences in what it does come from its targets
    // alone.
    builder.return_node(NodeId{4}).voice_mode(mode).macro(7, 0, 0.5f);
    auto built = builder.build_graph();
    EXPECT_TRUE(built.has_value());
    if (next) {
        // A target is an amount, a node index and a column. The targets are added to the built
        // graph because the column is looked up from the node kind stored there.
        built->macros[0].targets.push_back({0.5, 1, mapping_column(built->nodes[1].kind, "Resonance")});
    } else {
        // By the same sum the resonance follows later, the old patch's level becomes 0.5 + 0.5 x
        // 0.25 = 0.625 before the Lfo adds to it.
        built->macros[0].targets.push_back({0.25, 0, mapping_column(built->nodes[0].kind, "Level")});
    }
    // The edit runs while the graph can still be changed and after the default macro target is in
    // place, so it can replace that target; share then takes the result.
    if (edit) {
        edit(*built);
    }
    auto shared = SharedModularGraph::share(std::move(*built));
    EXPECT_TRUE(shared.has_value());
    return std::move(*shared);
}

// What a rig is built with, as bits.
enum RigSetup : unsigned {
    // Zero, so combining it with another bit adds nothing: budget_rig | pool_rig is budget_rig.
    // Code that asks for a plain pool has to compare the whole setup, since there is no bit to
    // mask.
    pool_rig = 0,
    mono_rig = 1,
    // Staged storage made by the direct call. Even under a budget it holds no staged reservation,
    // so the instrument's one reservation pays for the changes to both copies.
    staged_rig = 2,
    budget_rig = 4,
    at_44100 = 8,
    // Staged storage admitted through the instrument's slot: under a budget
    // it holds a staged reservation of its own.
    admitted_rig = 16,
};

// The rig lives on the heap because the instrument and the program are prepared with a pointer to
// the budget inside it, which moving the rig would leave dangling.
struct Rig {
    // The budgets are declared first so that they are destroyed last, after the instrument, the
    // program and the spare reservations.
    std::optional<dsp_core::SynthesisMemoryBudget> budget;
    // A second budget with the same limits, from which a case takes a claim of the right size on
    // the wrong budget.
    std::optional<dsp_core::SynthesisMemoryBudget> other_budget;
    std::optional<SharedModularGraph> base;
    std::optional<SharedModularGraph> next;
    std::unique_ptr<ModularInstrument> instrument;
    std::optional<MappingProgram> program;
    // Keeps reservations alive that a test has split off a claim or taken to fill the budget.
    // Dropping them at once would give the bytes back and change the budget's total under the
    // test.
    std::vector<dsp_core::SynthesisReservation> spare;
};

// 2^40 bytes and 2^20 allocations, far more than a rig needs, so a lack of room arises just where
// a test fills the budget on purpose.
constexpr dsp_core::ResourceLimits roomy{std::uint64_t{1} << 40, 1u << 20};

// An instrument of the old patch with two sounding notes (their overlays
// applied), and a program for the new patch.
std::unique_ptr<Rig> make_mapping_rig(unsigned setup, MappingRequest request = {}) {
    // The order of the steps matters. Staged storage is made before the notes sound, the notes are
    // rendered so that their overlays are applied, and the program comes last because it is
    // prepared against the instrument as it then stands.
    auto rig = std::make_unique<Rig>();
    const MonoSettings mode = (setup & mono_rig) != 0 ? mono_mode : MonoSettings{};
    rig->base = mapping_graph(false, mode);
    rig->next = mapping_graph(true, mode);
    if ((setup & budget_rig) != 0) {
        rig->budget.emplace(roomy);
        rig->other_budget.emplace(roomy);
    }
    const float rate = (setup & at_44100) != 0 ? 44100.0f : 48000.0f;
    // Three voices for a pool, one more than the notes played below, so an install also meets a
    // voice that has not sounded.
    auto built = ModularInstrument::build(*rig->base, 3, rate, rig->budget ? &*rig->budget : nullptr);
    EXPECT_TRUE(built.has_value());
    rig->instrument = std::move(*built);
    if ((setup & staged_rig) != 0) {
        rig->instrument->prepare_staged_storage();
    }
    if ((setup & admitted_rig) != 0) {
        const auto admitted = rig->instrument->try_ensure_staged_storage();
        EXPECT_TRUE(admitted.has_value() && *admitted);
        // Admission without a budget succeeds but has nothing to charge, so a staged reservation
        // exists exactly when the rig has a budget.
        EXPECT_EQ(rig->instrument->staged_reservation().has_value(), rig->budget.has_value());
    }
    rig->instrument->note_on(60, 0.0f, 0.8f);
    rig->instrument->note_on(64, 0.0f, 0.8f);
    // One block of 64 frames is enough to apply the overlays, so the controls hold modulated
    // values and the install has saved bases to put back.
    std::vector<float> left(64), right(64);
    rig->instrument->render(left, right);
    // The program has to claim from the instrument's own budget, or from none when the instrument
    // has none; both mismatches are among the refused cases.
    request.budget = rig->budget ? &*rig->budget : nullptr;
    auto program = prepare_mapping_program(*rig->instrument, *rig->next, std::move(request));
    EXPECT_TRUE(program.has_value());
    rig->program.emplace(std::move(*program));
    return rig;
}

// What a refused install must leave as it was, part by part.
struct Digest {
    // Each part has its own list so that a mismatch in one cannot be hidden by a shift in another.
    // The twin's list stays empty without staged storage, and the budget's without a budget.
    std::vector<std::uint64_t> instrument;
    std::vector<std::uint64_t> voices;
    std::vector<std::uint64_t> twin;
    std::vector<std::uint64_t> budget;
    std::vector<std::uint64_t> program;
    friend bool operator==(const Digest&, const Digest&) = default;
};

// Flattens state into 64-bit words that compare by bits. A float goes in as its bit pattern, so a
// NaN equals itself and a change from 0 to -0 shows, neither of which a float comparison gives.
struct Words {
    std::vector<std::uint64_t>& out;
    void operator()(std::uint64_t w) { out.push_back(w); }
    // Graphs are compared by address: a refused install has to leave the very same graph object in
    // place, and an equal copy would count as a change.
    void ptr(const void* p) { out.push_back(reinterpret_cast<std::uintptr_t>(p)); }
    void f32(float v) { out.push_back(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); }
    void size(const StorageSize& s) {
        out.push_back(s.bytes);
        out.push_back(s.allocations);
    }
    void reservation(const std::optional<dsp_core::SynthesisReservation>& r) {
        // The leading word tells a missing reservation from an empty one: the first gives 0, the
        // second gives 1, 0, 0.
        out.push_back(r.has_value());
        if (r) {
            size(r->size());
        }
    }
    void overlay(const std::optional<ModulationOverlay>& o) {
        out.push_back(o.has_value());
        if (!o) {
            return;
        }
        // The applied flag goes in together with the saved bases and offsets, so an overlay that
        // was lifted and not put back shows even when its stored numbers are the same.
        out.push_back(o->applied);
        for (float b : o->saved_bases) f32(b);
        for (double b : o->wide_bases) f64(b);
        for (double s : o->offset_slots) f64(s);
        out.push_back(o->domains.size());
    }
    // Covers what an install rewrites in a voice: its graph, the rendered flag, the overlays, the
    // current control values and the targets the rows move towards.
    void voice(const ModularVoice& v) {
        ptr(&*v.storage().graph);
        out.push_back(v.rendered());
        for (const NodeStorage& node : v.storage().nodes) {
            overlay(node.controls.overlay);
            for (float x : node.controls.values) f32(x);
            for (const auto& row : node.controls.rows32) f32(row.target);
        }
    }
    void rows(const std::vector<ParameterRow>& rows) {
        for (const ParameterRow& row : rows) {
            // Values are widened to binary64 before they are recorded. Widening a binary32 value
            // is exact, so no change of value is lost.
            for (std::size_t k = 0; k < row.size(); ++k) f64(widen(row.get(k)));
        }
    }
};

// Taken before the preflight, after it and after a refused install. It builds vectors, so it has
// to run outside the scopes that count allocations.
Digest digest(const Rig& rig) {
    Digest d;
    const ModularInstrument& instrument = *rig.instrument;
    Words i{d.instrument};
    i.ptr(&*instrument.graph());
    const PerformanceSnapshot snapshot = *instrument.performance_snapshot();
    for (std::uint8_t id = 0; id < common_parameter_count; ++id) i.f64(snapshot.get(id));
    for (double m : instrument.macro_values()) i.f64(m);
    i.rows(instrument.patch_rows());
    i.rows(instrument.effective_rows());
    for (const NodeStorageRecipe& recipe : instrument.plan().voices.recipes) {
        // One is added to the domain count so that a recipe with modulation but no domains (1)
        // differs from a recipe without modulation (0).
        i(recipe.modulation ? recipe.modulation->domains + 1 : 0);
    }
    i.reservation(instrument.reservation());
    i.reservation(instrument.staged_reservation());
    i(instrument.macro_groups().size());
    Words v{d.voices};
    for (std::size_t k = 0; k < instrument.voice_count(); ++k) v.voice(instrument.voice(k));
    Words t{d.twin};
    // The twin is read voice by voice like the live bank, because an install that refuses late
    // could already have changed one copy and not the other.
    if (const StagedStorage* staged = instrument.staged_storage()) {
        t.ptr(&*staged->twin->graph());
        t(staged->twin->macro_groups().size());
        t(staged->attempted);
        for (std::size_t k = 0; k < staged->twin->voice_count(); ++k) t.voice(staged->twin->voice(k));
    }
    Words b{d.budget};
    if (rig.budget) b.size(rig.budget->reserved());
    const MappingProgram& program = *rig.program;
    Words p{d.program};
    // The program is part of the digest too: a refused program must not be marked consumed, nor
    // have its graphs, overlays or claims partly exchanged with the instrument's.
    p(program.consumed);
    p(program.staged);
    p(program.voices);
    p.f32(program.sample_rate);
    p.size(program.retired_size);
    p.size(program.new_size);
    for (const auto& handle : program.graph_handles) p.ptr(handle ? &**handle : nullptr);
    for (const VoiceDelta& delta : program.deltas) {
        p.ptr(&*delta.graph);
        for (const auto& o : delta.overlays) p.overlay(o);
    }
    p.reservation(program.claim);
    p.reservation(program.retired_claim);
    p.reservation(program.retired_staged_claim);
    p.reservation(program.extra_claim);
    // For the routing and the updates just their counts are recorded, which is enough to notice a
    // swap between lists of different length or an emptied list.
    for (const auto& groups : program.macro_groups) p(groups.size());
    p(program.updates.size());
    return d;
}

ParameterKey cutoff_key(const Rig& rig) {
    // A host update addresses a parameter by node id and parameter id, unlike a macro target with
    // its node index and column. The key is made from the new graph, since the updates come with
    // the program for that graph.
    const NodeKind& filter = (*rig.next)->nodes[1].kind;
    return ParameterKey::make(NodeId{2}, node_parameter_names(filter)[mapping_column(filter, "Cutoff")].id, 0);
}

MappingSnapshots snapshots_of(const Rig& rig) {
    // Base and target both start as the present snapshot, so merging them changes nothing until a
    // test edits the target or the instrument's own value moves on.
    const PerformanceSnapshot now = *rig.instrument->performance_snapshot();
    return {now, now};
}

TEST(MappingInstall, ProgramChangesAndTheirAnswers) {
    using Change = std::function<void(Rig&)>;
    struct Case {
        const char* name;
        unsigned setup;
        // Runs on a finished rig, after the program was prepared and before the first digest, so
        // whatever it alters counts as the starting state.
        Change change;
        // In the table, 7 answers a program that does not fit the live instrument or was consumed;
        // 8 one whose twin part or budget claims do not fit, or that meets a pending staged step;
        // 9 a bad host update or target snapshot; 0 a retired size that cannot be right, such as
        // two copies of 2^64 - 1 bytes, whose sum does not fit in 64 bits.
        std::optional<std::uint32_t> refusal;  // the error code; none: installed
    };
    // The payload is captured by value, because the change is stored in the table and runs after
    // this call has returned.
    const auto update = [](auto payload) {
        return [payload](Rig& rig) { rig.program->updates.push_back(HostUpdate{payload}); };
    };
    // The key depends on the rig's new graph, so the update is built when the change runs and not
    // when the table is filled.
    const auto parameter = [](float value) {
        return [value](Rig& rig) {
            rig.program->updates.push_back(HostUpdate{SetParameter32{value, cutoff_key(rig)}});
        };
    };
    // The base stays equal to the present snapshot, so the edited field is the one difference the
    // preflight has to judge.
    const auto target = [](std::function<void(PerformanceSnapshot&)> edit) {
        return [edit](Rig& rig) {
            MappingSnapshots pair = snapshots_of(rig);
            edit(pair.target);
            rig.program->snapshots = pair;
        };
    };
    const Change none = [](Rig&) {};
    // NaN compares false with both bounds, so a range check that asked just for below the minimum
    // or above the maximum would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The range cases come in pairs around a limit. 1.0000001f rounds to the next binary32 value
    // above 1, which is 1 + 2^-23, so together with 1.0 it pins the macro's upper end to the last
    // bit.
    const Case cases[] = {
        {"a pool's program", pool_rig, none, std::nullopt},
        {"a mono instrument's program", mono_rig, none, std::nullopt},
        {"a staged instrument's program", staged_rig, none, std::nullopt},
        {"a budgeted staged instrument's program", staged_rig | budget_rig, none, std::nullopt},
        {"a second install of the same program",
         pool_rig,
         [](Rig& rig) { ASSERT_TRUE(rig.instrument->install_mapping(*rig.program).has_value()); },
         7},
        {"prepared at 48000 Hz for an instrument at 44100 Hz",
         at_44100,
         [](Rig& rig) { rig.program->sample_rate = 48000.0f; },
         7},
        {"prepared against another graph",
         pool_rig,
         [](Rig& rig) { rig.program->base_graph = mapping_graph(false); },
         7},
        {"a staged program for an instrument without staged storage",
         pool_rig,
         [](Rig& rig) { rig.program->staged = true; },
         7},
        {"one delta short", pool_rig, [](Rig& rig) { rig.program->deltas.pop_back(); }, 7},
        {"no live graph handle", pool_rig, [](Rig& rig) { rig.program->graph_handles[0].reset(); }, 7},
        {"a live delta without the new overlay of a modulated node",
         pool_rig,
         [](Rig& rig) { rig.program->deltas.front().overlays.back().reset(); },
         7},
        {"no live macro routing for the new graph's macro",
         pool_rig,
         [](Rig& rig) { rig.program->macro_groups[0].clear(); },
         7},
        {"no staged graph handle", staged_rig, [](Rig& rig) { rig.program->graph_handles[1].reset(); }, 8},
        {"no twin macro routing for the new graph's macro",
         staged_rig,
         [](Rig& rig) { rig.program->macro_groups[1].clear(); },
         8},
        {"a twin delta without the new overlay of a modulated node",
         staged_rig,
         [](Rig& rig) { rig.program->deltas.back().overlays.back().reset(); },
         8},
        {"a staged step pending",
         staged_rig,
         [](Rig& rig) {
             // Begins a block of four frames and steps one of them, so the staged step is still
             // pending when the preflight looks.
             rig.instrument->begin_block(rig.instrument->transport(), 4);
             ASSERT_TRUE(rig.instrument->step_frame().outcome.has_value());
         },
         8},
        {"set parameter 20000 on a maximum of 20000", pool_rig, parameter(20000.0f), std::nullopt},
        {"set parameter 25000 on a maximum of 20000", pool_rig, parameter(25000.0f), 9},
        {"set parameter NaN", pool_rig, parameter(nan), 9},
        {"a binary64 parameter on binary32 parameters",
         pool_rig,
         [](Rig& rig) { rig.program->updates.push_back(HostUpdate{SetParameter64{500.0, cutoff_key(rig)}}); },
         9},
        {"set macro 1.0", pool_rig, update(SetMacro32{7, 1.0f}), std::nullopt},
        {"set macro 1.0000001", pool_rig, update(SetMacro32{7, 1.0000001f}), 9},
        {"set an unknown macro", pool_rig, update(SetMacro32{8, 0.5f}), 9},
        {"a binary64 macro on binary32 macros", pool_rig, update(SetMacro64{0.5, 7}), 9},
        {"an envelope update", pool_rig, update(SetEnvelope{}), 9},
        {"a target snapshot transposing by 5", pool_rig, target([](PerformanceSnapshot& s) { s.transpose = 5.0f; }),
         std::nullopt},
        {"a monophonic target snapshot for a pool",
         pool_rig,
         target([](PerformanceSnapshot& s) { s.voice_mode = MonoSettings{0, 0.0f, 0.0f, {1, 0, 1, 0}}; }),
         9},
        {"a polyphonic target snapshot for a mono instrument",
         mono_rig,
         target([](PerformanceSnapshot& s) { s.voice_mode = MonoSettings{}; }),
         9},
        {"a target snapshot of another graph reference",
         pool_rig,
         target([](PerformanceSnapshot& s) { s.graph_reference = 432.0; }),
         9},
        {"no budget and a claim",
         pool_rig,
         [](Rig& rig) {
             // The claim holds zero bytes, so its size cannot be the reason for the refusal: on an
             // instrument without a budget, a claim being there at all is enough.
             const dsp_core::SynthesisMemoryBudget budget(roomy);
             rig.program->claim.emplace(*budget.reserve(0, 0));
         },
         8},
        {"a budget and no claims", budget_rig, [](Rig& rig) { rig.program->extra_claim.reset(); }, 8},
        {"a claim on another budget",
         budget_rig,
         [](Rig& rig) {
             // The size is read first because emplace destroys the old claim. The new claim
             // matches it in size, which leaves the budget as the one thing that differs.
             const StorageSize size = rig.program->claim->size();
             rig.program->claim.emplace(*rig.other_budget->reserve(size.bytes, size.allocations));
         },
         8},
        {"a claim one byte short",
         budget_rig,
         [](Rig& rig) { rig.spare.push_back(*rig.program->claim->split_off(1, 0)); },
         8},
        {"a retired claim that holds something",
         budget_rig,
         [](Rig& rig) { rig.program->retired_claim.emplace(*rig.budget->reserve(1, 0)); },
         8},
        {"more retired storage than the instrument holds",
         budget_rig,
         [](Rig& rig) { rig.program->retired_size.bytes = rig.instrument->reservation()->bytes() + 1; },
         0},
        {"two copies of retired storage overflow",
         staged_rig | budget_rig,
         [](Rig& rig) { rig.program->retired_size.bytes = std::numeric_limits<std::uint64_t>::max(); },
         0},
        {"an admitted staged instrument's program without a budget", admitted_rig, none, std::nullopt},
        {"a budget-charged staged instrument's program", admitted_rig | budget_rig, none, std::nullopt},
        {"a budget-charged staged instrument's claim one byte short",
         admitted_rig | budget_rig,
         [](Rig& rig) { rig.spare.push_back(*rig.program->claim->split_off(1, 0)); },
         8},
        {"a budget-charged staged instrument without a retired staged claim",
         admitted_rig | budget_rig,
         [](Rig& rig) { rig.program->retired_staged_claim.reset(); },
         8},
        {"a retired staged claim that holds something",
         admitted_rig | budget_rig,
         [](Rig& rig) { rig.program->retired_staged_claim.emplace(*rig.budget->reserve(1, 0)); },
         8},
        {"a retired staged claim on another budget",
         admitted_rig | budget_rig,
         [](Rig& rig) { rig.program->retired_staged_claim.emplace(*rig.other_budget->reserve(0, 0)); },
         8},
        {"more retired storage than the live share holds, with a staged share",
         admitted_rig | budget_rig,
         [](Rig& rig) { rig.program->retired_size.bytes = rig.instrument->reservation()->bytes() + 1; },
         0},
    };
    // Each case gets a fresh rig, since a successful install consumes its program and changes the
    // instrument.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = make_mapping_rig(c.setup);
        c.change(*rig);
        const Digest before = digest(*rig);
        // Declared outside the counting scope so that the answer outlives it. Default construction
        // means success, but the value is assigned before it is read.
        std::expected<void, MappingInstallError> preflight;
        {
            // Preflight and install run where the audio must not stall, so each has to finish
            // without touching the heap. The scope holds the one call and nothing else that
            // allocates.
            test_support::AllocationScope scope;
            preflight = rig->instrument->preflight_mapping(*rig->program);
            EXPECT_EQ(scope.counts(), test_support::AllocationCounts{}) << "the preflight allocated or freed";
        }
        // This holds for accepted programs as well: asking whether a program fits must not begin
        // to install it.
        EXPECT_EQ(digest(*rig), before) << "the preflight changed something";
        std::expected<void, MappingInstallError> installed;
        {
            test_support::AllocationScope scope;
            // The install runs after the preflight on the same program, and it is not told the
            // preflight's answer through any argument, so it has to reach the same answer itself.
            installed = rig->instrument->install_mapping(*rig->program);
            // A successful install is counted too. It can stay off the heap because what it
            // replaces is handed to the program, to be freed when the program is dropped.
            EXPECT_EQ(scope.counts(), test_support::AllocationCounts{}) << "the install allocated or freed";
        }
        if (c.refusal) {
            ASSERT_FALSE(preflight.has_value());
            // The streamed message is evaluated just when the expectation fails, so the text costs
            // nothing on a pass. The same holds below, where error() would not be valid on a
            // successful answer.
            EXPECT_EQ(preflight.error().code(), *c.refusal) << debug_string(preflight.error());
            ASSERT_FALSE(installed.has_value());
            // Whole errors are compared, beyond their codes, so the details must agree between the
            // two calls as well.
            EXPECT_EQ(installed.error(), preflight.error());
            EXPECT_EQ(digest(*rig), before);
        } else {
            EXPECT_TRUE(preflight.has_value()) << debug_string(preflight.error());
            ASSERT_TRUE(installed.has_value()) << debug_string(installed.error());
            EXPECT_TRUE(rig->program->consumed);
            // Compares addresses: the instrument must hold the graph object the program was
            // prepared with, not an equal one.
            EXPECT_EQ(&*rig->instrument->graph(), &**rig->next);
        }
    }
}

TEST(MappingInstall, SnapshotMerge) {
    // A pool keeps its glide in the stored mono settings; a mono instrument
    // in its voice mode, which comes from the new patch.
    const auto pool_rise = [](float rise) {
        // The snapshot stays polyphonic and carries its rise in the stored mono settings, which is
        // where id 12 is read from for a pool.
        PerformanceSnapshot s;
        s.take_stored_glide(StoredGlideSettings{std::nullopt, MonoSettings{1, rise, 36.0f, {1, 0, 1, 0}},
                                                std::nullopt, std::nullopt});
        return s;
    };
    const auto mono_rise = [](float rise) {
        PerformanceSnapshot s;
        // The same numbers as in the pool's stored settings, but placed in the voice mode, so a
        // pair of cases differs just in where the rise is kept.
        s.voice_mode = MonoSettings{1, rise, 36.0f, {1, 0, 1, 0}};
        return s;
    };
    const auto transposed = [](float semitones) {
        PerformanceSnapshot s;
        s.transpose = semitones;
        return s;
    };
    struct Case {
        const char* name;
        // The fields are in the order base, target, current, while merge_mapping_snapshot takes
        // base, current, target. All three have the same type, so swapping them would compile.
        PerformanceSnapshot base, target, current;
        // The common parameter to read back: 16 is the transpose and 12 the glide rise.
        std::uint8_t id;
        double expected;
    };
    // Two rules show here. The transpose and a mono rise take the target when the patch changed it
    // and otherwise keep the current value: 0, 5, 2 gives 5, and 0, 0, 2 gives 2. A pool's rise
    // asks the performer first: 24, 30, 50 gives 50, and an unchanged 24 gives way to 30.
    const Case cases[] = {
        {"transpose kept by the new patch: the current value stays", transposed(0), transposed(0), transposed(2), 16,
         2.0},
        {"transpose changed by the new patch", transposed(0), transposed(5), transposed(2), 16, 5.0},
        {"pool glide rise untouched by both", pool_rise(24), pool_rise(24), pool_rise(50), 12, 50.0},
        {"pool glide rise changed by the patch only", pool_rise(24), pool_rise(30), pool_rise(24), 12, 30.0},
        {"pool glide rise changed by both: the performer wins", pool_rise(24), pool_rise(30), pool_rise(50), 12,
         50.0},
        {"mono glide rise untouched by the patch", mono_rise(24), mono_rise(24), mono_rise(50), 12, 50.0},
        {"mono glide rise changed by both: the new patch's voice mode", mono_rise(24), mono_rise(30), mono_rise(50),
         12, 30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PerformanceSnapshot merged = merge_mapping_snapshot(c.base, c.current, c.target);
        EXPECT_TRUE(merged.is_valid());
        // Exact comparison is fine because the values are small whole numbers, which binary32 and
        // binary64 both hold exactly.
        EXPECT_EQ(merged.get(c.id), c.expected);
    }

    // A new play mode carries none of the mono settings over, while the
    // master transpose still follows the performer.
    PerformanceSnapshot base = mono_rise(24);
    PerformanceSnapshot current = mono_rise(24);
    // The performer also switched the mono flags, from 1, 0, 1, 0 to the reverse. Neither this
    // change nor the rise may reach the merged snapshot once the target is polyphonic.
    current.voice_mode.flags = {0, 1, 0, 1};
    current.transpose = 3.0f;
    PerformanceSnapshot target;  // polyphonic
    const PerformanceSnapshot merged = merge_mapping_snapshot(base, current, target);
    // Ids 7 to 15 are compared with the target one by one, so a setting left over from the mono
    // mode is reported with its id.
    for (std::uint8_t id = 7; id <= 15; ++id) {
        SCOPED_TRACE(int(id));
        EXPECT_EQ(merged.get(id), target.get(id));
    }
    // Base and target both have the default transpose, so the patch did not change it and the
    // performer's 3 stays.
    EXPECT_EQ(merged.get(16), 3.0);
}

// Linear glide at law 1 in all three snapshots: the old patch rises at 24,
// the new one at 30 and the performer has set 50. A pool keeps the rise in
// its stored settings, where the performer's change wins; a mono
// instrument's rise is its voice mode, which the new patch sets.
TEST(MappingInstall, GlideRiseFollowsTheBankKind) {
    struct Case {
        const char* name;
        unsigned setup;
        double expected;
    };
    for (const Case& c : {Case{"pool", pool_rig, 50.0}, Case{"mono", mono_rig, 30.0}}) {
        SCOPED_TRACE(c.name);
        auto rig = make_mapping_rig(c.setup);
        ModularInstrument& instrument = *rig->instrument;
        // Parameter 11 is the glide law. It is set before the snapshots are taken so that base,
        // target and current agree on it and differ in the rise alone.
        ASSERT_TRUE(instrument.apply_host_update(HostUpdate{SetCommonParameter{1.0, 11}}));
        // Taken before the performer's change to 50. Taken after it, the base would read 50 as
        // well and the merge could not see that the performer had moved anything.
        MappingSnapshots pair = snapshots_of(*rig);
        // A mono rig gets 24 from its voice mode. The check makes sure a pool starts from the same
        // figure, as the expected results rest on it.
        ASSERT_EQ(pair.base.get(12), 24.0);
        ASSERT_TRUE(pair.target.set(12, 30.0));
        ASSERT_TRUE(instrument.apply_host_update(HostUpdate{SetCommonParameter{50.0, 12}}));
        // The pair reaches the program after it was prepared, and the install merges it with the
        // instrument's snapshot of that moment, where the rise is 50.
        rig->program->snapshots = pair;
        ASSERT_TRUE(instrument.install_mapping(*rig->program).has_value());
        EXPECT_EQ(instrument.performance_snapshot()->get(12), c.expected);
        if (instrument.mono()) {
            // The snapshot alone is not enough: the voice's own glide must have taken the new
            // rise, or the next glide would still run at the old one.
            ASSERT_TRUE(instrument.voice(0).glide().has_value());
            EXPECT_EQ(instrument.voice(0).glide()->settings.rise, 30.0f);
        }
    }
}

// Both channels, in blocks of 128 frames, staged when the instrument has
// staged storage.
std::vector<float> play(ModularInstrument& instrument, std::size_t frames) {
    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
    for (std::size_t at = 0; at < frames; at += 128) {
        // The last block is shorter when the length is not a multiple of 128: 300 frames would
        // play as 128, 128 and 44.
        const std::size_t n = std::min<std::size_t>(128, frames - at);
        const auto l = std::span(left).subspan(at, n);
        const auto r = std::span(right).subspan(at, n);
        // An instrument with staged storage takes the staged path, so the twin is exercised too. A
        // comparison has to use the same choice on both sides.
        if (instrument.staged_storage() != nullptr) {
            EXPECT_TRUE(instrument.render_staged(l, r).outcome.has_value());
        } else {
            instrument.render(l, r);
        }
    }
    // The right channel is appended to the left, so one vector comparison covers both; 512 frames
    // give 1024 samples.
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// The reference for the comparisons. Voice count, sample rate, note and velocity have to match
// what the installed instruments use, because the results are compared sample for sample without a
// tolerance.
std::vector<float> fresh_play(const SharedModularGraph& graph, bool staged, std::size_t frames) {
    auto instrument = std::move(*ModularInstrument::build(graph, 3, 48000.0f, nullptr));
    if (staged) {
        instrument->prepare_staged_storage();
    }
    instrument->note_on(67, 0.0f, 0.7f);
    return play(*instrument, frames);
}

// Installed voices play exactly as voices built on the new graph, and
// installing the old graph back takes the gained overlay away again.
TEST(MappingInstall, InstalledVoicesPlayTheNewGraph) {
    for (const unsigned setup : {pool_rig, staged_rig, admitted_rig}) {
        const bool staged = setup != pool_rig;
        SCOPED_TRACE(setup == pool_rig ? "plain" : setup == staged_rig ? "staged" : "staged, charged on admission");
        // Runs under a budget in each setup, so the storage shares can be followed through the
        // install along with the sound.
        auto rig = make_mapping_rig(budget_rig | setup);
        MappingProgram& program = *rig->program;
        const StorageSize held = rig->instrument->reservation()->size();
        // A reference, so that reading it after the install shows the new share, while staged_held
        // keeps the figure from before.
        const auto& staged_share = rig->instrument->staged_reservation();
        ASSERT_EQ(staged_share.has_value(), setup == admitted_rig);
        const StorageSize staged_held = staged_share ? staged_share->size() : StorageSize{};
        // Read after the program was prepared, so it already includes the program's claims. The
        // install just moves shares between program and instrument, and the total must not change.
        const StorageSize reserved = rig->budget->reserved();
        // The number of voice banks the program serves: one for the live voices, and one more when
        // there is a twin.
        const std::uint64_t copies = program.copies();
        // These are node indices: the saw, whose modulation grew, and the filter, which gained
        // one. The Lfo and the output are the same in both patches and get no new overlay.
        ASSERT_EQ(program.changed_nodes, (std::vector<std::uint64_t>{0, 1}));
        const std::size_t level = mapping_column((*rig->next)->nodes[0].kind, "Level");
        // Read before the install, while the old overlay is still applied, so it is the base plus
        // the Lfo's offset.
        const float modulated = rig->instrument->voice(0).node(0).controls.values[level];
        ASSERT_TRUE(rig->instrument->install_mapping(program).has_value());
        // The saw's level is back at the base its old overlay saved.
        ASSERT_TRUE(program.deltas[0].overlays[0].has_value());
        const float base_level = program.deltas[0].overlays[0]->saved_bases.at(0);
        // Makes the next check mean something: had the Lfo left the level at its base, a missing
        // restore would go unnoticed.
        EXPECT_NE(modulated, base_level);
        EXPECT_EQ(rig->instrument->voice(0).node(0).controls.values[level], base_level);

        // The program holds what was retired: the old graph, the old
        // overlays (none for the filter), the old budget share.
        EXPECT_EQ(&**program.graph_handles[0], &**rig->base);
        // With staged storage the deltas include the twin's voices, so this also shows that both
        // copies gave up their old graph and overlays.
        for (const VoiceDelta& delta : program.deltas) {
            EXPECT_EQ(&*delta.graph, &**rig->base);
            EXPECT_TRUE(delta.overlays[0].has_value());
            EXPECT_FALSE(delta.overlays[1].has_value());
        }
        EXPECT_EQ(rig->budget->reserved(), reserved);
        // The claim was reserved for the new storage and has been handed over to the instrument,
        // so the program keeps an empty one.
        EXPECT_EQ(program.claim->size(), StorageSize{});
        EXPECT_GT(program.new_size.bytes, program.retired_size.bytes);
        const auto after = [](StorageSize was, StorageSize retired, StorageSize added, std::uint64_t n) {
            // Retired storage is taken off before the new is added, n times each. With 1000 bytes
            // held, 100 retired, 160 added and n = 2 the result is 1120.
            return StorageSize{was.bytes - n * retired.bytes + n * added.bytes,
                               was.allocations - n * retired.allocations + n * added.allocations};
        };
        if (staged_share) {
            // Each copy's share paid for its own copy.
            EXPECT_EQ(program.retired_claim->size(), program.retired_size);
            EXPECT_EQ(program.retired_staged_claim->size(), program.retired_size);
            EXPECT_EQ(rig->instrument->reservation()->size(),
                      after(held, program.retired_size, program.new_size, 1));
            EXPECT_EQ(staged_share->size(), after(staged_held, program.retired_size, program.new_size, 1));
        } else {
            // Without a staged reservation the live share paid for both copies, so what it gives
            // up is counted once per copy and the staged claim stays empty.
            EXPECT_EQ(program.retired_claim->bytes(), copies * program.retired_size.bytes);
            EXPECT_EQ(program.retired_staged_claim->size(), StorageSize{});
            EXPECT_EQ(rig->instrument->reservation()->size(),
                      after(held, program.retired_size, program.new_size, copies));
        }

        // Macro 7 now routes to the filter's resonance: 0.2 + 0.5 x 0.5.
        const std::size_t resonance = mapping_column((*rig->next)->nodes[1].kind, "Resonance");
        EXPECT_EQ(std::get<float>(rig->instrument->effective_rows()[1].get(resonance)), 0.45f);
        // The saw is no longer a target of macro 7, so its level is back at the patch's own 0.5
        // without the macro's part.
        EXPECT_EQ(std::get<float>(rig->instrument->effective_rows()[0].get(level)), 0.5f);
        for (std::size_t v = 0; v < rig->instrument->voice_count(); ++v) {
            const ModularVoice& voice = rig->instrument->voice(v);
            EXPECT_EQ(&*voice.storage().graph, &**rig->next);
            // A voice with a new overlay starts as not yet rendered, including the two that were
            // sounding before the install.
            EXPECT_FALSE(voice.rendered());
            // The effective row is not enough: each voice's own target has to follow it, since
            // that is what its controls move towards.
            EXPECT_EQ(voice.node(1).controls.rows32[resonance].target, 0.45f);
            ASSERT_TRUE(voice.node(1).controls.overlay.has_value());
            EXPECT_TRUE(voice.node(1).controls.overlay->matches_plan((*rig->next)->nodes[1].modulation));
        }

        // A note after the install sounds as on a fresh instrument of the new
        // graph (whose macro value is the same 0.5).
        rig->instrument->reset();
        rig->instrument->note_on(67, 0.0f, 0.7f);
        EXPECT_EQ(play(*rig->instrument, 512), fresh_play(*rig->next, staged, 512));

        // And back: the filter loses its overlay, the old graph plays again.
        MappingRequest request;
        request.budget = &*rig->budget;
        // Prepared after the first install, so its base is now the new graph and the old graph is
        // the one being brought in.
        auto back = prepare_mapping_program(*rig->instrument, *rig->base, std::move(request));
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(rig->instrument->install_mapping(*back).has_value());
        EXPECT_FALSE(rig->instrument->voice(0).node(1).controls.overlay.has_value());
        // The overlay the filter lost is now held by the program, which keeps it until the program
        // is dropped.
        EXPECT_TRUE(back->deltas[0].overlays[1].has_value());
        rig->instrument->reset();
        rig->instrument->note_on(67, 0.0f, 0.7f);
        EXPECT_EQ(play(*rig->instrument, 512), fresh_play(*rig->base, staged, 512));
    }
}

// The macro routing is part of each copy's storage, like the overlays: a
// program whose graph routes more or fewer macro rows claims its copies'
// new routing, so that after the install the instrument's share (and the
// share admission took for a staged twin) are again the new plan's figures;
// a budget without room for the new rows refuses the program when it is
// prepared, the budget and the instrument unchanged.
TEST(MappingInstall, MacroRoutingIsChargedWithTheProgram) {
    struct Case {
        const char* name;
        unsigned setup;
        std::size_t targets;  // macro 7's rows in the new graph
        bool second_macro;    // and a macro 9 with two rows of its own
        bool room;            // exactly the room the program needs; else one byte less
    };
    const Case cases[] = {
        {"the same routing", pool_rig, 1, false, true},
        {"a pool gains a macro and macro rows", pool_rig, 4, true, true},
        {"a pool without room for them", pool_rig, 4, true, false},
        {"a mono instrument loses its macro row", mono_rig, 0, false, true},
        {"a twin charged on admission gains a macro and macro rows", admitted_rig, 3, true, true},
        {"a twin charged on admission without room for them", admitted_rig, 3, true, false},
    };
    // Takes out the third argument and puts in the second: 100 with 50 put in and 40 taken out is
    // 110. The subtraction may pass below zero on the way; the sizes are unsigned, so the wrap
    // cancels when the addition follows.
    const auto grown = [](StorageSize from, StorageSize to, StorageSize by) {
        return StorageSize{from.bytes - by.bytes + to.bytes, from.allocations - by.allocations + to.allocations};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = make_mapping_rig(budget_rig | c.setup);
        // Drops the program the rig came with, which releases its claims. The budget figures below
        // then start from the instrument's own shares.
        rig->program.reset();
        const MonoSettings mode = (c.setup & mono_rig) != 0 ? mono_mode : MonoSettings{};
        rig->next = mapping_graph(true, mode, [&](ValidatedModularGraph& graph) {
            const std::pair<std::size_t, std::string_view> columns[] = {
                {1, "Resonance"}, {0, "Level"}, {1, "Cutoff"}, {2, "Rate"}};
            auto& targets = graph.macros[0].targets;
            // Clears the default target so that the number of rows is exactly the case's figure.
            // With one target the routing keeps its row count, since the old patch also has one
            // row.
            targets.clear();
            for (std::size_t k = 0; k < c.targets; ++k) {
                const auto& [node, label] = columns[k];
                // Amounts of 0.1, 0.2, 0.3 and 0.4, so the rows differ in value as well as in
                // target.
                const double value = 0.1 * static_cast<double>(k + 1);
                targets.push_back({value, node, mapping_column(graph.nodes[node].kind, label)});
            }
            if (c.second_macro) {
                graph.macros.push_back(MacroEntry{9, 1, 0.5f, {}});
                graph.macros.back().targets = {{0.25, 0, mapping_column(graph.nodes[0].kind, "Level")},
                                               {0.5, 1, mapping_column(graph.nodes[1].kind, "Resonance")}};
            }
        });
        ModularInstrument& instrument = *rig->instrument;
        const bool charged_twin = instrument.staged_reservation().has_value();
        ASSERT_EQ(charged_twin, (c.setup & admitted_rig) != 0);
        const StorageSize own = instrument.reservation()->size();
        const StorageSize twin = charged_twin ? instrument.staged_reservation()->size() : StorageSize{};
        // The starting point of the whole account: the share held is the one the plan names,
        // before anything is installed.
        ASSERT_EQ(own, instrument.plan().mutable_share);
        // Planned directly from the new graph with the same voice count and rate, which gives
        // figures that do not depend on the program under test.
        const auto new_plan =
            plan_modular_storage(**rig->next, static_cast<std::uint32_t>(instrument.voice_count()), false, 48000.0f);
        ASSERT_TRUE(new_plan.has_value());

        // A copy's new storage is what it retires plus what its share of the
        // plan grows by.
        MappingRequest probe_request;
        probe_request.budget = &*rig->budget;
        // A trial program, prepared while the budget is still roomy, to learn the number of copies
        // and the sizes.
        std::optional<MappingProgram> probe;
        {
            auto prepared = prepare_mapping_program(instrument, *rig->next, std::move(probe_request));
            ASSERT_TRUE(prepared.has_value());
            probe.emplace(std::move(*prepared));
        }
        const std::uint64_t copies = probe->copies();
        // If a copy retires 300 bytes and the plan's share goes from 1000 to 1080, its new storage
        // is 380 bytes.
        const StorageSize per_copy = grown(probe->retired_size, new_plan->mutable_share, own);
        EXPECT_EQ(probe->new_size, per_copy);
        // The trial's claims must be released before the budget is filled, or they would be
        // counted as taken and the exact room would be wrong.
        probe.reset();

        // The rest of the budget's limits are taken.
        const StorageSize reserved = rig->budget->reserved();
        // Leaves free exactly what the copies need. With a limit of 1000, 300 reserved and two
        // copies of 100, it takes 500; without room it takes 501 and leaves 199. The allocations
        // left are exact in both cases, so a refusal comes from the one missing byte.
        rig->spare.push_back(*rig->budget->reserve(
            roomy.maximum_bytes - reserved.bytes - copies * per_copy.bytes + (c.room ? 0 : 1),
            roomy.maximum_allocations - reserved.allocations - copies * per_copy.allocations));
        const StorageSize full = rig->budget->reserved();
        MappingRequest request;
        request.budget = &*rig->budget;
        auto program = prepare_mapping_program(instrument, *rig->next, std::move(request));
        if (!c.room) {
            EXPECT_FALSE(program.has_value());
            if (!program) {
                EXPECT_EQ(program.error().code(), 1u) << debug_string(program.error());
            }
            // Whatever the failed preparation had reserved before it ran out of room must have
            // been given back.
            EXPECT_EQ(rig->budget->reserved(), full);
            EXPECT_EQ(instrument.reservation()->size(), own);
            EXPECT_EQ(&*instrument.graph(), &**rig->base);
            continue;
        }
        ASSERT_TRUE(program.has_value()) << debug_string(program.error());
        rig->program.emplace(std::move(*program));
        ASSERT_TRUE(instrument.install_mapping(*rig->program).has_value());
        // The total is the full figure plus the claims made at preparation. The old storage is
        // still counted, because the program holds it until it is dropped.
        EXPECT_EQ(rig->budget->reserved(), (StorageSize{full.bytes + copies * per_copy.bytes,
                                                        full.allocations + copies * per_copy.allocations}));
        // The instrument's plan was exchanged along with its storage, so share and plan agree
        // again, and both match the plan made independently above.
        EXPECT_EQ(instrument.reservation()->size(), instrument.plan().mutable_share);
        EXPECT_EQ(instrument.reservation()->size(), new_plan->mutable_share);
        EXPECT_EQ(instrument.macro_groups().size(), (**rig->next).macros.size());
        if (const StagedStorage* staged = instrument.staged_storage()) {
            EXPECT_EQ(staged->twin->macro_groups().size(), (**rig->next).macros.size());
        }
        if (charged_twin) {
            EXPECT_EQ(instrument.staged_reservation()->size(), instrument.plan().voices.staged);
            // The twin's share grows by the same difference as the live one, since both copies
            // take the same new storage.
            EXPECT_EQ(instrument.staged_reservation()->size(), grown(twin, new_plan->mutable_share, own));
        }
        // Dropping the program releases the old routing's share with the
        // rest of what was retired.
        rig->program.reset();
        // What remains is the old total with each copy's old share replaced by its new one.
        EXPECT_EQ(rig->budget->reserved(), grown(full, (StorageSize{copies * new_plan->mutable_share.bytes,
                                                                    copies * new_plan->mutable_share.allocations}),
                                                 (StorageSize{copies * own.bytes, copies * own.allocations})));
    }
}

// The storage plan moves with the graph: staged storage admitted after an
// install builds its twin with the new overlays.
TEST(MappingInstall, StagedStorageAdmittedAfterAnInstall) {
    auto rig = make_mapping_rig(pool_rig);
    ASSERT_TRUE(rig->instrument->install_mapping(*rig->program).has_value());
    // Silences the rig's two notes first, so the twin is built and the new note played from the
    // same state as on the fresh instrument.
    rig->instrument->reset();
    ASSERT_TRUE(rig->instrument->ensure_staged_storage());
    rig->instrument->note_on(67, 0.0f, 0.7f);
    EXPECT_EQ(play(*rig->instrument, 256), fresh_play(*rig->next, true, 256));
}

// The binary64 modulation passes read a widened copy of the signals that a
// voice holds only when some node needed one at its build: a program that
// brings the first such overlay is refused, not rendered out of bounds.
TEST(MappingInstall, VoicesWithoutWideSignalsRefuseWideOverlays) {
    const auto wide_graph = [](bool modulated) {
        // The law is given to each node, so the graph is binary64 throughout and the two versions
        // differ in the one modulation.
        NodeLaws wide;
        wide.parameter = ParameterLaw::Binary64;
        ModularGraphBuilder builder;
        auto& saw = builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
                        .laws(wide)
                        .value("Level", 0.5)
                        .fallback(0, InputFallback::Frequency);
        if (modulated) {
            saw.modulate("Level", NodeId{3}, 0, 0.25);
        }
        builder.add_node(NodeId{3}, kind::Lfo{}).laws(wide).value("Rate", 6.0);
        builder.add_node(NodeId{4}, kind::Output{}).laws(wide).connect(0, NodeId{1}).connect(1, NodeId{1});
        builder.return_node(NodeId{4}).precision(ValuePrecision::Binary64, true);
        auto graph = builder.build();
        EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
        return std::move(*graph);
    };
    const SharedModularGraph plain = wide_graph(false);
    auto instrument = std::move(*ModularInstrument::build(plain, 2, 48000.0f, nullptr));
    // The condition the test depends on: no node of the plain graph needed the widened copy, so
    // the voices hold none.
    ASSERT_EQ(instrument->voice(0).wide_signal_count(), 0u);
    // Preparation accepts the graph; the refusal has to come from the install, which compares the
    // program with the voices that are there.
    auto program = prepare_mapping_program(*instrument, wide_graph(true), {});
    ASSERT_TRUE(program.has_value());
    const auto answer = instrument->install_mapping(*program);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), 7u);
    // The instrument goes on with the graph it had, compared by address.
    EXPECT_EQ(&*instrument->graph(), &*plain);
}

TEST(MappingInstall, ThroughTheInstrumentSlots) {
    // Only the modular instrument installs mappings.
    auto string = make_instrument(InstrumentSpec{GuitarStringSpec{}}, nullptr, false, 48000.0f);
    ASSERT_TRUE(string.has_value());
    // The mapping is empty, so the answer comes from the kind of instrument and not from anything
    // in a program.
    const auto unsupported = (*string)->preflight_mapping(ControlMapping{});
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_EQ(unsupported.error().code(), 5u);
    EXPECT_EQ((*string)->install_mapping(ControlMapping{}).error().code(), 5u);

    const SharedModularGraph base = mapping_graph(false);
    // The spec takes a shared pointer to its own strong handle, so base stays usable here and both
    // refer to one graph.
    InstrumentSpec modular_spec{ModularSpec{3, std::make_shared<const SharedModularGraph>(base.clone_strong())}};
    auto made = make_instrument(modular_spec, nullptr, false, 48000.0f);
    ASSERT_TRUE(made.has_value());
    // The factory wraps the modular instrument in one that holds notes. The program has to be
    // prepared against the inner instrument; a wrong type would make the reference cast throw and
    // fail the test.
    auto& modular = dynamic_cast<ModularInstrument&>(dynamic_cast<NoteHoldInstrument&>(**made).inner());
    // The call now reaches the modular instrument, which refuses a mapping without a program with
    // 7 instead of the 5 of an instrument that takes no mappings.
    EXPECT_EQ((*made)->preflight_mapping(ControlMapping{}).error().code(), 7u);
    auto program = prepare_mapping_program(modular, mapping_graph(true), {});
    ASSERT_TRUE(program.has_value());
    // The mapping itself is const, but the program behind its pointer is not, so the install can
    // mark it consumed and leave the retired storage in it.
    const ControlMapping mapping{0, std::make_shared<MappingProgram>(std::move(*program))};
    EXPECT_TRUE((*made)->preflight_mapping(mapping).has_value());
    EXPECT_TRUE((*made)->install_mapping(mapping).has_value());
    EXPECT_TRUE(mapping.program->consumed);
    // A consumed program is refused through the slot as it is by a direct call, so sending the
    // same mapping twice cannot swap the old graph back in.
    EXPECT_EQ((*made)->install_mapping(mapping).error().code(), 7u);
}

}  // namespace
}  // namespace synth_core::modular

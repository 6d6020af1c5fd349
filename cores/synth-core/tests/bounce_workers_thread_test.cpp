// A bounce whose voices and master chain share the workers, once more under
// ThreadSanitizer: the chain is cut into several stages, which the helpers
// run on earlier blocks between their voice calls while the owner renders
// the next block's voices. Every block handed out is the one-thread
// render's, and a sink that stops the render mid-way leaves no stage
// running on a block the render no longer holds; a chain the graph cannot
// cut runs as one stage beside the voices. The owner hands finished blocks
// out while it waits inside a voice call, and the sink is still called
// only on the thread that asked for the render, never after it stopped it.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "synth_core/bounce.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/fm.hpp"

namespace {

using namespace synth_core;

// The graph input and then `kinds`, each reading the one before.
std::vector<fx_core::EffectBus> chain_of(const std::vector<fx_core::EffectNodeKind>& kinds) {
    using fx_core::EffectKindTag;
    using fx_core::EffectNodeKind;
    fx_core::EffectGraphDocument document;
    document.nodes.push_back(fx_core::EffectNode{0, EffectNodeKind::plain(EffectKindTag::GraphInput), {}, {}});
    document.schema_version = 1;
    for (const EffectNodeKind& kind : kinds) {
        fx_core::EffectNode node;
        node.identity = static_cast<std::uint32_t>(document.nodes.size());
        node.kind = kind;
        document.nodes.push_back(std::move(node).with_connection(node.identity - 1, 1.0));
        document.schema_version = std::max(document.schema_version, kind.base_schema_version());
    }
    document.output = document.nodes.back().identity;
    return {{document, false, 0}};
}

// Notes `spacing` frames apart over the same 36000 frames, so that with a
// short spacing a block's voices are cut into several calls at the notes'
// starts and many sound at once.
EngineSpec piece(std::uint64_t spacing = 900) {
    std::vector<BounceNote> notes;
    for (std::uint64_t i = 0; i < 36000 / spacing; ++i) {
        notes.push_back({i * spacing + (i % 3) * 51, 2500 + 300 * (i % 4), 0.0f,
                         0.5f + 0.01f * static_cast<float>(i % 9), static_cast<std::uint8_t>(45 + (i * 7) % 36)});
    }
    EngineSpec engine_spec;
    engine_spec.tracks.push_back({FmSpec{electric_piano_controls(), 16}, prepare_bounce_notes(notes), 1.0f});
    engine_spec.voice_limit = 24;
    return engine_spec;
}

struct Handed {
    std::uint64_t first_frame;
    std::uint64_t kept_frames;
    std::vector<std::uint32_t> bits;
    bool operator==(const Handed&) const = default;
};

TEST(BounceWorkers, StagedMasterChainOverWorkersHandsOutTheOneThreadBlocks) {
    using fx_core::EffectKindTag;
    using fx_core::EffectNodeKind;
    const std::vector<fx_core::EffectBus> staged =
        chain_of({EffectNodeKind::filter_band(4), EffectNodeKind::plain(EffectKindTag::Chorus), EffectNodeKind::drive(1),
                  EffectNodeKind::plain(EffectKindTag::PlateReverb)});
    const std::vector<fx_core::EffectBus> input_alone = chain_of({});
    struct Row {
        const char* name;
        const std::vector<fx_core::EffectBus>* chain;
        std::size_t least_cuts;
        std::size_t stop_after;  // blocks; 0: never
        std::uint64_t spacing = 900;  // of the notes
    };
    const Row rows[] = {
        {"to the end", &staged, 3, 0},
        {"stopped by the sink", &staged, 3, 9},
        {"stopped on the first block", &staged, 3, 1},
        {"a chain with no cut", &input_alone, 0, 0},
        // Several voice calls a block, in any of which the owner may hand
        // out the block the sink stops on: none is handed out after it.
        {"stopped amid dense notes", &staged, 3, 12, 61},
        {"stopped amid dense notes later", &staged, 3, 40, 61},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<fx_core::EffectBus>& chain = *row.chain;
        {
            auto engine = build_engine(piece(row.spacing), nullptr, 44100.0f);
            ASSERT_TRUE(engine.has_value());
            ASSERT_TRUE(install_effects(*engine, chain).has_value());
            const std::size_t cuts = engine->effects->master->stage_cuts().size();
            EXPECT_GE(cuts, row.least_cuts);
            EXPECT_EQ(cuts == 0, row.least_cuts == 0);
        }
        std::vector<Handed> reference;
        BounceStreamEnd reference_end;
        for (const unsigned workers : {1U, 2U, 4U, 8U}) {
            SCOPED_TRACE(workers);
            BounceRequest request{256, 0.3f, 30.0f};
            request.workers = workers;
            std::vector<Handed> handed;
            const std::thread::id caller = std::this_thread::get_id();
            std::size_t elsewhere = 0;
            std::size_t after_stop = 0;
            const auto sink = [&](const BounceBlock& block) {
                elsewhere += std::this_thread::get_id() == caller ? 0 : 1;
                after_stop += row.stop_after != 0 && handed.size() >= row.stop_after ? 1 : 0;
                Handed h{block.first_frame, block.kept_frames, {}};
                for (const float x : block.interleaved) {
                    h.bits.push_back(std::bit_cast<std::uint32_t>(x));
                }
                handed.push_back(std::move(h));
                const bool go_on = row.stop_after == 0 || handed.size() < row.stop_after;
                if (!go_on) {
                    // Time for the stages to finish the blocks after it,
                    // which a hand-out after the stop would then find.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return go_on;
            };
            auto streamed = bounce_render_stream(piece(row.spacing), &chain, request, 44100.0f, sink);
            ASSERT_TRUE(streamed.has_value());
            EXPECT_EQ(elsewhere, 0U);
            EXPECT_EQ(after_stop, 0U);
            if (workers == 1) {
                reference = std::move(handed);
                reference_end = *streamed;
                EXPECT_EQ(reference_end.stopped, row.stop_after != 0);
                EXPECT_EQ(reference.size(), row.stop_after != 0 ? row.stop_after : reference.size());
                continue;
            }
            EXPECT_EQ(streamed->rendered_frames, reference_end.rendered_frames);
            EXPECT_EQ(streamed->kept_frames, reference_end.kept_frames);
            EXPECT_EQ(streamed->stopped, reference_end.stopped);
            ASSERT_EQ(handed.size(), reference.size());
            for (std::size_t b = 0; b < handed.size(); ++b) {
                ASSERT_TRUE(handed[b] == reference[b]) << "block " << b;
            }
        }
    }
}

}  // namespace

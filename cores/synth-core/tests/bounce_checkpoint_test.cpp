// Checkpointed score renders: a render that takes checkpoints hands out the
// blocks of one that takes none, for any worker count; a render resumed from
// any of them hands out, bit for bit, the rest of the whole render, also of
// a note list edited after the checkpoint; a checkpoint that does not fit
// the render is refused; and the first frame two note lists can render
// differently. The three sounds are the score render's: the piano model,
// the FM electric piano and the subtractive synth, each with its master
// chain (filters, chorus for two of them, plate reverb, imager, drive), one
// track, 48 voices at most. The piece holds more keys than any pool has
// voices and ends with the reverb ringing across the later checkpoints.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "synth_core/bounce.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/fm.hpp"

namespace {

using namespace synth_core;

enum class Sound { Piano, Electric, Synth };

InstrumentSpec sound_instrument(Sound sound) {
    switch (sound) {
        case Sound::Electric:
            return {FmSpec{electric_piano_controls(), 44}};
        case Sound::Synth: {
            SubtractiveSpec synth;
            SubtractiveControls& c = synth.controls;
            c.filter_attack_ms = 18;
            c.filter_decay_ms = 440;
            c.filter_sustain = 0.34f;
            c.filter_release_ms = 380;
            c.amp_attack_ms = 18;
            c.amp_decay_ms = 280;
            c.amp_sustain = 0.7f;
            c.amp_release_ms = 380;
            c.lfo_rate_hz = 4.6f;
            c.vibrato_cents = 5.0f;
            c.cutoff_hz = 960;
            c.resonance = 0.16f;
            c.filter_env_octaves = 1.5f;
            c.key_tracking = 0.55f;
            c.velocity_to_cutoff = 0.5f;
            c.output_gain = 0.8f;
            c.oscillator1 = {-5.5f, 0.48f, 0.5f, 0, Waveform::Saw};
            c.oscillator2 = {5.5f, 0.48f, 0.5f, 0, Waveform::Saw};
            synth.voices = 40;
            return {synth};
        }
        case Sound::Piano:
        default: {
            PianoSpec piano;
            piano.controls = {0.56f, 0.44f, 0.78f, 0.76f, 560.0f, 0.0f, 1.0f};
            piano.voices = 48;
            return {piano};
        }
    }
}

// The sound's master chain: high pass, low shelf, a bell for the piano,
// high shelf, chorus for the other two, plate reverb, imager, drive.
std::vector<fx_core::EffectBus> sound_chain(Sound sound) {
    using fx_core::EffectKindTag;
    using fx_core::EffectNodeKind;
    const bool piano = sound == Sound::Piano;
    std::vector<fx_core::EffectNode> nodes;
    const auto append = [&nodes](EffectNodeKind kind, std::initializer_list<std::pair<std::uint8_t, double>> values) {
        fx_core::EffectNode node;
        node.identity = static_cast<std::uint32_t>(nodes.size());
        node.kind = kind;
        for (const auto& [key, value] : values) {
            node.parameters[key] = value;
        }
        nodes.push_back(std::move(node).with_connection(static_cast<std::uint32_t>(nodes.size() - 1), 1.0));
    };
    nodes.push_back(fx_core::EffectNode{0, EffectNodeKind::plain(EffectKindTag::GraphInput), {}, {}});
    append(EffectNodeKind::filter_band(4), {{2, 30}, {4, 0.707}});
    append(EffectNodeKind::filter_band(1), {{2, 190}, {3, 2.2}, {4, 0.72}});
    if (piano) {
        append(EffectNodeKind::filter_band(0), {{2, 2750}, {3, -2}, {4, 1.15}});
    }
    append(EffectNodeKind::filter_band(2), {{2, 5800}, {3, -2.0}, {4, 0.7}});
    if (!piano) {
        append(EffectNodeKind::plain(EffectKindTag::Chorus),
               {{28, 3}, {25, 0.36}, {26, 0.33}, {27, 0.78}, {7, 0.25}, {29, 11}, {30, 3.3}});
    }
    append(EffectNodeKind::plain(EffectKindTag::PlateReverb), {{11, 0.62}, {12, 0.5}, {13, 24}, {7, 0.25}});
    append(EffectNodeKind::plain(EffectKindTag::StereoBusImager), {{14, 1.2}});
    append(EffectNodeKind::drive(1), {{24, 0}, {0, 0.96}});
    fx_core::EffectGraphDocument document;
    document.schema_version = 1;
    for (const fx_core::EffectNode& node : nodes) {
        document.schema_version = std::max(document.schema_version, node.kind.base_schema_version());
    }
    document.output = nodes.back().identity;
    document.nodes = std::move(nodes);
    return fx_core::effect_buses_from_document(std::move(document));
}

constexpr float rate = 16000.0f;

// 56 notes about 13 ms apart, each held some 0.75 s: every key is down at
// once by the last start, more than any pool holds and than the voice
// limit; the list ends near 1.5 s.
std::vector<BounceNote> piece_notes() {
    std::vector<BounceNote> notes;
    for (std::uint64_t i = 0; i < 56; ++i) {
        notes.push_back({i * 200 + (i % 3) * 29, 12500 - 150 * (i % 5), 0.0f,
                         0.45f + 0.01f * static_cast<float>(i % 11), static_cast<std::uint8_t>(34 + (i * 23) % 60)});
    }
    return notes;
}

EngineSpec score_engine(Sound sound, std::vector<BounceNote> notes) {
    EngineSpec engine;
    engine.transport = SetLoop{};
    engine.tracks.push_back({sound_instrument(sound), prepare_bounce_notes(std::move(notes)), 1.0f});
    engine.voice_limit = 48;
    engine.master_gain = 0.88f;
    return engine;
}

BounceRequest score_request(unsigned workers, std::uint64_t block = 512) {
    BounceRequest request{block, 0.3f, 30.0f};
    request.workers = workers;
    return request;
}

struct HandedBlock {
    std::uint64_t first_frame;
    std::uint64_t kept_frames;
    std::vector<std::uint32_t> bits;
    bool operator==(const HandedBlock&) const = default;
};

struct Render {
    std::vector<HandedBlock> blocks;
    BounceStreamEnd end;
    std::vector<BounceCheckpoint> checkpoints;
};

std::function<bool(const BounceBlock&)> collect_into(std::vector<HandedBlock>& blocks) {
    return [&blocks](const BounceBlock& block) {
        HandedBlock h{block.first_frame, block.kept_frames, {}};
        h.bits.reserve(block.interleaved.size());
        for (const float x : block.interleaved) {
            h.bits.push_back(std::bit_cast<std::uint32_t>(x));
        }
        blocks.push_back(std::move(h));
        return true;
    };
}

constexpr std::uint64_t spacing = 3000;  // under a fifth of a second

Render render_score(Sound sound, const std::vector<BounceNote>& notes, unsigned workers, std::uint64_t every) {
    Render out;
    const std::vector<fx_core::EffectBus> chain = sound_chain(sound);
    BounceCheckpoints checkpoints{every, [&out](BounceCheckpoint c) { out.checkpoints.push_back(std::move(c)); }};
    auto end = bounce_render_stream(score_engine(sound, notes), &chain, score_request(workers), rate,
                                    collect_into(out.blocks), checkpoints);
    EXPECT_TRUE(end.has_value());
    if (end) {
        out.end = *end;
    }
    return out;
}

Render resume_score(const BounceCheckpoint& from, Sound sound, const std::vector<BounceNote>& notes, unsigned workers) {
    Render out;
    const std::vector<fx_core::EffectBus> chain = sound_chain(sound);
    BounceCheckpoints checkpoints{spacing, [&out](BounceCheckpoint c) { out.checkpoints.push_back(std::move(c)); }};
    auto end = bounce_resume_stream(from, score_engine(sound, notes), &chain, score_request(workers), rate,
                                    collect_into(out.blocks), checkpoints);
    EXPECT_TRUE(end.has_value());
    if (end) {
        out.end = *end;
    }
    return out;
}

// The whole render's blocks from `frame` on and its end, against the resumed ones.
void expect_rest_of(const Render& whole, const Render& resumed, std::uint64_t frame) {
    const auto first = std::find_if(whole.blocks.begin(), whole.blocks.end(),
                                    [&](const HandedBlock& h) { return h.first_frame == frame; });
    ASSERT_NE(first, whole.blocks.end());
    ASSERT_EQ(resumed.blocks.size(), static_cast<std::size_t>(whole.blocks.end() - first));
    for (std::size_t b = 0; b < resumed.blocks.size(); ++b) {
        ASSERT_TRUE(resumed.blocks[b] == first[static_cast<std::ptrdiff_t>(b)]) << "block at " << resumed.blocks[b].first_frame;
    }
    EXPECT_EQ(resumed.end.rendered_frames, whole.end.rendered_frames);
    EXPECT_EQ(resumed.end.kept_frames, whole.end.kept_frames);
    EXPECT_EQ(resumed.end.stopped, whole.end.stopped);
}

constexpr Sound sounds[] = {Sound::Piano, Sound::Electric, Sound::Synth};
const char* sound_name(Sound sound) {
    return sound == Sound::Piano ? "piano" : sound == Sound::Electric ? "electric piano" : "synth";
}

TEST(BounceCheckpoint, ThePieceHoldsMoreKeysThanAnyPoolAndTheVoiceLimit) {
    const BounceNoteList list = prepare_bounce_notes(piece_notes());
    const std::uint64_t last_start = list.notes.back().start_frame;
    std::vector<bool> down(128, false);
    for (const BounceNote& note : list.notes) {
        if (note.start_frame + note.length_frames > last_start) {
            down[note.key] = true;
        }
    }
    EXPECT_GT(std::count(down.begin(), down.end(), true), 48);
    EXPECT_GT(list.end_frame, 5 * spacing);
}

TEST(BounceCheckpoint, TakingCheckpointsLeavesTheBlocksAndResumingGivesTheRestOfTheRender) {
    for (const Sound sound : sounds) {
        SCOPED_TRACE(sound_name(sound));
        const Render whole = render_score(sound, piece_notes(), 1, 0);
        ASSERT_FALSE(whole.blocks.empty());
        EXPECT_FALSE(whole.end.stopped);
        for (const unsigned workers : {1U, 2U, 8U}) {
            SCOPED_TRACE(workers);
            const Render taking = render_score(sound, piece_notes(), workers, spacing);
            ASSERT_EQ(taking.blocks.size(), whole.blocks.size());
            for (std::size_t b = 0; b < whole.blocks.size(); ++b) {
                ASSERT_TRUE(taking.blocks[b] == whole.blocks[b]) << "block " << b;
            }
            EXPECT_EQ(taking.end.rendered_frames, whole.end.rendered_frames);
            EXPECT_EQ(taking.end.kept_frames, whole.end.kept_frames);
            // One at the first boundary at or after each multiple of the
            // spacing the render goes on past.
            std::vector<std::uint64_t> frames;
            for (const BounceCheckpoint& c : taking.checkpoints) {
                ASSERT_TRUE(c);
                EXPECT_GT(c.bytes(), 0u);
                frames.push_back(c.frame());
            }
            std::vector<std::uint64_t> expected;
            for (std::uint64_t m = spacing; m < whole.end.rendered_frames; m += spacing) {
                const std::uint64_t boundary = (m + 511) / 512 * 512;
                if (boundary < whole.end.rendered_frames) {
                    expected.push_back(boundary);
                }
            }
            EXPECT_EQ(frames, expected);
            // The first, a middle and the last checkpoint, resumed on another
            // worker count than the one that took it.
            const unsigned resumed_workers = workers == 1 ? 2 : 1;
            const std::size_t n = taking.checkpoints.size();
            {
                const std::size_t k = workers == 1 ? 0 : workers == 2 ? n / 2 : n - 1;
                const BounceCheckpoint& from = taking.checkpoints[k];
                SCOPED_TRACE(from.frame());
                const Render resumed = resume_score(from, sound, piece_notes(), resumed_workers);
                expect_rest_of(whole, resumed, from.frame());
                ASSERT_EQ(resumed.checkpoints.size(), taking.checkpoints.size() - k - 1);
                for (std::size_t j = 0; j < resumed.checkpoints.size(); ++j) {
                    EXPECT_EQ(resumed.checkpoints[j].frame(), taking.checkpoints[k + 1 + j].frame());
                }
            }
        }
    }
}

// Edits of the piece, each after some checkpoint: the length of a note
// sounding across the checkpoint, a note added, a note removed, the last
// note longer (a later end).
struct Edit {
    const char* name;
    std::vector<BounceNote> (*apply)(std::vector<BounceNote>);
};
const Edit edits[] = {
    {"an earlier note held longer",
     [](std::vector<BounceNote> n) {
         n[20].length_frames += 4000;
         return n;
     }},
    {"a note added",
     [](std::vector<BounceNote> n) {
         n.push_back({14000, 2000, 0.0f, 0.8f, 70});
         return n;
     }},
    {"a note removed",
     [](std::vector<BounceNote> n) {
         n.erase(n.begin() + 45);
         return n;
     }},
    {"a later end",
     [](std::vector<BounceNote> n) {
         n.back().length_frames += 8000;
         return n;
     }},
};

TEST(BounceCheckpoint, ResumingWithNotesEditedAfterTheCheckpointGivesTheWholeRenderOfTheEdit) {
    for (const Sound sound : sounds) {
        SCOPED_TRACE(sound_name(sound));
        const Render taking = render_score(sound, piece_notes(), 1, spacing);
        ASSERT_GE(taking.checkpoints.size(), 4u);
        const BounceNoteList old_list = prepare_bounce_notes(piece_notes());
        for (const Edit& edit : edits) {
            SCOPED_TRACE(edit.name);
            const std::vector<BounceNote> edited = edit.apply(piece_notes());
            const auto differs = first_differing_frame(old_list, prepare_bounce_notes(edited));
            ASSERT_TRUE(differs.has_value());
            // The latest checkpoint the edit leaves alone.
            const BounceCheckpoint* from = nullptr;
            for (const BounceCheckpoint& c : taking.checkpoints) {
                if (c.frame() <= *differs) {
                    from = &c;
                }
            }
            ASSERT_NE(from, nullptr);
            SCOPED_TRACE(from->frame());
            const Render whole = render_score(sound, edited, 1, 0);
            const Render resumed = resume_score(*from, sound, edited, 2);
            expect_rest_of(whole, resumed, from->frame());
            // The resumed render's own checkpoints are of the edited notes.
            ASSERT_FALSE(resumed.checkpoints.empty());
            const BounceCheckpoint& again = resumed.checkpoints.back();
            expect_rest_of(whole, resume_score(again, sound, edited, 1), again.frame());
        }
    }
}

TEST(BounceCheckpoint, ACheckpointThatDoesNotFitTheRenderIsRefused) {
    const Sound sound = Sound::Electric;
    const Render taking = render_score(sound, piece_notes(), 1, spacing);
    ASSERT_GE(taking.checkpoints.size(), 3u);
    const BounceCheckpoint& from = taking.checkpoints[2];
    const std::vector<fx_core::EffectBus> chain = sound_chain(sound);
    struct Row {
        const char* name;
        EngineSpec engine;
        const std::vector<fx_core::EffectBus>* chain;
        BounceRequest request;
        float rate;
        const BounceCheckpoint* from;
    };
    std::vector<BounceNote> early = piece_notes();
    early[10].key = 100;
    std::vector<BounceNote> longer = piece_notes();
    longer[3].length_frames = from.frame() - longer[3].start_frame - 300;  // released before the checkpoint
    const std::vector<fx_core::EffectBus> piano_chain = sound_chain(Sound::Piano);
    const BounceCheckpoint empty;
    // The rest of the engine's description: gains, voice limit, transport, clock.
    const auto changed = [&](auto change) {
        EngineSpec engine = score_engine(sound, piece_notes());
        change(engine);
        return engine;
    };
    const Row rows[] = {
        {"another instrument", score_engine(Sound::Synth, piece_notes()), &chain, score_request(1), rate, &from},
        {"other effects", score_engine(sound, piece_notes()), &piano_chain, score_request(1), rate, &from},
        {"no effects", score_engine(sound, piece_notes()), nullptr, score_request(1), rate, &from},
        {"another block size", score_engine(sound, piece_notes()), &chain, score_request(1, 256), rate, &from},
        {"another rate", score_engine(sound, piece_notes()), &chain, score_request(1), 48000.0f, &from},
        {"a note changed before it", score_engine(sound, early), &chain, score_request(1), rate, &from},
        {"a note released before it", score_engine(sound, longer), &chain, score_request(1), rate, &from},
        {"no checkpoint", score_engine(sound, piece_notes()), &chain, score_request(1), rate, &empty},
        {"another master gain", changed([](EngineSpec& s) { s.master_gain = 0.5f; }), &chain, score_request(1), rate,
         &from},
        {"another track gain", changed([](EngineSpec& s) { s.tracks[0].gain = 0.5f; }), &chain, score_request(1), rate,
         &from},
        {"another voice limit", changed([](EngineSpec& s) { s.voice_limit = 16; }), &chain, score_request(1), rate,
         &from},
        {"another start", changed([](EngineSpec& s) { s.transport = Seek{1024}; }), &chain, score_request(1), rate,
         &from},
        {"another clock", changed([](EngineSpec& s) { s.clock = MusicalClockSetting{2.0, 90.0, 1}; }), &chain,
         score_request(1), rate, &from},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool handed = false;
        auto end = bounce_resume_stream(*row.from, row.engine, row.chain, row.request, row.rate,
                                        [&](const BounceBlock&) {
                                            handed = true;
                                            return true;
                                        },
                                        {});
        ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(std::holds_alternative<SynthRenderError::InvalidInput>(end.error().value));
        EXPECT_FALSE(handed);
    }
}

// An instrument kind that cannot copy itself, and a render that loops,
// take no checkpoint and hand out the blocks of a render that asks none;
// resuming such a render from a checkpoint of another one is refused.
TEST(BounceCheckpoint, RendersThatCannotBeCopiedTakeNone) {
    const std::vector<BounceNote> notes = {{0, 2000, 0.0f, 0.8f, 60}, {3000, 2000, 0.0f, 0.7f, 64}};
    EngineSpec plucked;
    plucked.tracks.push_back({PluckSpec{}, prepare_bounce_notes(notes), 1.0f});
    EngineSpec looping = score_engine(Sound::Electric, notes);
    looping.transport = SetLoop{LoopRange{0, 4096}};
    const Render any = render_score(Sound::Electric, piece_notes(), 1, spacing);
    ASSERT_FALSE(any.checkpoints.empty());
    struct Row {
        const char* name;
        const EngineSpec* engine;
        BounceRequest request;
    };
    const Row rows[] = {
        {"an instrument without copies", &plucked, BounceRequest{512, 0.2f, 1.0f}},
        {"a looping render", &looping, BounceRequest{512, 0.2f, 1.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<HandedBlock> plain;
        ASSERT_TRUE(bounce_render_stream(*row.engine, nullptr, row.request, rate, collect_into(plain)).has_value());
        std::vector<HandedBlock> asked;
        std::size_t taken = 0;
        const BounceCheckpoints checkpoints{512, [&](BounceCheckpoint) { ++taken; }};
        ASSERT_TRUE(
            bounce_render_stream(*row.engine, nullptr, row.request, rate, collect_into(asked), checkpoints).has_value());
        EXPECT_EQ(taken, 0u);
        EXPECT_TRUE(asked == plain);
        EXPECT_FALSE(bounce_resume_stream(any.checkpoints[0], *row.engine, nullptr, row.request, rate,
                                          collect_into(asked), {})
                         .has_value());
    }
}

// A render that starts later in its notes (a seek before it plays) is
// checked at its place in them, the checkpoint's frame plus the start: a
// note that started before the start never sounds, a note added after the
// checkpoint's frame but before that place is refused, and one added after
// it resumes to the edit's whole render.
TEST(BounceCheckpoint, ARenderThatStartsLaterInItsNotesIsCheckedAtItsPlaceInThem) {
    const std::vector<fx_core::EffectBus> chain = sound_chain(Sound::Electric);
    const auto render = [&](const std::vector<BounceNote>& list, const BounceCheckpoint* from) {
        Render out;
        EngineSpec engine = score_engine(Sound::Electric, list);
        engine.transport = Seek{4096};
        BounceCheckpoints checkpoints{spacing, [&out](BounceCheckpoint c) { out.checkpoints.push_back(std::move(c)); }};
        auto end = from == nullptr ? bounce_render_stream(engine, &chain, score_request(1), rate,
                                                          collect_into(out.blocks), checkpoints)
                                   : bounce_resume_stream(*from, engine, &chain, score_request(1), rate,
                                                          collect_into(out.blocks), {});
        if (end) {
            out.end = *end;
        }
        return std::make_pair(out, end.has_value());
    };
    const BounceNote across{0, 20000, 0.0f, 0.7f, 60};
    const BounceNote later{10000, 2000, 0.0f, 0.6f, 64};
    struct Row {
        const char* name;
        std::vector<BounceNote> notes;
        std::vector<BounceNote> edited;
        bool fits;
    };
    const Row rows[] = {
        {"a note across the start, the same notes", {across, later}, {across, later}, true},
        {"a note added before its place", {later}, {later, {5000, 1000, 0.0f, 0.8f, 67}}, false},
        {"a note added after its place", {across, later}, {across, later, {9000, 1000, 0.0f, 0.8f, 67}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [taking, rendered] = render(row.notes, nullptr);
        ASSERT_TRUE(rendered);
        ASSERT_FALSE(taking.checkpoints.empty());
        const BounceCheckpoint& from = taking.checkpoints.front();
        ASSERT_EQ(from.frame(), 3072u);  // 7168 in the notes
        const auto [resumed, resumed_ok] = render(row.edited, &from);
        ASSERT_EQ(resumed_ok, row.fits);
        if (row.fits) {
            expect_rest_of(render(row.edited, nullptr).first, resumed, from.frame());
        } else {
            EXPECT_TRUE(resumed.blocks.empty());
        }
    }
}

TEST(BounceCheckpoint, FirstDifferingFrameOfNoteListPairs) {
    const std::vector<BounceNote> base = {
        {0, 48000, 0.0f, 0.7f, 60}, {1000, 200, 0.0f, 0.5f, 64}, {30000, 5000, 0.0f, 0.6f, 67}};
    const auto with = [&](auto change) {
        std::vector<BounceNote> notes = base;
        change(notes);
        return prepare_bounce_notes(notes);
    };
    struct Row {
        const char* name;
        BounceNoteList other;
        std::optional<std::uint64_t> frame;
    };
    const Row rows[] = {
        {"equal", prepare_bounce_notes(base), std::nullopt},
        {"a note changed late", with([](auto& n) { n[2].velocity = 0.9f; }), 30000 - 256},
        {"a note moved late", with([](auto& n) { n[2].start_frame = 31000; }), 30000 - 256},
        {"an earlier note still sounding held longer", with([](auto& n) { n[0].length_frames = 60000; }),
         48000 - 256},
        {"an earlier note still sounding held shorter", with([](auto& n) { n[0].length_frames = 40000; }),
         40000 - 256},
        {"a note added", with([](auto& n) { n.push_back({20000, 100, 0.0f, 0.5f, 70}); }), 20000 - 256},
        {"a note added at the end", with([](auto& n) { n.push_back({50000, 100, 0.0f, 0.5f, 70}); }), 48000 - 256},
        {"a note removed", with([](auto& n) { n.erase(n.begin() + 1); }), 1000 - 256},
        {"a change at the start", with([](auto& n) { n[0].cents = 3.0f; }), 0},
        {"another end", [&] {
             BounceNoteList list = prepare_bounce_notes(base);
             list.end_frame += 9000;
             return list;
         }(), 48000 - 256},
    };
    const BounceNoteList reference = prepare_bounce_notes(base);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(first_differing_frame(reference, row.other), row.frame);
        EXPECT_EQ(first_differing_frame(row.other, reference), row.frame);
    }
}

namespace property {

// A fixed sequence of pseudo-random numbers (splitmix64).
struct Draw {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    float unit() { return static_cast<float>(below(1000)) / 1000.0f; }
};

// A few keys, so that keys are struck again while held and released across
// other notes; more notes at once than the small pools hold.
BounceNote random_note(Draw& draw) {
    return {draw.below(12000), 1 + draw.below(4000), 0.0f, 0.2f + 0.8f * draw.unit(),
            static_cast<std::uint8_t>(58 + draw.below(7))};
}

// One to three edits of the list: a start moved (also onto another note's
// start), a velocity, a length (also to end where another note starts), a
// key (also another note's), a note added or removed, the end moved later.
BounceNoteList edit(Draw& draw, std::vector<BounceNote> notes, std::uint64_t end_frame) {
    std::uint64_t later_end = 0;
    for (std::uint64_t k = 1 + draw.below(3); k-- > 0;) {
        BounceNote& note = notes[draw.below(notes.size())];
        const BounceNote& other = notes[draw.below(notes.size())];
        switch (draw.below(9)) {
            case 0:
                note.start_frame = note.start_frame + draw.below(1200) - std::min<std::uint64_t>(note.start_frame, 600);
                break;
            case 1: note.start_frame = other.start_frame; break;
            case 2: note.velocity = 0.2f + 0.8f * draw.unit(); break;
            case 3: note.length_frames = 1 + draw.below(4000); break;
            case 4:
                if (other.start_frame > note.start_frame) {
                    note.length_frames = other.start_frame - note.start_frame;
                }
                break;
            case 5: note.key = other.key; break;
            case 6: notes.push_back(random_note(draw)); break;
            case 7:
                if (notes.size() > 1) {
                    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(draw.below(notes.size())));
                }
                break;
            default: later_end = 1 + draw.below(3000); break;
        }
    }
    BounceNoteList list = prepare_bounce_notes(std::move(notes));
    list.end_frame = std::max(list.end_frame, end_frame) + later_end;
    return list;
}

InstrumentSpec small_pool(Sound sound) {
    InstrumentSpec instrument = sound_instrument(sound);
    std::visit(
        [](auto& s) {
            if constexpr (requires { s.voices; }) {
                s.voices = 4;
            }
        },
        instrument.value);
    return instrument;
}

Render render_list(Sound sound, const BounceNoteList& list, const BounceRequest& request,
                   const std::vector<fx_core::EffectBus>* chain, std::uint64_t every, const BounceCheckpoint* from) {
    Render out;
    EngineSpec engine;
    engine.tracks.push_back({small_pool(sound), list, 1.0f});
    engine.voice_limit = 8;
    BounceCheckpoints checkpoints{every, [&out](BounceCheckpoint c) { out.checkpoints.push_back(std::move(c)); }};
    auto end = from == nullptr
                   ? bounce_render_stream(engine, chain, request, rate, collect_into(out.blocks), checkpoints)
                   : bounce_resume_stream(*from, engine, chain, request, rate, collect_into(out.blocks), checkpoints);
    if (end) {
        out.end = *end;
    } else {
        out.blocks.clear();
        out.end.rendered_frames = 0;
    }
    return out;
}

// The first frame whose samples differ, counting a render that ends as
// differing from there; none when the renders are the same.
std::optional<std::uint64_t> first_different_sample(const Render& a, const Render& b) {
    std::vector<std::uint32_t> x;
    std::vector<std::uint32_t> y;
    for (const HandedBlock& h : a.blocks) {
        x.insert(x.end(), h.bits.begin(), h.bits.end());
    }
    for (const HandedBlock& h : b.blocks) {
        y.insert(y.end(), h.bits.begin(), h.bits.end());
    }
    const auto [p, q] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    if (p == x.end() && q == y.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(p - x.begin()) / 2;
}

}  // namespace property

// Random note lists and edits of them, each rendered whole: they render
// alike before the first differing frame (the same everywhere when there
// is none), a checkpoint at or before it resumes with the edit to the
// edit's whole render, and one past it is refused. As the score render
// does, each list's render is capped a little past its end, and the edit's
// may have another tail.
TEST(FirstDifferingFrame, RandomEditsRenderAlikeBeforeItAndResumeExactly) {
    using namespace property;
    const std::vector<fx_core::EffectBus> chain = sound_chain(Sound::Electric);
    Draw draw{7};
    for (int round = 0; round < 60; ++round) {
        const Sound sound = sounds[round % 3];
        const std::uint64_t blocks[] = {512, 384, 1000};
        const std::uint64_t block = blocks[draw.below(3)];
        const std::vector<fx_core::EffectBus>* effects = round % 2 == 0 ? &chain : nullptr;
        std::vector<BounceNote> notes;
        for (std::uint64_t n = 4 + draw.below(12); n-- > 0;) {
            notes.push_back(random_note(draw));
        }
        const BounceNoteList a = prepare_bounce_notes(notes);
        const BounceNoteList b = edit(draw, notes, a.end_frame);
        const auto capped = [&](const BounceNoteList& list, float tail) {
            return BounceRequest{block, tail, static_cast<float>(list.end_frame) / rate + tail + 0.1f};
        };
        const BounceRequest request = capped(a, 0.05f);
        const BounceRequest request_b = capped(b, draw.below(2) == 0 ? 0.05f : 0.2f);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << sound_name(sound) << ", block " << block);
        const std::optional<std::uint64_t> frame = first_differing_frame(a, b);
        const Render whole_a = render_list(sound, a, request, effects, block * 3, nullptr);
        const Render whole_b = render_list(sound, b, request_b, effects, 0, nullptr);
        const std::optional<std::uint64_t> differs = first_different_sample(whole_a, whole_b);
        if (!frame) {
            if (request.tail_seconds == request_b.tail_seconds) {
                EXPECT_EQ(differs, std::nullopt);
            }
            continue;
        }
        if (differs) {
            ASSERT_GE(*differs, *frame);
        }
        const BounceCheckpoint* before = nullptr;
        const BounceCheckpoint* after = nullptr;
        for (const BounceCheckpoint& c : whole_a.checkpoints) {
            if (c.frame() <= *frame) {
                before = &c;
            } else if (after == nullptr) {
                after = &c;
            }
        }
        if (before != nullptr) {
            BounceRequest resuming = request_b;
            resuming.workers = round % 4 == 1 ? 2 : 1;
            const Render resumed = render_list(sound, b, resuming, effects, 0, before);
            expect_rest_of(whole_b, resumed, before->frame());
        }
        if (after != nullptr) {
            EXPECT_TRUE(render_list(sound, b, request_b, effects, 0, after).blocks.empty());
        }
    }
}

}  // namespace

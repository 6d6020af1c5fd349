// The score render of each patch is pinned bit for bit: the instruments and
// the master chains are rewritten for speed, and none of that work may
// change a single sample. The fixture is four seconds of two-hand piano
// (chords that roll, a re-struck key, a held bass, the keyboard's ends and
// a wide range of velocities), rendered through each patch's instrument and
// chain as playback renders it.
//
// The pinned values are an FNV-1a hash of the score track's sample bits
// and its frame count, as rendered with the C library's math functions of
// the project's machines (Debian's). A change that alters the sound on
// purpose must say why; the new values are then taken from this test's
// failure message. One hash per patch: the instruments' and chains' output
// levelled by its measured loudness, which the score track must equal
// sample for sample.
#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "synth_core/bounce.hpp"

namespace lorvane_engine {
namespace {

Project bits_fixture() {
    Project project = Project::create("Bits");
    project.clock = TempoClock::single_tempo(4, 4, 120.0f);
    constexpr std::uint64_t eighth = 240;
    constexpr std::uint8_t melody[] = {72, 76, 79, 84, 83, 79, 76, 74, 72, 72, 71, 67, 96, 105, 79, 72};
    for (std::uint64_t i = 0; i < 16; ++i) {
        project.add_note_with(i * eighth, i * eighth + 200, melody[i], NoteHand::Right,
                              static_cast<std::uint8_t>(30 + 6 * i));
    }
    for (std::uint64_t bar = 0; bar < 4; ++bar) {
        const std::uint64_t at = bar * 4 * eighth;
        for (const std::uint8_t key : {48, 55, 64}) {
            project.add_note_with(at, at + 3 * eighth, static_cast<std::uint8_t>(key - bar), NoteHand::Left, 70);
        }
    }
    project.add_note_with(0, 14 * eighth, 24, NoteHand::Left, 110);
    project.add_note_with(2 * eighth, 2 * eighth + 60, 21, NoteHand::Left, 127);
    project.add_note_with(12 * eighth, 16 * eighth, 108, NoteHand::Right, 90);
    project.end_tick = 16 * eighth;
    project.normalize();
    return project;
}

struct PinnedRender {
    const char* name;
    PianoPatch patch;
    std::uint64_t frames;
    std::uint64_t measured_hash;
};

std::uint64_t sample_hash(const std::vector<float>& samples) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const float x : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(x);
        for (int shift = 0; shift < 32; shift += 8) {
            hash = (hash ^ ((bits >> shift) & 0xFFu)) * 1099511628211ull;
        }
    }
    return hash;
}

// The plan's notes, chain and request bounced whole, padded to the
// track's length and levelled by the measured loudness of the whole render.
std::vector<float> measured_render(const Project& project, PianoPatch patch) {
    const NoteRenderPlan plan = plan_note_render(project, patch, false);
    synth_core::EngineSpec engine_spec;
    engine_spec.transport = synth_core::SetLoop{};
    engine_spec.tracks.push_back({patch_instrument_spec(patch), plan.notes, 1.0f});
    engine_spec.master_gain = 0.88f;
    engine_spec.voice_limit = 48;
    auto bounced = synth_core::bounce_render(std::move(engine_spec), &plan.chain, plan.request,
                                             static_cast<float>(render_sample_rate));
    EXPECT_TRUE(bounced.has_value());
    if (!bounced) {
        return {};
    }
    std::vector<float> samples = std::move(bounced->samples);
    samples.resize(static_cast<std::size_t>(2 * plan.frames), 0.0f);
    const float gain = score_level_gain(samples);
    for (float& x : samples) {
        x = render_soft_clip(x, gain);
    }
    return samples;
}

TEST(PatchRenderBits, EachPatchRendersTheFixtureToThePinnedSamples) {
    const PinnedRender cases[] = {
        {"acoustic", PianoPatch::Acoustic, 147735, 0xebd420a71b690366},
        {"electric", PianoPatch::Electric, 147735, 0xb52a77b88ce96c63},
        {"synth", PianoPatch::Synth, 147735, 0x0fc7e9f085df8091},
    };
    const Project project = bits_fixture();
    for (const PinnedRender& pinned : cases) {
        SCOPED_TRACE(pinned.name);
        const std::vector<float> measured = measured_render(project, pinned.patch);
        EXPECT_EQ(measured.size(), 2 * pinned.frames);
        EXPECT_EQ(sample_hash(measured), pinned.measured_hash) << "hash 0x" << std::hex << sample_hash(measured);
        auto track = render_note_track(project, pinned.patch, CancelToken(), false);
        ASSERT_TRUE(track.has_value()) << track.error();
        const pcm_core::AudioBuffer& audio = track->buffer();
        EXPECT_EQ(audio.frames(), pinned.frames);
        ASSERT_EQ(audio.samples.size(), measured.size());
        for (std::size_t i = 0; i < measured.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(audio.samples[i]), std::bit_cast<std::uint32_t>(measured[i]))
                << "sample " << i;
        }
    }
}

// Voices rendered side by side give every sample of the one-thread render,
// whatever the number of workers. The piece is thick enough to meet every
// patch's voice budget (at most 48 voices): twelve-note chords of keys no
// other chord strikes, held two seconds and struck on six quarters in a
// row over a held bass, so that from the fourth chord on more than 48 keys
// sound or ring out and voices are stolen, rolled so that voices start and
// are stolen inside chunks.
TEST(PatchRenderBits, VoicesSharedOverWorkersGiveTheSamplesOfOneThread) {
    Project project = Project::create("Thick");
    project.clock = TempoClock::single_tempo(4, 4, 120.0f);
    constexpr std::uint64_t quarter = 960;
    for (std::uint64_t beat = 0; beat < 6; ++beat) {
        for (std::uint64_t k = 0; k < 12; ++k) {
            const std::uint64_t at = beat * quarter + 7 * k;
            project.add_note_with(at, at + 4 * quarter, static_cast<std::uint8_t>(24 + 6 * k + beat),
                                  k < 5 ? NoteHand::Left : NoteHand::Right, static_cast<std::uint8_t>(40 + 7 * k));
        }
    }
    project.add_note_with(0, 10 * quarter, 21, NoteHand::Left, 100);
    project.end_tick = 10 * quarter;
    project.normalize();

    for (const PianoPatch patch : {PianoPatch::Acoustic, PianoPatch::Electric, PianoPatch::Synth}) {
        SCOPED_TRACE(static_cast<int>(patch));
        const NoteRenderPlan plan = plan_note_render(project, patch, false);
        std::vector<float> reference;
        for (const unsigned workers : {1U, 2U, 8U}) {
            SCOPED_TRACE(workers);
            synth_core::EngineSpec engine_spec;
            engine_spec.transport = synth_core::SetLoop{};
            engine_spec.tracks.push_back({patch_instrument_spec(patch), plan.notes, 1.0f});
            engine_spec.master_gain = 0.88f;
            engine_spec.voice_limit = 48;
            synth_core::BounceRequest request = plan.request;
            request.workers = workers;
            auto bounced = synth_core::bounce_render(std::move(engine_spec), &plan.chain, request,
                                                     static_cast<float>(render_sample_rate));
            ASSERT_TRUE(bounced.has_value());
            if (workers == 1) {
                reference = std::move(bounced->samples);
                ASSERT_GT(reference.size(), 2U * 44100U * 5U);
                continue;
            }
            ASSERT_EQ(bounced->samples.size(), reference.size());
            EXPECT_EQ(sample_hash(bounced->samples), sample_hash(reference));
            std::size_t differing = 0;
            for (std::size_t i = 0; i < reference.size(); ++i) {
                differing += std::bit_cast<std::uint32_t>(bounced->samples[i]) !=
                                     std::bit_cast<std::uint32_t>(reference[i])
                                 ? 1
                                 : 0;
            }
            EXPECT_EQ(differing, 0U);
        }
    }
}

}  // namespace
}  // namespace lorvane_engine

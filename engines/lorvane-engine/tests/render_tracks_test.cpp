// The offline render of the playback tracks: note shaping (against a
// pairwise reference), the level and clip rules, the audition, the click
// track and the render job.
#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "job_test_support.hpp"
#include "lorvane_engine/infra/sound/playback_render.hpp"
#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/jobs/render_job.hpp"

namespace lorvane_engine {
namespace {

// The shaping as first written: every pair of events compared.
std::vector<synth_core::BounceNote> shape_pairwise(const std::vector<RenderEvent>& events,
                                                   const std::vector<ChordSpan>& spans, std::uint64_t project_end) {
    std::vector<synth_core::BounceNote> notes;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const RenderEvent& ev = events[i];
        std::uint64_t n = 1, lower = 0;
        bool higher = false;
        for (std::size_t j = 0; j < events.size(); ++j) {
            const std::uint64_t d = events[j].start > ev.start ? events[j].start - ev.start : ev.start - events[j].start;
            if (j == i || d > 529) {
                continue;
            }
            ++n;
            lower += events[j].key < ev.key ? 1 : 0;
            higher = higher || events[j].key > ev.key;
        }
        std::uint64_t s = ev.start;
        float chord_weight = 0.94f;
        if (n >= 3) {
            s += std::min<std::uint64_t>(110 * lower, 441);
            chord_weight = 0.88f;
        }
        std::uint64_t r = ev.end + 1600 + std::min<std::uint64_t>((ev.end - ev.start) / 2, 5015);
        for (const ChordSpan& span : spans) {
            if (span.start <= ev.start && ev.start < span.end) {
                r = std::max(r, std::min(ev.end + 50715, span.end));
                break;
            }
        }
        std::uint64_t e = ev.end >= project_end ? ev.end : std::min(r, project_end);
        const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t next = next_restrike_start(events, ev.key, ev.start, none);
        if (next != none) {
            e = std::min(e, next >= 793 ? next - 793 : 0);
        }
        float weight = ev.key >= 60 && !higher ? 1.08f : ev.key <= 51 ? 0.84f : chord_weight;
        const float h = 1.0f + (static_cast<float>((37 * i) % 7) - 3.0f) * 0.008f;
        notes.push_back({s, std::max<std::uint64_t>(e > s ? e - s : 0, 1), 0.0f,
                         std::clamp(static_cast<float>(ev.velocity) / 127.0f * weight * h, 0.14f, 0.96f), ev.key});
    }
    return notes;
}

float humanisation(std::size_t i) { return 1.0f + (static_cast<float>((37 * i) % 7) - 3.0f) * 0.008f; }

TEST(NoteShaping, ChordsRollAndWeighTheirNotes) {
    const std::uint64_t end = 10'000'000;
    {
        SCOPED_TRACE("three notes at one start");
        const std::vector<RenderEvent> events = {{1000, 20000, 55, 127}, {1000, 20000, 59, 127}, {1000, 20000, 62, 127}};
        const auto notes = shape_score_notes(events, {}, end);
        const std::uint64_t starts[] = {1000, 1110, 1220};
        const float weights[] = {0.88f, 0.88f, 1.08f};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(notes[i].start_frame, starts[i]);
            EXPECT_FLOAT_EQ(notes[i].velocity, std::min(weights[i] * humanisation(i), 0.96f));
        }
    }
    {
        SCOPED_TRACE("two notes, one low");
        const std::vector<RenderEvent> events = {{0, 5000, 51, 100}, {100, 5000, 57, 100}};
        const auto notes = shape_score_notes(events, {}, end);
        EXPECT_EQ(notes[1].start_frame, 100u);
        EXPECT_FLOAT_EQ(notes[0].velocity, 100.0f / 127.0f * 0.84f * humanisation(0));
        EXPECT_FLOAT_EQ(notes[1].velocity, 100.0f / 127.0f * 0.94f * humanisation(1));
    }
    {
        SCOPED_TRACE("humanisation pattern");
        std::vector<RenderEvent> events;
        for (std::uint64_t i = 0; i < 7; ++i) {
            events.push_back({i * 100000, i * 100000 + 1000, 55, 100});
        }
        const auto notes = shape_score_notes(events, {}, end);
        const float pattern[] = {0.976f, 0.992f, 1.008f, 1.024f, 0.984f, 1.0f, 1.016f};
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_NEAR(notes[i].velocity / (100.0f / 127.0f * 0.94f), pattern[i], 1e-6f);
        }
    }
}

TEST(NoteShaping, ReleasesHoldsAndRestrikes) {
    // Struck again 10 ms after its release: the first note ends 793 frames
    // before the second starts.
    const std::vector<RenderEvent> restrike = {{0, 44100, 60, 100}, {44541, 60000, 60, 100}};
    EXPECT_EQ(shape_score_notes(restrike, {}, 1'000'000)[0].length_frames, 44541u - 793u);
    // Too close: one frame.
    const std::vector<RenderEvent> close = {{0, 5000, 60, 100}, {500, 6000, 60, 100}};
    EXPECT_EQ(shape_score_notes(close, {}, 1'000'000)[0].length_frames, 1u);
    // Release 1600 + half the length (at most 5015), cut at the project end,
    // raised to the chord span; a note past the end keeps its written end.
    const std::vector<RenderEvent> held = {{0, 4000, 40, 100}};
    EXPECT_EQ(shape_score_notes(held, {}, 1'000'000)[0].length_frames, 4000u + 1600u + 2000u);
    EXPECT_EQ(shape_score_notes(held, {}, 5000)[0].length_frames, 5000u);
    EXPECT_EQ(shape_score_notes(held, {}, 3000)[0].length_frames, 4000u);
    const std::vector<ChordSpan> span = {{0, 30000}};
    EXPECT_EQ(shape_score_notes(held, span, 1'000'000)[0].length_frames, 30000u);
}

TEST(NoteShaping, TheWindowedShapingMatchesThePairwiseOne) {
    std::mt19937_64 random(34);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<RenderEvent> events;
        std::uint64_t at = 0;
        const int count = 50 + static_cast<int>(random() % 300);
        for (int i = 0; i < count; ++i) {
            at += random() % 3 == 0 ? 0 : random() % 900;
            const std::uint64_t length = 1 + random() % 30000;
            events.push_back({at, at + length, static_cast<std::uint8_t>(21 + random() % 88),
                              static_cast<std::uint8_t>(1 + random() % 127)});
        }
        if (round % 2 == 1) {  // list order need not be start order
            std::shuffle(events.begin(), events.end(), random);
        }
        std::vector<ChordSpan> spans;
        for (std::uint64_t s = 0; s < at; s += 20000 + random() % 40000) {
            spans.push_back({s, s + 15000 + random() % 5000});
        }
        if (round % 4 >= 2) {  // overlapping spans, some empty, in any order
            for (std::uint64_t k = 0; k < 40; ++k) {
                const std::uint64_t s = random() % (at + 1);
                spans.push_back({s, s + (random() % 5 == 0 ? 0 : random() % 90000)});
            }
            std::shuffle(spans.begin(), spans.end(), random);
        }
        const std::uint64_t end = at / 2 + random() % (at / 2 + 1);
        const auto fast = shape_score_notes(events, spans, end);
        const auto reference = shape_pairwise(events, spans, end);
        ASSERT_EQ(fast.size(), reference.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            ASSERT_EQ(fast[i].start_frame, reference[i].start_frame) << i;
            ASSERT_EQ(fast[i].length_frames, reference[i].length_frames) << i;
            ASSERT_EQ(fast[i].velocity, reference[i].velocity) << i;
            ASSERT_EQ(fast[i].key, reference[i].key) << i;
        }
    }
}

TEST(RenderLevel, GainAndSoftClip) {
    EXPECT_EQ(score_level_gain(std::vector<float>(100, 0.0f)), 1.0f);
    EXPECT_EQ(score_level_gain(std::vector<float>(100, 0.00005f)), 1.0f);
    EXPECT_FLOAT_EQ(score_level_gain(std::vector<float>(100, 0.001f)), 3.2f);
    EXPECT_FLOAT_EQ(score_level_gain(std::vector<float>(100, 0.9f)), 0.75f);
    std::vector<float> mixed(100, 0.0f);
    mixed[3] = 0.1f;
    mixed[7] = -0.1f;
    EXPECT_FLOAT_EQ(score_level_gain(mixed), 2.0f);  // the silent samples do not count
    EXPECT_FLOAT_EQ(render_soft_clip(0.5f, 1.0f), 0.5f);
    EXPECT_LE(render_soft_clip(100.0f, 3.2f), 0.95f);
    EXPECT_GE(render_soft_clip(-100.0f, 3.2f), -0.95f);
    EXPECT_FLOAT_EQ(render_soft_clip(-1.0f, 1.0f), -(0.82f + 0.13f * std::tanh(0.18f / 0.13f)));
    EXPECT_TRUE(std::isnan(render_soft_clip(std::nanf(""), 2.0f)));
}

TEST(RenderAudition, OneHeldKeyInASixteenSecondProject) {
    const Project low = audition_project(0, 0);
    ASSERT_EQ(low.notes.size(), 1u);
    EXPECT_EQ(low.notes[0].pitch, 21);
    EXPECT_EQ(low.notes[0].velocity, 1);
    EXPECT_EQ(low.notes[0].end, low.clock.seconds_to_tick(0.36));
    EXPECT_EQ(audition_project(200, 255).notes[0].pitch, 108);
    EXPECT_EQ(audition_project(200, 255).notes[0].velocity, 127);
    const auto rendered = render_audition(0, 100, PianoPatch::Synth, CancelToken());
    ASSERT_TRUE(rendered.has_value()) << rendered.error();
    ASSERT_EQ(rendered->size(), 1u);
    EXPECT_EQ((*rendered)[0].kind, TrackKind::Score);
    EXPECT_EQ((*rendered)[0].track.buffer().frames(), 729855u);
}

TEST(RenderTracks, ProjectsWithoutNotesGiveOnlyTheClick) {
    const Project empty = Project::create("Empty");
    const auto tracks = render_project_audio(empty, PianoPatch::Acoustic, CancelToken());
    ASSERT_TRUE(tracks.has_value());
    ASSERT_EQ(tracks->size(), 1u);
    const AudioTrack& click = (*tracks)[0].track;
    EXPECT_EQ((*tracks)[0].kind, TrackKind::Click);
    EXPECT_EQ(click.frames(), 710010u);  // 16 s + 0.1 s
    // 32 beats at 120 BPM, 918 frames each, silence between them.
    std::size_t sounding = 0;
    for (const float x : click.samples()) {
        sounding += x != 0.0f ? 1 : 0;
        ASSERT_LE(std::abs(x), 0.38f);
    }
    EXPECT_EQ(sounding, 32u * 917u);  // sin(0) is 0 at the first frame of each
    CancelToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(render_project_audio(empty, PianoPatch::Acoustic, cancelled).error(), "Operation cancelled.");
}

// The click's outline, made from the stretches its clicks wrote with the
// zeros between them counted, is the one a track over the same samples in
// a buffer gets: across many bins and sparse beats, bins of one frame each,
// beats closer than a click, on one frame, past the end or out of order.
TEST(RenderTracks, TheClickOutlineIsTheOneItsSamplesGive) {
    struct Case {
        const char* name;
        ClickPlan plan;
    };
    ClickPlan sparse;
    sparse.frames = 1'000'000;
    for (std::uint64_t p = 300; p < sparse.frames; p += 22050) {
        sparse.beats.emplace_back(p, p % 4 == 0);
    }
    const Case cases[] = {
        {"sparse over many bins", sparse},
        {"closer than a click", {{{0, true}, {0, false}, {100, true}, {500, false}, {1800, true}, {1800, false},
                                  {1801, true}, {2500, false}}, 2600}},
        {"a bin per frame", {{{3, true}, {700, false}}, 1000}},
        {"past the end", {{{999'000, true}, {1'200'000, false}}, 1'000'000}},
        {"out of order", {{{5000, true}, {200, false}, {4000, false}, {4500, true}}, 9000}},
        {"no beats", {{}, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = render_click_plan(c.plan);
        ASSERT_TRUE(made.has_value()) << made.error();
        const std::span<const float> samples = made->samples();
        const AudioTrack held = build_track_buffer(
            pcm_core::AudioBuffer{pcm_core::PcmLayout::mono(), std::vector<float>(samples.begin(), samples.end()),
                                  44100, false});
        const std::span<const float> got = made->waveform();
        const std::span<const float> want = held.waveform();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "bin " << i;
        }
        EXPECT_EQ(made->frames(), c.plan.frames);
    }
}

// Beats closer than a click: each click replaces the rest of the one
// before from its own frame on, written here beat by beat in full; beats on
// one frame leave the last of them; a click past the end is cut there.
TEST(RenderTracks, ACloserBeatReplacesTheRestOfTheClickBeforeIt) {
    ClickPlan plan;
    plan.frames = 2600;
    plan.beats = {{0, true}, {0, false}, {100, true}, {500, false}, {1800, true}, {1800, false}, {1801, true},
                  {2500, false}};
    std::vector<float> reference(plan.frames, 0.0f);
    for (const auto& [p, first] : plan.beats) {
        const double w = first ? 9927.433 : 6157.522;
        for (std::uint64_t i = 0; i < 918 && p + i < plan.frames; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            reference[p + i] = static_cast<float>(std::sin(w * t) * 0.38 * std::exp(-240.0 * t));
        }
    }
    const auto made = render_click_plan(plan);
    ASSERT_TRUE(made.has_value()) << made.error();
    const std::span<const float> click = made->samples();
    ASSERT_EQ(click.size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(click[i]), std::bit_cast<std::uint32_t>(reference[i])) << "frame " << i;
    }
}

TEST(RenderTracks, TheJobSharesTheRecordingThenRendersScoreAndClick) {
    Project project = Project::create("Job");
    project.end_tick = 960;  // half a second
    project.add_note_with(0, 480, 64, NoteHand::Right, 100);
    TrackSet set;
    pcm_core::AudioBuffer recording;
    recording.layout = pcm_core::PcmLayout::mono();
    recording.sample_rate = 44100;
    recording.samples.assign(1000, 0.25f);
    set.set(TrackKind::Original, build_track_buffer(std::move(recording)));
    auto handle = start_render_job(std::make_shared<const Project>(project), set, PianoPatch::Electric);
    EXPECT_EQ(handle.progress().read().stage, ProgressStage::Preparing);
    auto outcome = test::wait_for(handle);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
    const std::vector<TrackBuffer>& tracks = **outcome;
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].kind, TrackKind::Original);
    EXPECT_EQ(tracks[0].track.playback_source(), set.get(TrackKind::Original)->playback_source());
    EXPECT_EQ(tracks[1].kind, TrackKind::Score);
    EXPECT_EQ(tracks[1].track.buffer().frames(), static_cast<std::uint64_t>(std::lround((0.5 + 1.35) * 44100)));
    EXPECT_EQ(tracks[2].kind, TrackKind::Click);
}


// `count` notes in four-note chords an eighth apart at 120 BPM, with a
// chord symbol over the first bar, ending a second after the last chord.
Project chord_project(std::size_t count, std::uint8_t velocity = 80) {
    Project project = Project::create("Chords");
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t start = i / 4 * 480;
        project.add_note_with(start, start + 720, static_cast<std::uint8_t>(40 + (i / 4 * 7 + i % 4 * 12) % 48),
                              NoteHand::Right, velocity);
    }
    project.end_tick = (count / 4 + 4) * 480;
    project.normalize();
    return project;
}

// Every sample of two tracks, bit for bit.
void expect_same_samples(const AudioTrack& a, const AudioTrack& b) {
    const std::span<const float> x = a.samples();
    const std::span<const float> y = b.samples();
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i])) << "sample " << i;
    }
}

// The score's track is the whole bounce cut to the track's length, levelled
// by the gain measured on all of it and clipped afterwards, bit for bit. The
// streamed render hands its list out before the score is done and fills it
// block by block with the same bounce, played at the estimated level; its finished
// list holds the measured track, in a buffer of its own.
TEST(RenderTracks, TheScoreIsTheWholeRenderAtItsMeasuredLevelAndTheStreamIsAtTheEstimate) {
    const Project project = chord_project(12);
    for (const PianoPatch patch : {PianoPatch::Acoustic, PianoPatch::Electric, PianoPatch::Synth}) {
        SCOPED_TRACE(static_cast<int>(patch));
        const NoteRenderPlan plan = plan_note_render(project, patch, false);
        synth_core::EngineSpec spec;
        spec.transport = synth_core::SetLoop{};
        spec.tracks.push_back({patch_instrument_spec(patch), plan.notes, 1.0f});
        spec.master_gain = 0.88f;
        spec.voice_limit = 48;
        auto bounced = synth_core::bounce_render(std::move(spec), &plan.chain, plan.request, 44100.0f);
        ASSERT_TRUE(bounced.has_value());
        std::vector<float> bounce = bounced->samples;
        bounce.resize(static_cast<std::size_t>(2 * plan.frames), 0.0f);
        // The level rule written out: rms over the samples above 0.0001.
        double sum = 0.0;
        std::uint64_t count = 0;
        for (const float x : bounce) {
            if (std::abs(x) > 0.0001f) {
                sum += static_cast<double>(x) * x;
                ++count;
            }
        }
        ASSERT_GT(count, 0u);
        const auto gain =
            static_cast<float>(std::clamp(0.2 / std::max(std::sqrt(sum / static_cast<double>(count)), 0.0001), 0.75, 3.2));
        std::vector<float> measured = bounce;
        std::vector<float> estimated = bounce;
        for (float& x : measured) x = render_soft_clip(x, gain);
        for (float& x : estimated) x = render_soft_clip(x, plan.gain);

        const auto whole = render_note_track(project, patch, CancelToken(), false);
        ASSERT_TRUE(whole.has_value()) << whole.error();
        ASSERT_EQ(whole->buffer().samples.size(), measured.size());
        for (std::size_t i = 0; i < measured.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(whole->buffer().samples[i]), std::bit_cast<std::uint32_t>(measured[i]))
                << "sample " << i;
        }

        RenderHandOff hand_off;
        const auto streamed = render_playback_tracks_streamed(project, TrackSet{}, patch, CancelToken(), nullptr,
                                                              hand_off);
        ASSERT_TRUE(streamed.has_value()) << streamed.error();
        const std::optional<std::vector<TrackBuffer>> offered = hand_off.take();
        ASSERT_TRUE(offered.has_value());
        ASSERT_EQ(offered->size(), 2u);
        ASSERT_TRUE((*offered)[0].progress);
        EXPECT_EQ((*offered)[0].progress->state.load(), playback_core::RenderProgress::Complete);
        // Stored as the bounce gives them, played through the list's shaping.
        const std::span<const float> stream = (*offered)[0].track.samples();
        const playback_core::SampleShaping& shaping = (*offered)[0].shaping;
        ASSERT_TRUE(shaping);
        ASSERT_EQ(stream.size(), estimated.size());
        for (std::size_t i = 0; i < estimated.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(shaping(stream[i])), std::bit_cast<std::uint32_t>(estimated[i]))
                << "sample " << i;
        }
        EXPECT_NE((*offered)[0].track.playback_source(), (*streamed)[0].track.playback_source())
            << "a player over the stream keeps its samples";
        EXPECT_FALSE((*streamed)[0].progress);
        expect_same_samples((*streamed)[0].track, *whole);
        expect_same_samples((*streamed)[1].track, *render_click_track(project, CancelToken()));
    }
}

// A score of unchanged notes, clock and patch, and a click of unchanged
// beats and end, are taken from the last render; any change renders again.
TEST(RenderTracks, UnchangedTracksComeFromTheCache) {
    PlaybackTrackCache cache;
    const Project project = chord_project(8);
    const auto render = [&](const Project& p, PianoPatch patch) {
        RenderHandOff hand_off;
        auto tracks = render_playback_tracks_streamed(p, TrackSet{}, patch, CancelToken(), &cache, hand_off);
        EXPECT_TRUE(tracks.has_value());
        return tracks ? *tracks : std::vector<TrackBuffer>{};
    };
    const auto first = render(project, PianoPatch::Synth);
    ASSERT_EQ(first.size(), 2u);
    const auto same = render(project, PianoPatch::Synth);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].track.playback_source(), first[0].track.playback_source());
    EXPECT_EQ(same[1].track.playback_source(), first[1].track.playback_source());

    Project edited = project;
    edited.notes[3].velocity = 30;
    const auto changed_notes = render(edited, PianoPatch::Synth);
    ASSERT_EQ(changed_notes.size(), 2u);
    EXPECT_NE(changed_notes[0].track.playback_source(), first[0].track.playback_source());
    EXPECT_EQ(changed_notes[1].track.playback_source(), first[1].track.playback_source()) << "same clock and end";

    const auto changed_patch = render(edited, PianoPatch::Electric);
    EXPECT_NE(changed_patch[0].track.playback_source(), changed_notes[0].track.playback_source());

    Project longer = edited;
    longer.end_tick += 960;
    const auto changed_end = render(longer, PianoPatch::Electric);
    EXPECT_NE(changed_end[1].track.playback_source(), first[1].track.playback_source());
}

// The bytes a track's samples reserve.
std::uint64_t reserved_bytes(const AudioTrack& track) {
    const auto& zeroed = track.zeroed_samples();
    return (zeroed ? zeroed->size() : track.buffer().samples.capacity()) * sizeof(float);
}

// The bytes of the state a cache keeps for the next render to resume
// from: the samples before their level and the checkpoints.
std::uint64_t resume_bytes(const PlaybackTrackCache& cache) {
    const std::shared_ptr<const ScoreResumeState> state = cache.resume_state();
    if (!state) return 0;
    std::uint64_t bytes = state->raw ? state->raw->size() * sizeof(float) : 0;
    for (const auto& checkpoint : state->checkpoints) bytes += checkpoint->bytes();
    return bytes;
}

// Waits (at most 20 s) until the render buffers alive take `bytes`: a job
// may still be letting go of its tracks.
bool render_bytes_settle_at(std::uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (render_memory().live_bytes != bytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return render_memory().live_bytes == bytes;
}

// One render's worth, counted: while its score renders, the streamed
// buffer at the estimated level and the whole one beside it (2 x frames
// samples each) and the click; once no one holds the stream, the finished
// list alone; nothing once the lists are dropped.
TEST(RenderMemory, ARenderHoldsItsTwoScoreBuffersAndItsClickAndNoMore) {
    ASSERT_TRUE(render_bytes_settle_at(0));
    restart_render_memory_peak();
    const Project project = chord_project(24);
    RenderHandOff hand_off;
    std::optional<RenderOutcome> tracks(
        render_playback_tracks_streamed(project, TrackSet{}, PianoPatch::Acoustic, CancelToken(), nullptr, hand_off));
    ASSERT_TRUE(tracks->has_value()) << tracks->error();
    ASSERT_EQ((*tracks)->size(), 2u);
    std::optional<std::vector<TrackBuffer>> offered = hand_off.take();
    ASSERT_TRUE(offered.has_value());
    const std::uint64_t score = 2 * plan_note_render(project, PianoPatch::Acoustic, false).frames * sizeof(float);
    const AudioTrack& click = (**tracks)[1].track;
    EXPECT_EQ(reserved_bytes((*offered)[0].track), score);
    EXPECT_EQ(reserved_bytes((**tracks)[0].track), score);
    EXPECT_EQ(reserved_bytes(click), click.frames() * sizeof(float));
    const std::uint64_t worth = 2 * score + reserved_bytes(click);
    EXPECT_EQ(render_memory().peak_bytes, worth);
    EXPECT_EQ(render_memory().live_bytes, worth);
    offered.reset();
    EXPECT_EQ(render_memory().live_bytes, worth - score);
    tracks.reset();
    EXPECT_EQ(render_memory().live_bytes, 0u);
}

// Only a render that is not given up feeds the cache: one cancelled while
// its score renders, over another end (so another click), leaves the last
// finished Score and Click kept and none of its own tracks alive; a kept
// track is forgotten only with a list over its own buffer.
TEST(RenderTracks, ARenderGivenUpLeavesTheCacheAsItWas) {
    ASSERT_TRUE(render_bytes_settle_at(0));
    auto cache = std::make_shared<PlaybackTrackCache>();
    const Project project = chord_project(8);
    const auto render = [&] {
        RenderHandOff hand_off;
        auto tracks = render_playback_tracks_streamed(project, TrackSet{}, PianoPatch::Synth, CancelToken(), cache.get(),
                                                      hand_off);
        EXPECT_TRUE(tracks.has_value());
        return tracks && tracks->size() == 2 ? *tracks : std::vector<TrackBuffer>{};
    };
    const std::vector<TrackBuffer> first = render();
    ASSERT_EQ(first.size(), 2u);
    const std::uint64_t listed = reserved_bytes(first[0].track) + reserved_bytes(first[1].track);
    EXPECT_EQ(render_memory().live_bytes, listed + resume_bytes(*cache));

    {
        StreamedRenderJob running = start_streamed_render_job(std::make_shared<const Project>(chord_project(2000)),
                                                              TrackSet{}, PianoPatch::Synth, cache);
        std::optional<std::vector<TrackBuffer>> offered;
        while (!(offered = running.hand_off->take())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE((*offered)[0].progress);
        while ((*offered)[0].progress->ready_frames.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        running.job.cancel().cancel();
        const auto outcome = test::wait_for(running.job);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
    }
    // What the given-up render rendered stays as the next render's start,
    // in place of the finished render's; none of its tracks stays.
    ASSERT_TRUE(cache->resume_state());
    EXPECT_EQ(cache->resume_state()->plan.frames, plan_note_render(chord_project(2000), PianoPatch::Synth, false).frames);
    const std::uint64_t finished = listed + resume_bytes(*cache);
    EXPECT_TRUE(render_bytes_settle_at(finished)) << "the given-up render's tracks stay alive: "
                                                  << render_memory().live_bytes << " bytes, not " << finished;
    const std::vector<TrackBuffer> again = render();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].track.playback_source(), first[0].track.playback_source());
    EXPECT_EQ(again[1].track.playback_source(), first[1].track.playback_source());

    std::vector<TrackBuffer> unrelated;
    unrelated.push_back({TrackKind::Score, render_click_track(chord_project(4), CancelToken()).value()});
    cache->forget(unrelated);
    const std::vector<TrackBuffer> still = render();
    ASSERT_EQ(still.size(), 2u);
    EXPECT_EQ(still[0].track.playback_source(), first[0].track.playback_source());
    EXPECT_EQ(still[1].track.playback_source(), first[1].track.playback_source());
    cache->forget(first);
    const std::vector<TrackBuffer> fresh = render();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].track.playback_source(), first[0].track.playback_source());
    EXPECT_NE(fresh[1].track.playback_source(), first[1].track.playback_source());
    expect_same_samples(fresh[0].track, first[0].track);
    expect_same_samples(fresh[1].track, first[1].track);
}

// The click of a render given up is found again while a list (a player's)
// still holds it: the next render of the same beats shares it rather than
// making a second one beside it.
TEST(RenderTracks, AClickStillHeldIsSharedWithTheNextRenderOfTheSameBeats) {
    auto cache = std::make_shared<PlaybackTrackCache>();
    std::optional<std::vector<TrackBuffer>> offered;
    {
        StreamedRenderJob running = start_streamed_render_job(std::make_shared<const Project>(chord_project(2000)),
                                                              TrackSet{}, PianoPatch::Synth, cache);
        while (!(offered = running.hand_off->take())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        running.job.cancel().cancel();
        const auto outcome = test::wait_for(running.job);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
    }
    ASSERT_EQ(offered->size(), 2u);
    RenderHandOff hand_off;
    // Other notes (only the first few, quieter), the same clock and end.
    Project edited = chord_project(2000, 60);
    edited.notes.resize(8);
    edited.normalize();
    const auto next = render_playback_tracks_streamed(edited, TrackSet{}, PianoPatch::Synth, CancelToken(),
                                                      cache.get(), hand_off);
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->size(), 2u);
    EXPECT_EQ((*next)[1].track.playback_source(), (*offered)[1].track.playback_source());
    EXPECT_NE((*next)[0].track.playback_source(), (*offered)[0].track.playback_source());
}

// A render cancelled while it runs stops at its next block: the job ends
// with the cancellation text and its track is abandoned far before its end.
TEST(RenderTracks, ACancelledRenderStopsBetweenBlocks) {
    const auto project = std::make_shared<const Project>(chord_project(2000));
    StreamedRenderJob running = start_streamed_render_job(project, TrackSet{}, PianoPatch::Acoustic, nullptr);
    std::optional<std::vector<TrackBuffer>> offered;
    while (!(offered = running.hand_off->take())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::shared_ptr<const playback_core::RenderProgress> progress = (*offered)[0].progress;
    ASSERT_TRUE(progress);
    while (progress->ready_frames.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    running.job.cancel().cancel();
    const auto outcome = test::wait_for(running.job);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), "Operation cancelled.");
    EXPECT_EQ(progress->wait_finished(), playback_core::RenderProgress::Abandoned);
    const std::uint64_t frames = (*offered)[0].track.frames();
    EXPECT_LT(progress->ready_frames.load(), frames / 10) << "of " << frames;
}

// The job asks for a frame as soon as it offers its list, while the score
// still renders: a window with nothing else to draw takes the list in at
// that frame, so a Play that came before the list sounds then, not when
// the whole render ends.
TEST(RenderTracks, TheOfferedListAsksForAFrameWhileTheScoreRenders) {
    const auto project = std::make_shared<const Project>(chord_project(2000));
    StreamedRenderJob running = start_streamed_render_job(project, TrackSet{}, PianoPatch::Acoustic, nullptr);
    // Shared with the callback, which the worker may still call after the
    // outcome has been sent.
    struct Seen {
        std::mutex mutex;
        std::optional<std::uint32_t> score_state;
    };
    auto seen = std::make_shared<Seen>();
    running.job.progress().set_repaint([seen, hand_off = running.hand_off] {
        if (std::optional<std::vector<TrackBuffer>> offered = hand_off->take()) {
            const std::lock_guard lock(seen->mutex);
            seen->score_state = (*offered)[0].progress->state.load();
        }
    });
    const auto taken = [&] {
        const std::lock_guard lock(seen->mutex);
        return seen->score_state.has_value();
    };
    std::optional<RenderOutcome> early;
    while (!taken() && !(early = running.job.try_result())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    running.job.cancel().cancel();
    if (!early) {
        (void)test::wait_for(running.job);
    }
    const std::lock_guard lock(seen->mutex);
    ASSERT_TRUE(seen->score_state.has_value()) << "no frame was asked for while the list waited";
    EXPECT_EQ(*seen->score_state, playback_core::RenderProgress::Rendering)
        << "the first frame that could take the list came only with the render's end";
}

// A click that cannot be made (a project whose end lies so far out that
// its storage cannot be had) fails the job with that error, as a
// failure on the job's own thread does, and offers no list; made on a
// thread of its own, the failure must not end the program.
TEST(RenderTracks, AClickThatCannotBeMadeFailsTheJob) {
    Project project = Project::create("Endless");
    project.end_tick = std::numeric_limits<std::uint64_t>::max();
    StreamedRenderJob running = start_streamed_render_job(std::make_shared<const Project>(std::move(project)),
                                                          TrackSet{}, PianoPatch::Acoustic, nullptr);
    const std::optional<RenderOutcome> outcome = test::wait_for(running.job);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), "the click track does not fit in memory");
    EXPECT_FALSE(running.hand_off->take().has_value());
}

// A project from notes given in seconds (start, length, key, velocity) at
// the default clock (1920 ticks a second), ending a beat after the last.
struct TimedNote {
    double start;
    double length;
    std::uint8_t key;
    std::uint8_t velocity;
};
Project timed_project(const char* title, const std::vector<TimedNote>& notes) {
    Project project = Project::create(title);
    std::uint64_t end = 1;
    for (const TimedNote& n : notes) {
        const auto start = static_cast<std::uint64_t>(std::llround(n.start * 1920.0));
        const auto stop = static_cast<std::uint64_t>(std::llround((n.start + n.length) * 1920.0));
        project.add_note_with(start, stop, n.key, NoteHand::Right, n.velocity);
        end = std::max(end, stop);
    }
    project.end_tick = end + 960;
    project.normalize();
    return project;
}

std::vector<Project> level_pieces() {
    std::vector<TimedNote> clusters, high, low, quiet_loud, staccato, long_notes;
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 9; ++k) clusters.push_back({c * 0.5, 0.45, static_cast<std::uint8_t>(45 + k * 2), 122});
    }
    for (int i = 0; i < 40; ++i) high.push_back({i * 0.11, 0.1, static_cast<std::uint8_t>(84 + i * 5 % 19), 118});
    for (int i = 0; i < 4; ++i) low.push_back({i * 2.0, 3.0, static_cast<std::uint8_t>(24 + i * 5), 127});
    for (int i = 0; i < 8; ++i) quiet_loud.push_back({i * 0.5, 0.45, static_cast<std::uint8_t>(60 + i * 2), 22});
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 4; ++k) quiet_loud.push_back({4.0 + c * 0.5, 0.45, static_cast<std::uint8_t>(48 + k * 7), 124});
    }
    for (int i = 0; i < 8; ++i) staccato.push_back({i * 1.5, 0.08, static_cast<std::uint8_t>(55 + i * 3), 110});
    for (int i = 0; i < 3; ++i) long_notes.push_back({i * 5.0, 5.0, static_cast<std::uint8_t>(i == 1 ? 67 : 60 + i * 2), 120});
    Project soft = Project::create("sparse and soft");
    for (std::uint64_t i = 0; i < 8; ++i) {
        soft.add_note_with(i * 960, i * 960 + 760, static_cast<std::uint8_t>(60 + i * 5 % 12), NoteHand::Right, 50);
    }
    soft.normalize();
    return {timed_project("dense fortissimo clusters", clusters), timed_project("fast loud high notes", high),
            timed_project("low long loud notes", low), timed_project("quiet then loud", quiet_loud),
            timed_project("sparse staccato", staccato), timed_project("long single notes", long_notes),
            std::move(soft), chord_project(16, 100)};
}

// The level known before the render lies within 1.5 dB of the level the
// rule measures on the whole render, for each patch over pieces that pull
// it apart (density, register, length, loudness, a loud end after a quiet
// start, chords in octaves); with nothing that sounds both are 1.
TEST(RenderLevel, TheEstimateIsWithinOneAndAHalfDecibelsOfTheMeasuredGain) {
    for (const PianoPatch patch : {PianoPatch::Acoustic, PianoPatch::Electric, PianoPatch::Synth}) {
        EXPECT_EQ(score_level_estimate({}, patch), 1.0f);
        EXPECT_EQ(score_level_gain(std::vector<float>(64, 0.00005f)), 1.0f);
        for (const Project& project : level_pieces()) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(patch) << " " << project.title);
            const NoteRenderPlan plan = plan_note_render(project, patch, false);
            std::vector<float> samples;
            ASSERT_TRUE(run_note_render(plan, {}, &samples, nullptr, CancelToken()).has_value());
            ASSERT_EQ(samples.size(), 2 * plan.frames);
            const float measured = score_level_gain(samples);
            const double decibels = 20.0 * std::log10(plan.gain / measured);
            EXPECT_LE(std::abs(decibels), 1.5) << "estimated " << plan.gain << ", measured " << measured;
        }
    }
}
}  // namespace
}  // namespace lorvane_engine

/*
 * Checks how a single spectral frame is turned into scored chord candidates, using frames built by
 * hand instead of audio. candidate_score rates one root and quality, frame_candidates gathers
 * those ratings into a sorted list with a no-chord entry at the end, and apply_recurrence_prior
 * then adjusts the lists of several frames together. The tests follow that order: raw scores
 * against a numpy calculation, list layout and rejected frames, the effect of a key, and last the
 * bonus for a recurring chord.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../../spectrum-core/tests/numpy_route.hpp"
#include "chord/spectral/chord_candidates.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

// Takes pairs of pitch class and weight; classes left out keep their default. The fixed times
// matter to the key test, since the middle of the frame, 1.05 seconds, decides which key segment
// applies.
SpectralFrame frame_with(std::initializer_list<std::pair<int, float>> chroma, float level = 0.1F) {
    SpectralFrame f;
    for (const auto& [pc, v] : chroma) {
        f.chroma[pc] = v;
    }
    f.level = level;
    // Clarity is derived from level and chroma, so it has to be computed after both are known. A
    // test that later changes only the level of a copy keeps the old clarity.
    f.clarity = chroma_clarity(level, f.chroma);
    f.time = 1.0F;
    f.end = 1.1F;
    return f;
}

const SpectralFrame kCMajor = frame_with({{0, 1.0F / 3}, {4, 1.0F / 3}, {7, 1.0F / 3}});

// The pair must be present, because the result of the search is dereferenced without a check. Use
// it on full candidate lists only, and keep the list alive as long as the returned reference.
const ChordCandidate& find(const std::vector<ChordCandidate>& list, int root, ChordQuality q) {
    return *std::ranges::find_if(list, [&](const ChordCandidate& c) { return c.root == root && c.quality == q; });
}

// The 252 scores against a numpy evaluation of the same template match,
// with the chord templates written out independently here.
TEST(CandidateScore, MatchesAnIndependentEvaluation) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0F, 1.0F);
    std::vector<float> input;
    for (int trial = 0; trial < 6; ++trial) {
        SpectralFrame f;
        float sum = 0.0F;
        for (auto& v : f.chroma) {
            // The first draw silences about half of the pitch classes, so missing chord tones and
            // weak roots occur as well as present ones.
            v = u(rng) < 0.5F ? 0.0F : u(rng);
            sum += v;
        }
        for (auto& v : f.chroma) {
            // Brings the chroma to a sum of 1, like the hand-built C major frame with its three
            // weights of 1/3.
            v /= sum;
        }
        // Even trials get a bass at pitch class 0, 10 and 8 in turn; odd trials have none, so the
        // bass term is tested both on and off.
        f.bass[static_cast<std::size_t>(trial * 5 % 12)] = trial % 2 == 0 ? 1.0F : 0.0F;
        // Each trial takes 24 floats, chroma before bass. The reshape in the script and the
        // offsets in the loop below depend on this layout.
        input.insert(input.end(), f.chroma.begin(), f.chroma.end());
        input.insert(input.end(), f.bass.begin(), f.bass.end());
    }
    // T and P must list the 21 qualities in the order of the ChordQuality values, because results
    // are matched by position. The score adds total and weighted chord tone strength, root, bass
    // and the share of tones above 0.035, then subtracts outside weight, a cost for larger chords
    // and a penalty for a weak root. Negative results become 0.
    const std::string script = R"(
T = [[(0,1.0),(4,0.9),(7,0.95)], [(0,1.0),(3,0.9),(7,0.95)], [(0,1.0),(3,0.9),(6,0.9)],
     [(0,1.0),(3,0.9),(6,0.9),(9,0.76)], [(0,1.0),(3,0.9),(6,0.9),(10,0.76)], [(0,1.0),(4,0.9),(8,0.9)],
     [(0,1.0),(2,0.86),(7,0.95)], [(0,1.0),(5,0.86),(7,0.95)], [(0,1.0),(5,0.86),(7,0.95),(10,0.78)],
     [(0,1.0),(4,0.9),(7,0.95),(10,0.78)], [(0,1.0),(4,0.9),(7,0.95),(11,0.78)], [(0,1.0),(3,0.9),(7,0.95),(10,0.78)],
     [(0,1.0),(3,0.9),(7,0.95),(11,0.74)], [(0,1.0),(4,0.9),(7,0.95),(2,0.55)], [(0,1.0),(4,0.9),(7,0.95),(9,0.68)],
     [(0,1.0),(3,0.9),(7,0.95),(9,0.68)], [(0,1.0),(4,0.9),(7,0.95),(10,0.78),(2,0.55)],
     [(0,1.0),(4,0.9),(7,0.95),(11,0.78),(2,0.55)], [(0,1.0),(3,0.9),(7,0.95),(10,0.78),(2,0.55)],
     [(0,1.0),(4,0.86),(7,0.92),(10,0.76),(2,0.45),(5,0.52)],
     [(0,1.0),(4,0.86),(7,0.92),(10,0.76),(2,0.42),(5,0.46),(9,0.52)]]
P = [0]*13 + [0.014, 0, 0, 0.026, 0.026, 0.026, 0.042, 0.058]
out = []
for f in x.astype(np.float64).reshape(-1, 24):
    c, b = f[:12], f[12:]
    for r in range(12):
        for q, t in enumerate(T):
            pcs = [(r + i) % 12 for i, _ in t]
            v = np.array([c[p] for p in pcs]); w = np.array([wt for _, wt in t])
            a = len(t)
            u = sum(c[p] for p in range(12) if p not in pcs)
            s = (v.sum() * 0.3 + (v * w).sum() / w.sum() * 0.82 + c[r] * 0.08 + b[r] * 0.09
                 + (v > 0.035).sum() / a * 0.08 - u * 0.3 - (0.017 * (a - 3) + P[q])
                 - (0.035 if c[r] < 0.025 else 0))
            out.append(max(s, 0))
y = np.array(out)
)";
    const std::vector<float> expected = spectrum_core::reference::run_numpy(script, input);
    ASSERT_EQ(expected.size(), 6u * 252u);
    for (std::size_t trial = 0; trial < 6; ++trial) {
        SpectralFrame f;
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(trial * 24), 12, f.chroma.begin());
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(trial * 24 + 12), 12, f.bass.begin());
        for (std::size_t s = 0; s < 252; ++s) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " state " << s);
            // State s is root x 21 + quality, the same nesting as the loops in the script. State
            // 22, for instance, is root 1 with quality 1.
            const float score = detail::candidate_score(f, static_cast<harmony_core::PitchClass>(s / 21),
                                                        static_cast<ChordQuality>(s % 21), {});
            // The reference is computed in double precision, so a small rounding difference is
            // allowed.
            EXPECT_NEAR(score, expected[trial * 252 + s], 2e-6F);
        }
    }
}

TEST(FrameCandidates, CleanCMajor) {
    // With weights of 1/3 the terms are 0.3 for the sum, 0.82 / 3 for the weighted mean, 0.08 / 3
    // for the root and 0.08 for having all tones: 0.68 in total, with nothing subtracted.
    EXPECT_NEAR(detail::candidate_score(kCMajor, 0, ChordQuality::Major, {}), 0.68F, 1e-6F);
    EXPECT_EQ(detail::candidate_score(kCMajor, 0, ChordQuality::NoChord, {}), 0.0F);
    const auto list = detail::frame_candidates(kCMajor, {}, {});
    // 12 roots x 21 qualities give 252 chords, plus one no-chord entry.
    ASSERT_EQ(list.size(), 253u);
    EXPECT_EQ(list[0].root, 0);
    EXPECT_EQ(list[0].quality, ChordQuality::Major);
    // W = 1.0 and every tone present: M = 3.
    EXPECT_NEAR(list[0].score, 2.04F, 1e-5F);
    EXPECT_GT(list[0].confidence, 0.9F);
    // Stops before the final entry, since no-chord has a fixed place at the end and is not part of
    // the descending order.
    for (std::size_t i = 0; i + 2 < list.size(); ++i) {
        EXPECT_GE(list[i].score, list[i + 1].score);
        EXPECT_NE(list[i].quality, ChordQuality::NoChord);
    }
    const ChordCandidate& none = list.back();
    EXPECT_EQ(none.quality, ChordQuality::NoChord);
    EXPECT_EQ(none.confidence, 0.0F);
    // (0.56 - W) x 0.6 + (0.5 - clarity) x 0.2 + max(maxC - 0.8, 0) x 0.5 + emission of the best
    EXPECT_NEAR(none.score, (0.56F - 1.0F) * 0.6F + (0.5F - 1.0F) * 0.2F + candidate_emission(list[0]), 1e-5F);
}

TEST(FrameCandidates, FramesWithoutAChord) {
    // Each variant changes one property of an otherwise accepted frame, so that property alone
    // must cause the rejection.
    SpectralFrame single = kCMajor;
    single.single_note = true;
    SpectralFrame quiet = kCMajor;
    quiet.level = 0.001F;
    const SpectralFrame two = frame_with({{0, 0.5F}, {7, 0.5F}});
    SpectralFrame two_with_bass = two;
    // The same two notes with a bass at C count as enough evidence, and the full list comes back.
    two_with_bass.bass[0] = 1.0F;
    struct Case {
        const char* name;
        const SpectralFrame& frame;
        bool no_chord;
    };
    const Case cases[] = {
        {"single note", single, true},
        {"level under min_level", quiet, true},
        {"two strong pitch classes, no bass", two, true},
        {"two strong pitch classes with a bass", two_with_bass, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = detail::frame_candidates(c.frame, {}, {});
        if (c.no_chord) {
            // A rejected frame yields a lone no-chord entry instead of 253 candidates, so callers
            // cannot rely on a fixed list size.
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].quality, ChordQuality::NoChord);
            EXPECT_EQ(list[0].score, 0.0F);
            EXPECT_EQ(list[0].confidence, 0.0F);
            EXPECT_EQ(list[0].root, 0);
        } else {
            EXPECT_EQ(list.size(), 253u);
        }
    }
}

TEST(FrameCandidates, KeyContext) {
    // Baseline without a key; the cases below compare against it, so only the key's contribution
    // is measured.
    const auto plain = detail::frame_candidates(kCMajor, {}, {});
    struct Case {
        const char* name;
        KeyMode mode;
        float g_delta;      // G major, on the scale
        float fsharp_delta; // F# major, off the scale
    };
    // Scores are tripled by the multiplier of the clean C major frame.
    const Case cases[] = {
        {"C major", KeyMode::Major, 3 * 0.018F, 3 * -0.004F},
        {"C minor", KeyMode::Minor, 3 * 0.018F, 3 * -0.004F},
        {"no key", KeyMode::NoKey, 0.0F, 0.0F},
    };
    // Pitch class 7 lies on both the C major and the C minor scale and 6 on neither, which is why
    // both modes expect the same changes: 3 x 0.018 = 0.054 up for G and 3 x 0.004 = 0.012 down
    // for F#.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KeySegment key{"", 0.0F, 10.0F, 1.0F, c.mode, 0};
        const auto list = detail::frame_candidates(kCMajor, {}, std::span(&key, 1));
        EXPECT_NEAR(find(list, 7, ChordQuality::Major).score - find(plain, 7, ChordQuality::Major).score, c.g_delta,
                    1e-5F);
        EXPECT_NEAR(find(list, 6, ChordQuality::Major).score - find(plain, 6, ChordQuality::Major).score,
                    c.fsharp_delta, 1e-5F);
    }
    // A key segment that does not cover the frame's middle changes nothing.
    const KeySegment later{"", 5.0F, 10.0F, 1.0F, KeyMode::Major, 0};
    // Exact equality at a fixed index works because an ignored key leaves both the scores and the
    // sort order untouched.
    EXPECT_EQ(detail::frame_candidates(kCMajor, {}, std::span(&later, 1))[5].score, plain[5].score);
}

TEST(RecurrencePrior, NeedsFiveConfidentCleanFrames) {
    const SpectralFrame a_minor = frame_with({{9, 1.0F / 3}, {0, 1.0F / 3}, {4, 1.0F / 3}});
    // Four and five frames lie on either side of the minimum run, so a shifted threshold fails one
    // of the two.
    for (const std::size_t count : {4u, 5u}) {
        SCOPED_TRACE(count);
        std::vector<SpectralFrame> frames(count, a_minor);
        std::vector<std::vector<ChordCandidate>> lists;
        for (const auto& f : frames) {
            lists.push_back(detail::frame_candidates(f, {}, {}));
        }
        // These two conditions must hold before the prior is applied; without a confident A minor
        // on top, the five frames would not qualify and the bonus check would mean nothing.
        ASSERT_EQ(lists[0][0].quality, ChordQuality::Minor);
        ASSERT_GT(lists[0][0].confidence, 0.82F);
        // A full copy is needed because the prior changes the lists in place.
        const auto before = lists;
        detail::apply_recurrence_prior(frames, lists);
        const float bonus = count >= 5 ? 0.08F : 0.0F;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t k = 0; k < lists[i].size(); ++k) {
                const ChordCandidate& c = lists[i][k];
                const bool a_minor_state = c.root == 9 && c.quality == ChordQuality::Minor;
                // Entries can be compared by index because A minor already leads each list, so
                // raising its score cannot move it. Every other state must keep its score.
                EXPECT_NEAR(c.score - before[i][k].score, a_minor_state ? bonus : 0.0F, 1e-6F);
            }
        }
    }
}

}  // namespace
}  // namespace tonality_core

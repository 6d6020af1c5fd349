/*
 * Tests the chord path decoder, which picks one candidate index per frame, against a plain search
 * that serves as the reference. Random lists and lists from the real candidate generator check
 * that both agree. Since agreement cannot reveal a mistake they share, a table of small
 * hand-worked lists also fixes the exact path for ties, NaN scores and empty input.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "chord/spectral/chord_candidates.hpp"
#include "chord/spectral/sequence/viterbi_decoder.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;
using Lists = std::vector<std::vector<ChordCandidate>>;

ChordCandidate chord(int root, ChordQuality q, float score, float confidence = 0.0F) {
    return {score, confidence, q, static_cast<harmony_core::PitchClass>(root)};
}

ChordCandidate none(float score) { return {score, 0.0F, ChordQuality::NoChord, 0}; }

// Random lists with coarse scores (multiples of 1/8, exact in float) so
// that equal path values, and so the tie rules, come up often; a few NaN
// and infinite scores; roots and qualities drawn from a small set so that
// lists repeat states and hold several no-chord candidates.
Lists random_lists(std::mt19937& rng, std::size_t frames, bool wild) {
    // At least one candidate per list, because a single empty list makes the whole path empty and
    // the size check in the test would fail.
    std::uniform_int_distribution<int> size(1, 30);
    std::uniform_int_distribution<int> root(0, 3);
    std::uniform_int_distribution<int> quality(0, 4);
    std::uniform_int_distribution<int> step(0, 8);
    std::uniform_int_distribution<int> rare(0, 60);
    Lists lists(frames);
    for (auto& list : lists) {
        const int n = size(rng);
        for (int i = 0; i < n; ++i) {
            const int q = quality(rng);
            float score = static_cast<float>(step(rng)) / 8.0F;
            if (wild) {
                // Three of 61 values are special, so about one wild score in twenty is NaN or
                // infinite.
                const int r = rare(rng);
                if (r == 0) {
                    score = std::numeric_limits<float>::quiet_NaN();
                } else if (r == 1) {
                    score = std::numeric_limits<float>::infinity();
                } else if (r == 2) {
                    score = -std::numeric_limits<float>::infinity();
                }
            }
            // One quality draw in five becomes a no-chord. The others leave 4 roots x 4 qualities
            // = 16 chord states, so a list of up to 30 candidates often repeats some.
            list.push_back(q == 4 ? none(score)
                                  : chord(root(rng), static_cast<ChordQuality>(q * 3), score,
                                          static_cast<float>(step(rng)) / 8.0F));
        }
    }
    return lists;
}

TEST(ViterbiDecoder, BucketSearchAgreesWithThePlainSearch) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        // Lengths run from 1 to 12 frames. Every third trial is wild, and as 3 divides 12 those
        // have 3, 6, 9 or 12 frames: trial 14 gives 3 frames with wild scores.
        const Lists lists = random_lists(rng, 1 + static_cast<std::size_t>(trial % 12), trial % 3 == 2);
        const auto plain = detail::decode_chord_path_plain(lists);
        // Rules out that the two searches agree merely by both returning nothing.
        ASSERT_EQ(plain.size(), lists.size());
        EXPECT_EQ(detail::decode_chord_path(lists), plain);
    }
}

TEST(ViterbiDecoder, AgreesOnFullCandidateLists) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0F, 1.0F);
    Lists lists;
    for (int i = 0; i < 40; ++i) {
        SpectralFrame f;
        float sum = 0.0F;
        for (auto& v : f.chroma) {
            // The first draw decides whether the bin is empty, the second gives its weight, so
            // about 60 % of the bins are zero.
            v = u(rng) < 0.6F ? 0.0F : u(rng);
            sum += v;
        }
        for (auto& v : f.chroma) {
            // All twelve bins can come out empty; the test on sum then keeps the chroma at zero
            // instead of NaN.
            v = sum > 0.0F ? v / sum : 0.0F;
        }
        f.bass[static_cast<std::size_t>(i % 12)] = 1.0F;
        f.level = i % 9 == 0 ? 0.0F : 0.1F;  // a few no-chord frames
        // Must follow the level and the normalised chroma, as it is computed from both; the silent
        // frames 0, 9, 18, 27 and 36 get 0.
        f.clarity = chroma_clarity(f.level, f.chroma);
        lists.push_back(detail::frame_candidates(f, {}, {}));
    }
    EXPECT_EQ(detail::decode_chord_path(lists), detail::decode_chord_path_plain(lists));
}

TEST(ViterbiDecoder, TieRulesAndDegenerateLists) {
    struct Case {
        const char* name;
        Lists lists;
        std::vector<std::size_t> path;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the stay bonus case C to C totals 1 + 0 + 0.65 = 1.65, while staying on G gives 0.3 +
    // 0.65 = 0.95. With one frame, the no-chord at 0.5 wins although the chord at 0.2 has full
    // confidence. If every predecessor is NaN, the path still has an entry for that frame, index
    // 0.
    const Case cases[] = {
        {"staying on one chord", {{chord(0, ChordQuality::Major, 1)}, {chord(0, ChordQuality::Major, 1)}}, {0, 0}},
        // Equal final values: the later candidate; equal predecessors: the earlier one.
        {"ties", {{chord(0, ChordQuality::Major, 0), chord(0, ChordQuality::Major, 0)},
                  {chord(0, ChordQuality::Major, 0), chord(0, ChordQuality::Major, 0)}}, {0, 1}},
        // Staying on C (+0.65) beats moving to the better G of frame 1.
        {"stay bonus", {{chord(0, ChordQuality::Major, 1), chord(7, ChordQuality::Major, 0)},
                        {chord(7, ChordQuality::Major, 0.3F), chord(0, ChordQuality::Major, 0)}}, {0, 1}},
        {"NaN predecessor skipped", {{chord(0, ChordQuality::Major, nan), chord(2, ChordQuality::Minor, 0)},
                                     {chord(0, ChordQuality::Major, 0)}}, {1, 0}},
        {"no usable predecessor", {{chord(0, ChordQuality::Major, nan)}, {chord(0, ChordQuality::Major, 0)}}, {0, 0}},
        {"one frame", {{none(0.5F), chord(0, ChordQuality::Major, 0.2F, 1.0F), none(0.1F)}}, {0}},
        {"no lists", {}, {}},
        {"an empty list", {{chord(0, ChordQuality::Major, 1)}, {}, {chord(0, ChordQuality::Major, 1)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::decode_chord_path(c.lists), c.path);
        EXPECT_EQ(detail::decode_chord_path_plain(c.lists), c.path);
    }
}

}  // namespace
}  // namespace tonality_core

// The wavetable bank's checked constructor and its plain reads.
#include "synth/wavetable/bank.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"

namespace synth_core::wavetable {
namespace {

std::unexpected<WavetableBankError> bank_refusal(WavetableBankFault fault, std::string reason) {
    return std::unexpected(WavetableBankError{fault, std::move(reason)});
}

double wrap_read_phase(double r) {
    const double rest = std::fmod(r, 1.0);
    // fmod keeps the sign of its argument, so -0.25 becomes 0.75. A tiny negative rest can round
    // up to exactly 1.0, which read_frame accepts.
    return rest < 0.0 ? rest + 1.0 : rest;
}

bool same_cells(const std::vector<dsp_core::FrameCell>& a, const std::vector<dsp_core::FrameCell>& b) {
    // Compares bytes, not numeric values, so the two tables must be exact copies. The empty case
    // is settled first because data() may then be null, which memcmp must not be given.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Catmull-Rom through s0..s3 at t in [0, 1) between s1 and s2, in f32.
float catmull_rom(float s0, float s1, float s2, float s3, float t) {
    // The cubic in Horner form; at t = 0 it returns s1 exactly. For samples 0, 1, 2, 3 and t = 0.5
    // the cubic and square terms vanish, leaving 2 x 0.25 + 1 = 1.5. Regrouping the terms would
    // change the f32 rounding.
    return ((((s1 - s2) * 3.0f + s3 - s0) * t + (4.0f * s2 + (-5.0f * s1 + 2.0f * s0) - s3)) * t + (s2 - s0)) *
               (0.5f * t) +
           s1;
}

// The frame length must be a power of two, as create ensures, since n - 1 serves as the index
// mask. With 8 samples and p = 0.3, x is 2.4, so samples 1 to 4 are read with t = 0.4.
float read_frame(const std::vector<float>& frame, double p) {
    const std::size_t n = frame.size();
    const double x = static_cast<double>(n) * p;
    const double j = std::floor(x);
    const float t = static_cast<float>(x - j);
    const std::size_t mask = n - 1;
    // j lies in [0, n]; the masks take every index modulo n.
    const std::size_t i = static_cast<std::size_t>(j);
    // For i = 0 the subtraction wraps around as unsigned, and the mask turns it into the last
    // sample, so the curve runs on smoothly across the period's seam.
    return catmull_rom(frame[(i - 1) & mask], frame[i & mask], frame[(i + 1) & mask], frame[(i + 2) & mask], t);
}

// Checks one level's reconstruction data against its frames and reports the first mismatch. Each
// list's length is tested before the loop that indexes it by frame. The frame lengths themselves
// must already have been checked by create.
std::expected<void, WavetableBankError> check_level_data(const WavetableLevel& level,
                                                         const LevelReconstruction& data, std::size_t index,
                                                         bool readers_allowed) {
    const std::size_t frames = level.frames.size();
    if (data.series.size() != frames) {
        return bank_refusal(WavetableBankFault::SeriesAboveHarmonics,
                            fmt::format("level {} has {} frame series for {} frames", index, data.series.size(),
                                        frames));
    }
    for (std::size_t f = 0; f < frames; ++f) {
        // A series may be shorter than the level's harmonic count, but not longer.
        if (data.series[f].coefficients.size() > level.harmonics) {
            return bank_refusal(WavetableBankFault::SeriesAboveHarmonics,
                                fmt::format("frame {} of level {} has a series of {} harmonics above the level's {}",
                                            f, index, data.series[f].coefficients.size(), level.harmonics));
        }
    }
    if (data.cells.size() != frames) {
        return bank_refusal(WavetableBankFault::CellTables,
                            fmt::format("level {} has {} cell tables for {} frames", index, data.cells.size(), frames));
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t n = data.cells[f].size();
        if (n != level.frames[f].size() || n < smallest_cell_table || n > largest_cell_table) {
            return bank_refusal(WavetableBankFault::CellTables,
                                fmt::format("frame {} of level {} has {} cells for {} samples (one cell per sample, "
                                            "{} to {})",
                                            f, index, n, level.frames[f].size(), smallest_cell_table,
                                            largest_cell_table));
        }
    }
    if (data.grid.frames.size() != frames || data.grid_harmonics != level.harmonics) {
        return bank_refusal(WavetableBankFault::GridMismatch,
                            fmt::format("the frame grid of level {} holds {} frames of {} harmonics where the level "
                                        "has {} of {}",
                                        index, data.grid.frames.size(), data.grid_harmonics, frames, level.harmonics));
    }
    for (std::size_t f = 0; f < frames; ++f) {
        // The grid repeats the cells of each frame, and the two copies must agree bit for bit, so
        // that a read through either gives the same result.
        if (!same_cells(data.grid.frames[f], data.cells[f])) {
            return bank_refusal(WavetableBankFault::GridMismatch,
                                fmt::format("the frame grid of level {} differs from the cells of frame {}", index, f));
        }
    }
    if (data.fallbacks.size() != frames) {
        return bank_refusal(WavetableBankFault::FallbackMismatch,
                            fmt::format("level {} has {} fallbacks for {} frames", index, data.fallbacks.size(), frames));
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const dsp_core::Enclosure& e = data.fallbacks[f];
        // Written as a negation so that a NaN bound, for which the comparison is false, is refused
        // along with a reversed range.
        if (!(e.lower <= e.upper)) {
            return bank_refusal(WavetableBankFault::FallbackMismatch,
                                fmt::format("the fallback of frame {} of level {} is not an ordered range", f, index));
        }
    }
    // Moment trees are optional for a level, but a level that has them needs one for each frame.
    if (!data.readers.empty()) {
        if (!readers_allowed) {
            return bank_refusal(WavetableBankFault::TreeMismatch,
                                fmt::format("level {} has moment trees after a level without them", index));
        }
        if (data.readers.size() != frames) {
            return bank_refusal(WavetableBankFault::TreeMismatch,
                                fmt::format("level {} has {} moment trees for {} frames", index, data.readers.size(),
                                            frames));
        }
        for (std::size_t f = 0; f < frames; ++f) {
            const FrameReader& reader = data.readers[f];
            const std::uint64_t cells = data.cells[f].size();
            // A full heap over cells / 8 leaf blocks.
            if (reader.cells != cells || reader.nodes.size() != 2 * (cells / 8) - 1) {
                return bank_refusal(WavetableBankFault::TreeMismatch,
                                    fmt::format("the moment tree of frame {} of level {} covers {} cells in {} nodes "
                                                "where the frame has {} cells",
                                                f, index, reader.cells, reader.nodes.size(), cells));
            }
        }
    }
    return {};
}

}  // namespace

dsp_core::MomentTree FrameReader::tree() const {
    return dsp_core::MomentTree{nodes, cells, quadrature[0], quadrature[1]};
}

// Everything is checked before anything is moved into the bank, and the first fault found is
// returned with its reason. The order matters: level 0 may be read only once the list is known not
// to be empty, and the reconstruction checks count on valid frame lengths.
std::expected<std::shared_ptr<const WavetableBank>, WavetableBankError> WavetableBank::create(
    std::vector<WavetableLevel> levels, std::vector<double> gains, WavetableReconstruction reconstruction) {
    if (levels.empty()) {
        return bank_refusal(WavetableBankFault::NoLevel, "a bank has at least one level");
    }
    const std::size_t frames = levels.front().frames.size();
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const WavetableLevel& level = levels[l];
        if (level.frames.empty()) {
            return bank_refusal(WavetableBankFault::EmptyLevel, fmt::format("level {} has no frames", l));
        }
        if (level.frames.size() > maximum_wavetable_frames) {
            return bank_refusal(WavetableBankFault::FrameCount,
                                fmt::format("level {} has {} frames (1 to {})", l, level.frames.size(),
                                            maximum_wavetable_frames));
        }
        // render_sample blends neighbouring levels at the same morph position, so that position
        // must mean the same frame in both. Sample counts may differ, because read_frame scales
        // the phase by each frame's own length.
        if (level.frames.size() != frames) {
            return bank_refusal(WavetableBankFault::UnequalFrameCounts,
                                fmt::format("level {} has {} frames where level 0 has {}", l, level.frames.size(),
                                            frames));
        }
        for (std::size_t f = 0; f < level.frames.size(); ++f) {
            const std::size_t n = level.frames[f].size();
            if (n == 0) {
                return bank_refusal(WavetableBankFault::EmptyFrame, fmt::format("frame {} of level {} is empty", f, l));
            }
            if (!std::has_single_bit(n)) {
                return bank_refusal(WavetableBankFault::LengthNotPowerOfTwo,
                                    fmt::format("frame {} of level {} has {} samples, not a power of two", f, l, n));
            }
        }
    }
    if (gains.size() != levels.size()) {
        return bank_refusal(WavetableBankFault::GainCount,
                            fmt::format("{} gains for {} levels (one per level)", gains.size(), levels.size()));
    }
    if (reconstruction.levels.size() != levels.size()) {
        return bank_refusal(WavetableBankFault::CellTables,
                            fmt::format("reconstruction data for {} levels where the bank has {}",
                                        reconstruction.levels.size(), levels.size()));
    }
    bool readers_allowed = true;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        if (auto checked = check_level_data(levels[l], reconstruction.levels[l], l, readers_allowed); !checked) {
            return std::unexpected(checked.error());
        }
        // Once a level lacks trees, no later level may have them: trees on levels 0 and 1 but not
        // on 2 mean that level 3 must have none either.
        readers_allowed = readers_allowed && !reconstruction.levels[l].readers.empty();
    }
    // The factor table is shared by the whole bank, but its size is checked against the first
    // level only; periodic_series limits its slice for the others.
    if (reconstruction.factors.size() < levels.front().harmonics) {
        return bank_refusal(WavetableBankFault::SeriesAboveHarmonics,
                            fmt::format("{} factor entries for the first level's {} harmonics",
                                        reconstruction.factors.size(), levels.front().harmonics));
    }
    return std::shared_ptr<const WavetableBank>(
        new WavetableBank(std::move(levels), std::move(gains), std::move(reconstruction)));
}

// Puts together one frame's series from its own coefficients and the leading part of the shared
// factor table. A level or frame index out of range throws, through at().
dsp_core::PeriodicSeries WavetableBank::periodic_series(std::size_t level, std::size_t frame) const {
    const FrameSeries& s = reconstruction_.levels.at(level).series.at(frame);
    dsp_core::PeriodicSeries series;
    series.coefficients = s.coefficients;
    // The smaller of the two sizes is taken because first() must not be asked for more entries
    // than the table has.
    series.factors = std::span<const dsp_core::PeriodicFactorEntry>(reconstruction_.factors)
                         .first(std::min(reconstruction_.factors.size(), s.coefficients.size()));
    series.coefficient_bounds = s.bounds;
    series.rotor_rate = reconstruction_.rotor_rate;
    series.constant = s.zero;
    return series;
}

// Plays the first level whose highest harmonic stays within 0.45 of the sample rate, and fades
// towards the next level as the frequency nears that bound. A non-finite frequency counts as 0.
float WavetableBank::render_sample(float frequency, float rate, double phase, float morph) const {
    const float hi = 0.45f * rate;
    const float a = std::isfinite(frequency) ? frequency : 0.0f;
    const std::size_t count = levels_.size();
    // The last level is the fallback when the frequency is too high for all of them.
    std::size_t i = count - 1;
    for (std::size_t k = 0; k < count; ++k) {
        if (hi >= static_cast<float>(levels_[k].harmonics) * a) {
            i = k;
            break;
        }
    }
    const float here = read_level(levels_[i].frames, phase, morph);
    // The last level has nothing to fade into.
    if (i + 1 == count) {
        return here;
    }
    // c is the highest frequency this level may play, and lower is the same bound for the level
    // before. At 48000 Hz with levels of 100, 50 and 25 harmonics, level 1 covers 216 to 432 Hz,
    // so 324 Hz gives w = 0.5. At 432 Hz w reaches 1, which meets the next level's start without a
    // jump.
    const float c = hi / static_cast<float>(levels_[i].harmonics);
    // The first level has no predecessor, so its fade covers the upper half of its range; below
    // that w is clamped to 0.
    const float lower = i == 0 ? 0.5f * c : hi / static_cast<float>(levels_[i - 1].harmonics);
    float w = 0.0f;
    // Guards the division: with rate and frequency both 0, c and lower are 0 and the quotient
    // would be NaN.
    if (c - lower > 0.0f) {
        w = std::clamp((a - lower) / (c - lower), 0.0f, 1.0f);
    }
    const float next = read_level(levels_[i + 1].frames, phase, morph);
    return here + (next - here) * w;
}

float WavetableBank::read_level(std::span<const std::vector<float>> frames, double phase, float morph) {
    const float m = std::isfinite(morph) ? std::clamp(morph, 0.0f, 1.0f) : 0.0f;
    const std::size_t count = frames.size();
    // Spreads morph over the gaps between frames: with 5 frames, a morph of 0.6 gives q = 2.4,
    // which is frame 2 blended 0.4 of the way to frame 3. The test for 0 keeps count - 1 from
    // wrapping around, so an empty level gets as far as the require below.
    const float q = m * static_cast<float>(count == 0 ? 0 : count - 1);
    const float fq = std::floor(q);
    const std::size_t i = fq > 0.0f ? static_cast<std::size_t>(fq) : 0;
    pcm_core::require(i < count, "wavetable morph reads a frame of the level");
    const std::vector<float>& a = frames[i];
    // At morph 1 the position is the last frame itself, so the neighbour is limited to that same
    // frame and the blend weight is 0.
    const std::vector<float>& b = frames[std::min(i + 1, count - 1)];
    pcm_core::require(!a.empty() && !b.empty(), "wavetable frames hold samples");
    const double p = wrap_read_phase(phase);
    const float ya = read_frame(a, p);
    const float yb = read_frame(b, p);
    return ya + (yb - ya) * (q - static_cast<float>(i));
}

}  // namespace synth_core::wavetable

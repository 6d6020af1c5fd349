// Enclosure reads of wavetable frames and mixtures.
#include "synth/wavetable/reconstruction/reads/enclosure.hpp"

#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::wavetable {

namespace {

using dsp_core::Enclosure;

// Bounds a wavetable read whose inputs are known only as ranges by cutting those ranges into
// pieces and joining the bounds of the pieces. mixture_read_enclosure cuts the frequency range by
// level and blends each level with the next, taking both bounds from frame_read_enclosure, which
// cuts the position range by frame pair in the same way. Each call gathers its pieces in its own
// ReadHull, so no state passes from one call to another.
struct ReadHull {
    double lower = 0.0;
    double upper = 0.0;
    bool any = false;
    void take(Enclosure v) {
        // The first value replaces the initial zeros; otherwise 0 would be part of every hull.
        if (!any) {
            lower = v.lower;
            upper = v.upper;
            any = true;
            return;
        }
        lower = v.lower < lower ? v.lower : lower;
        upper = v.upper > upper ? v.upper : upper;
    }
};

// The value range of frame i of a table over the phase range.
Enclosure frame_value(const LevelReconstruction& table, std::size_t i, Enclosure phase) {
    const Enclosure fallback = table.fallbacks[i];
    return table.grid.enclosure_at(i, phase, fallback.lower, fallback.upper);
}

double read_smaller(double x, double y) { return y < x ? y : x; }
double read_larger(double x, double y) { return y > x ? y : x; }

}  // namespace

std::optional<Enclosure> frame_read_enclosure(const MixtureReaderContext& context, std::size_t table,
                                              Enclosure phase, Enclosure position) {
    pcm_core::require(table < context.tables.size(), "frame read of a table of the bank");
    const LevelReconstruction& level = context.tables[table];
    const std::size_t frames = level.grid.frames.size();
    pcm_core::require(level.fallbacks.size() >= frames, "frame read with a fallback per frame");
    if (frames == 0) {
        return std::nullopt;
    }
    // Position 0 to 1 spans the frames - 1 gaps between frames; a single frame gives s = 0 and is
    // read without a morph.
    const double s = static_cast<double>(frames - 1);
    const Enclosure unit = Enclosure::clamp_into(position, 0.0, 1.0);
    const Enclosure range = Enclosure::clamp_into(Enclosure::scale_outward(unit, s), 0.0, s);
    ReadHull hull;
    for (std::size_t i = 0; i < frames; ++i) {
        const double at = static_cast<double>(i);
        const double lo = read_larger(range.lower, at);
        // With 5 frames and position 0.3 to 0.6 the range is about 1.2 to 2.4: frame 1 takes 1.2
        // to 2 (weight 0.2 to 1), frame 2 takes 2 to 2.4 (weight 0 to 0.4), and the others come
        // out with lo > hi.
        const double hi = read_smaller(read_smaller(s, at + 1.0), range.upper);
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo <= hi)) {
            continue;
        }
        Enclosure v = frame_value(level, i, phase);
        if (i + 1 < frames) {
            const Enclosure f =
                Enclosure::clamp_into(Enclosure::sub(Enclosure{lo, hi}, Enclosure::point(at)), 0.0, 1.0);
            const Enclosure next = frame_value(level, i + 1, phase);
            // v enters twice as if independent, so the bounds may be wider than the true morph:
            // with v, next and f all 0 to 1, this reaches about -1 to 2.
            v = Enclosure::add(v, Enclosure::mul(f, Enclosure::sub(next, v)));
        }
        hull.take(v);
    }
    if (!hull.any) {
        return std::nullopt;
    }
    return Enclosure{hull.lower, hull.upper};
}

std::optional<Enclosure> mixture_read_enclosure(const MixtureReaderContext& context, Enclosure phase,
                                                Enclosure position, Enclosure frequency, double rate) {
    for (const double v : {phase.lower, phase.upper, position.lower, position.upper, frequency.lower,
                           frequency.upper}) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    if (!std::isfinite(rate) || !(rate > 0.0) || context.tables.empty()) {
        return std::nullopt;
    }
    const double limit = 0.45 * rate;
    const Enclosure magnitude = Enclosure::magnitude(frequency);
    const double lo = magnitude.lower;
    const double hi = magnitude.upper;
    const std::size_t count = context.tables.size();
    const auto harmonics = [&](std::size_t m) { return static_cast<double>(context.tables[m].grid_harmonics); };
    ReadHull hull;
    for (std::size_t m = 0; m < count; ++m) {
        const bool last = m + 1 == count;
        // Strict here and >= in the test below, so a single frequency exactly on L / h_m stays
        // with level m at full weight and is not read again from level m + 1.
        if (!last && harmonics(m) * lo > limit) {
            continue;
        }
        double start_end = lo;
        if (m > 0) {
            if (limit >= hi * harmonics(m - 1)) {
                continue;
            }
            // The lower bound of the quotient here and the upper bound for stop_end keep rounding
            // from opening a gap between neighbouring pieces.
            start_end = read_larger(
                Enclosure::div(Enclosure::point(limit), Enclosure::point(harmonics(m - 1))).lower, lo);
        }
        const double stop_end =
            last ? hi
                 : read_smaller(Enclosure::div(Enclosure::add(Enclosure::point(limit), Enclosure{0.0, 0.0}),
                                               Enclosure::point(harmonics(m)))
                                    .upper,
                                hi);
        if (!std::isfinite(start_end) || !std::isfinite(stop_end) || !(start_end <= stop_end)) {
            continue;
        }
        const auto here = frame_read_enclosure(context, m, phase, position);
        if (!here) {
            // A hull without a level the range reaches would not cover the read, so one failure
            // drops the whole result.
            return std::nullopt;
        }
        Enclosure v = *here;
        if (!last) {
            const double top = limit / harmonics(m);
            // Same formulas as range_start and range_width in MixturePlanRow, so keep them in
            // step. With L = 21600 and harmonics 100 then 50, level 0 fades from 108 to 216 Hz and
            // level 1 starts at 216; at 162 Hz the weight is 0.5.
            const double start = m == 0 ? top * 0.5 : limit / harmonics(m - 1);
            const double width = top - start;
            // A level with no fewer harmonics than the one before has no width to fade over;
            // weight 0 reads it alone and avoids the division.
            const Enclosure f =
                width <= 0.0 ? Enclosure{0.0, 0.0}
                             : Enclosure::clamp_into(Enclosure::div(Enclosure::sub(Enclosure{start_end, stop_end},
                                                                                   Enclosure::point(start)),
                                                                    Enclosure::point(width)),
                                                     0.0, 1.0);
            const auto next = frame_read_enclosure(context, m + 1, phase, position);
            if (!next) {
                return std::nullopt;
            }
            v = Enclosure::add(v, Enclosure::mul(f, Enclosure::sub(*next, v)));
        }
        hull.take(v);
    }
    if (!hull.any || !std::isfinite(hull.lower) || !std::isfinite(hull.upper)) {
        return std::nullopt;
    }
    return Enclosure{hull.lower, hull.upper};
}

}  // namespace synth_core::wavetable

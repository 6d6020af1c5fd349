// The wavetable bank builder: frames to harmonic series, series to mip
// levels with their cell polynomials and samples, and every bound of the
// moment road with outward rounding.
//
// Conventions. A frame's series is f(x) = sum over h of 2 Re(z_h e^(2 pi i
// h x)) = 2 (re_h cos 2 pi h x - im_h sin 2 pi h x), x in turns; level l
// keeps harmonics 1..H_l. Its bound B_k = sum over kept h of 2 |z_h| (2 pi
// h)^k / k! is at least |f^(k)(x)| / k! everywhere.
//
// Cells. Cell w of a frame of N samples is the degree-7 Taylor polynomial of
// f at w / N in s = N x - w: c_k(w) = f^(k)(w / N) / k! / N^k =
// Re(sum over h of x_{h,k} e^(2 pi i h w / N)) with x_{h,k} = 2 (2 pi h /
// N)^k / k! i^k z_h. For each k the sums over every w are one inverse
// discrete Fourier transform of size N, computed by a radix-2 FFT on the
// midpoints of enclosures of x_{h,k}. The error of a stored c_k(w) is at
// most sum over h of rad(x_{h,k}) (the inputs) plus the FFT's own: for a
// radix-2 Cooley-Tukey FFT of size 2^t with twiddles within mu of the exact
// ones, |y - fl(y)|_2 <= t eta / (1 - t eta) |y|_2 with eta = mu + gamma_4
// (sqrt 2 + mu), gamma_4 = 4u / (1 - 4u), u = 2^-53 (Higham, Accuracy and
// Stability of Numerical Algorithms, 2nd ed., Theorem 24.2), and |y|_2 =
// sqrt N |x|_2. The twiddles are checked against validated sines and
// cosines to give mu. Inside a cell (0 <= s <= 1) the polynomial differs
// from f by at most that error summed over k plus the Lagrange remainder
// B_8 / N^8: the cell error epsilon. A sample is c_0(w) rounded once to
// binary32.
#include "synth_core/wavetable_bank.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "dsp_core/enclosure.hpp"
#include "dsp_core/turn_proof/trig.hpp"
#include "synth/wavetable/bank.hpp"

namespace synth_core::wavetable {
namespace {

using dsp_core::Enclosure;
using dsp_core::HarmonicCoefficient;
using dsp_core::step_up;

using Series = std::vector<HarmonicCoefficient>;

std::unexpected<WavetableBuildError> refusal(std::string reason) {
    return std::unexpected(WavetableBuildError{std::move(reason)});
}

// Upward sum and product of non-negative numbers.
double up_add(double a, double b) { return Enclosure::add(Enclosure::point(a), Enclosure::point(b)).upper; }
double up_mul(double a, double b) { return Enclosure::mul(Enclosure::point(a), Enclosure::point(b)).upper; }
double up_sqrt(double a) { return step_up(std::sqrt(a)); }  // sqrt is correctly rounded

// 2 |z| rounded up.
double twice_modulus(const HarmonicCoefficient& z) {
    return 2.0 * up_sqrt(up_add(up_mul(z.re, z.re), up_mul(z.im, z.im)));
}

// The radius of an enclosure about its midpoint, and the midpoint.
struct Centred {
    double value = 0.0;
    double radius = 0.0;
};
Centred centred(Enclosure e) {
    const auto mr = Enclosure::midpoint_radius(e);
    return {mr.midpoint, mr.radius};
}

// An in-place iterative radix-2 FFT of size 2^t: y_w = sum over h of x_h
// e^(sign 2 pi i h w / N), with the twiddles of one table.
class Fft {
public:
    explicit Fft(std::size_t n) : n_(n), twiddles_(n / 2) {
        for (std::size_t k = 0; k < n / 2; ++k) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
            twiddles_[k] = {std::cos(angle), std::sin(angle)};
        }
    }
    std::size_t size() const { return n_; }
    const std::vector<std::complex<double>>& twiddles() const { return twiddles_; }

    void transform(std::vector<std::complex<double>>& x, double sign) const {
        for (std::size_t i = 1, j = 0; i < n_; ++i) {
            std::size_t bit = n_ >> 1;
            for (; (j & bit) != 0; bit >>= 1) {
                j ^= bit;
            }
            j ^= bit;
            if (i < j) {
                std::swap(x[i], x[j]);
            }
        }
        for (std::size_t length = 2; length <= n_; length <<= 1) {
            const std::size_t stride = n_ / length;
            for (std::size_t start = 0; start < n_; start += length) {
                for (std::size_t k = 0; k < length / 2; ++k) {
                    const std::complex<double> t = twiddles_[k * stride];
                    const std::complex<double> w{t.real(), sign * t.imag()};
                    const std::complex<double> a = x[start + k];
                    const std::complex<double> b = x[start + k + length / 2];
                    // The complex product written out (no library call, no
                    // fused multiply-add): the error model of the bound.
                    const std::complex<double> wb{w.real() * b.real() - w.imag() * b.imag(),
                                                  w.real() * b.imag() + w.imag() * b.real()};
                    x[start + k] = {a.real() + wb.real(), a.imag() + wb.imag()};
                    x[start + k + length / 2] = {a.real() - wb.real(), a.imag() - wb.imag()};
                }
            }
        }
    }

private:
    std::size_t n_;
    std::vector<std::complex<double>> twiddles_;
};

// t eta / (1 - t eta) for the FFT's size and checked twiddles, rounded up;
// none when a twiddle cannot be checked.
std::optional<double> fft_error_factor(const Fft& fft) {
    double mu = 0.0;
    const double n = static_cast<double>(fft.size());
    for (std::size_t k = 0; k < fft.twiddles().size(); ++k) {
        const auto exact = dsp_core::sincos_turns_enclosure(Enclosure::point(static_cast<double>(k) / n));
        if (!exact) {
            return std::nullopt;
        }
        const std::complex<double> t = fft.twiddles()[k];
        const auto distance = [](double v, Enclosure e) {
            return std::max(Enclosure::sub(Enclosure::point(v), Enclosure::point(e.lower)).upper,
                            Enclosure::sub(Enclosure::point(e.upper), Enclosure::point(v)).upper);
        };
        mu = std::max(mu, up_add(distance(t.real(), exact->cosine), distance(t.imag(), exact->sine)));
    }
    const double u = 0x1p-53;
    const double gamma4 = Enclosure::div(Enclosure::point(4.0 * u), Enclosure::sub(Enclosure::point(1.0),
                                                                                   Enclosure::point(4.0 * u)))
                              .upper;
    const double eta = up_add(mu, up_mul(gamma4, up_add(up_sqrt(2.0), mu)));
    const double t = static_cast<double>(std::countr_zero(fft.size()));
    const double te = up_mul(t, eta);
    const Enclosure factor = Enclosure::div(Enclosure::point(te), Enclosure::sub(Enclosure::point(1.0),
                                                                                 Enclosure::point(te)));
    if (!(factor.lower > 0.0) || !std::isfinite(factor.upper)) {
        return std::nullopt;
    }
    return factor.upper;
}

// The series of one frame source: the amplitudes and phases as they are, or
// the single cycle's discrete Fourier transform (a radix-2 FFT for a power
// of two length, the plain sums otherwise), up to `limit` harmonics. Trailing
// zero harmonics are dropped.
std::expected<Series, WavetableBuildError> frame_series(const WavetableFrameSource& source, std::size_t index,
                                                        std::uint64_t limit) {
    Series series;
    const bool sampled = !source.cycle.empty();
    if (sampled == !source.amplitudes.empty()) {
        return refusal(sampled ? fmt::format("frame {} holds both a cycle and harmonic amplitudes", index)
                               : fmt::format("frame {} holds neither a cycle nor harmonic amplitudes", index));
    }
    if (sampled) {
        const std::size_t n = source.cycle.size();
        if (n < 3 || n > maximum_cycle_samples) {
            return refusal(fmt::format("frame {} is a cycle of {} samples (3 to {})", index, n, maximum_cycle_samples));
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::isfinite(source.cycle[j])) {
                return refusal(fmt::format("sample {} of frame {} is not finite", j, index));
            }
        }
        const std::uint64_t kept = std::min<std::uint64_t>((n - 1) / 2, limit);
        series.resize(kept);
        if (std::has_single_bit(n)) {
            std::vector<std::complex<double>> x(n);
            for (std::size_t j = 0; j < n; ++j) {
                x[j] = {static_cast<double>(source.cycle[j]), 0.0};
            }
            Fft(n).transform(x, -1.0);
            for (std::uint64_t h = 1; h <= kept; ++h) {
                series[h - 1] = {x[h].real() / static_cast<double>(n), x[h].imag() / static_cast<double>(n)};
            }
        } else {
            std::vector<std::complex<double>> turn(n);
            for (std::size_t k = 0; k < n; ++k) {
                const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
                turn[k] = {std::cos(angle), -std::sin(angle)};
            }
            for (std::uint64_t h = 1; h <= kept; ++h) {
                std::complex<double> sum = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    sum += static_cast<double>(source.cycle[j]) * turn[(h * j) % n];
                }
                series[h - 1] = {sum.real() / static_cast<double>(n), sum.imag() / static_cast<double>(n)};
            }
        }
    } else {
        if (!source.phases.empty() && source.phases.size() != source.amplitudes.size()) {
            return refusal(fmt::format("frame {} has {} phases for {} amplitudes", index, source.phases.size(),
                                       source.amplitudes.size()));
        }
        if (source.amplitudes.size() > maximum_bank_harmonics) {
            return refusal(fmt::format("frame {} has {} harmonics (at most {})", index, source.amplitudes.size(),
                                       maximum_bank_harmonics));
        }
        for (std::size_t h = 0; h < source.amplitudes.size(); ++h) {
            const double a = source.amplitudes[h];
            const double phase = source.phases.empty() ? 0.0 : source.phases[h];
            if (!std::isfinite(a) || !std::isfinite(phase)) {
                return refusal(fmt::format("harmonic {} of frame {} is not finite", h + 1, index));
            }
            // a sin(theta + phase) = 2 Re(z e^(i theta)) with z = (a / 2)
            // (sin phase, -cos phase); a phase of 0 gives z = (0, -a / 2).
            series.push_back(phase == 0.0 ? HarmonicCoefficient{0.0, -0.5 * a}
                                          : HarmonicCoefficient{0.5 * a * std::sin(phase), -0.5 * a * std::cos(phase)});
        }
    }
    while (!series.empty() && series.back().re == 0.0 && series.back().im == 0.0) {
        series.pop_back();
    }
    return series;
}

// B_0..B_24 of the first `kept` harmonics, each rounded up.
std::array<double, derivative_bound_count> derivative_bounds(const Series& series, std::uint64_t kept,
                                                             Enclosure two_pi) {
    std::array<double, derivative_bound_count> bounds{};
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(kept, series.size()); ++i) {
        const double m = twice_modulus(series[i]);
        if (m == 0.0) {
            continue;
        }
        const Enclosure rate = Enclosure::scale_by(two_pi, static_cast<double>(i + 1));
        Enclosure power{1.0, 1.0};  // (2 pi h)^k / k!
        for (unsigned k = 0; k < derivative_bound_count; ++k) {
            if (k > 0) {
                power = Enclosure::div(Enclosure::mul(power, rate), Enclosure::point(static_cast<double>(k)));
            }
            bounds[k] = up_add(bounds[k], up_mul(m, power.upper));
        }
    }
    return bounds;
}

// The sum over h in (from, to] of 2 |z_h|, rounded up.
double harmonic_band(const Series& series, std::uint64_t from, std::uint64_t to) {
    double sum = 0.0;
    for (std::uint64_t h = from + 1; h <= std::min<std::uint64_t>(to, series.size()); ++h) {
        sum = up_add(sum, twice_modulus(series[h - 1]));
    }
    return sum;
}

struct FrameCells {
    std::vector<dsp_core::FrameCell> cells;
    std::vector<float> samples;
    double error = 0.0;  // epsilon of this frame
};

// The cells and samples of one frame at one level, with their error bound.
FrameCells frame_cells(const Series& series, std::uint64_t kept, const Fft& fft, double fft_factor, double b8,
                       Enclosure two_pi) {
    const std::size_t n = fft.size();
    const std::uint64_t harmonics = std::min<std::uint64_t>(kept, series.size());
    FrameCells out;
    out.cells.assign(n, dsp_core::FrameCell{});
    // Remainder B_8 / N^8 (N a power of two: an exact scaling, rounded up
    // once for an underflow).
    double error = step_up(std::ldexp(b8, -8 * std::countr_zero(n)));
    std::vector<std::complex<double>> x(n);
    const Enclosure step = Enclosure::scale_by(two_pi, 1.0 / static_cast<double>(n));  // 2 pi / N
    for (unsigned k = 0; k < 8; ++k) {
        std::fill(x.begin(), x.end(), std::complex<double>{});
        double input_error = 0.0;
        double norm_square = 0.0;
        for (std::uint64_t h = 1; h <= harmonics; ++h) {
            const HarmonicCoefficient z = series[h - 1];
            // 2 (2 pi h / N)^k / k!
            Enclosure scale{2.0, 2.0};
            const Enclosure rate = Enclosure::scale_by(step, static_cast<double>(h));
            for (unsigned j = 1; j <= k; ++j) {
                scale = Enclosure::div(Enclosure::mul(scale, rate), Enclosure::point(static_cast<double>(j)));
            }
            // i^k z.
            static constexpr std::array<std::array<int, 4>, 4> turn{{{1, 0, 0, 1}, {0, -1, 1, 0}, {-1, 0, 0, -1},
                                                                     {0, 1, -1, 0}}};
            const auto& r = turn[k % 4];
            const double re = r[0] * z.re + r[1] * z.im;
            const double im = r[2] * z.re + r[3] * z.im;
            const Centred cr = centred(Enclosure::scale_by(scale, re));
            const Centred ci = centred(Enclosure::scale_by(scale, im));
            x[h] = {cr.value, ci.value};
            input_error = up_add(input_error, up_add(cr.radius, ci.radius));
            norm_square = up_add(norm_square, up_add(up_mul(std::fabs(cr.value), std::fabs(cr.value)),
                                                     up_mul(std::fabs(ci.value), std::fabs(ci.value))));
        }
        fft.transform(x, 1.0);
        for (std::size_t w = 0; w < n; ++w) {
            out.cells[w][k] = x[w].real();
        }
        const double norm = up_mul(up_sqrt(static_cast<double>(n)), up_sqrt(norm_square));
        error = up_add(error, up_add(input_error, up_mul(fft_factor, norm)));
    }
    out.samples.resize(n);
    for (std::size_t w = 0; w < n; ++w) {
        out.samples[w] = static_cast<float>(out.cells[w][0]);
    }
    out.error = error;
    return out;
}

std::expected<std::vector<std::uint64_t>, WavetableBuildError> level_plan(const WavetableBankRequest& request,
                                                                          std::uint64_t harmonics) {
    std::vector<std::uint64_t> levels = request.level_harmonics;
    if (levels.empty()) {
        for (std::uint64_t h = std::max<std::uint64_t>(harmonics, 1);; h /= 2) {
            levels.push_back(h);
            if (h == 1) {
                break;
            }
        }
        return levels;
    }
    for (std::size_t l = 0; l < levels.size(); ++l) {
        if (levels[l] < 1 || levels[l] > maximum_bank_harmonics) {
            return refusal(fmt::format("level {} holds {} harmonics (1 to {})", l, levels[l], maximum_bank_harmonics));
        }
        if (l > 0 && levels[l] >= levels[l - 1]) {
            return refusal(fmt::format("level {} holds {} harmonics, not fewer than level {}'s {}", l, levels[l],
                                       l - 1, levels[l - 1]));
        }
    }
    return levels;
}

std::expected<std::uint32_t, WavetableBuildError> frame_length(std::optional<std::uint32_t> requested,
                                                               std::uint64_t harmonics) {
    if (requested) {
        const std::uint32_t n = *requested;
        if (!std::has_single_bit(n) || n < smallest_cell_table || n > largest_cell_table) {
            return refusal(fmt::format("a frame length of {} (a power of two from {} to {})", n, smallest_cell_table,
                                       largest_cell_table));
        }
        if (n <= 2 * harmonics) {
            return refusal(fmt::format("a frame length of {} cannot hold {} harmonics (more than {} samples)", n,
                                       harmonics, 2 * harmonics));
        }
        return n;
    }
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(std::bit_ceil(16 * harmonics), 64, largest_cell_table));
}

}  // namespace

// The frames' series, the levels' harmonic limits, the frame length asked
// for and the samples the bank takes over every level and frame:
// everything a build decides before it allocates the bank itself.
struct WavetableBankPlan::Shape {
    std::vector<Series> frames;
    std::vector<std::uint64_t> levels;
    std::optional<std::uint32_t> frame_length;
    std::uint64_t samples = 0;
};

std::uint64_t WavetableBankPlan::samples() const { return shape_->samples; }

std::expected<WavetableBankPlan, WavetableBuildError> plan_wavetable_bank(const WavetableBankRequest& request) {
    if (request.frames.empty() || request.frames.size() > maximum_bank_frames) {
        return refusal(fmt::format("a bank of {} frames (1 to {})", request.frames.size(), maximum_bank_frames));
    }
    const std::uint64_t limit =
        request.level_harmonics.empty() ? maximum_bank_harmonics : request.level_harmonics.front();
    auto shape = std::make_shared<WavetableBankPlan::Shape>();
    shape->frame_length = request.frame_length;
    std::uint64_t harmonics = 0;
    for (std::size_t f = 0; f < request.frames.size(); ++f) {
        auto series = frame_series(request.frames[f], f, limit);
        if (!series) {
            return std::unexpected(series.error());
        }
        harmonics = std::max<std::uint64_t>(harmonics, series->size());
        shape->frames.push_back(std::move(*series));
    }
    auto levels = level_plan(request, harmonics);
    if (!levels) {
        return std::unexpected(levels.error());
    }
    shape->levels = std::move(*levels);
    // The bank keeps every sample twice as a cell (its cell table and its
    // frame grid, 64 bytes each) beside the sample itself: its size follows
    // the samples over every level and frame.
    for (std::size_t l = 0; l < shape->levels.size(); ++l) {
        const auto n = frame_length(shape->frame_length, shape->levels[l]);
        if (!n) {
            return std::unexpected(WavetableBuildError{fmt::format("level {}: {}", l, n.error().reason)});
        }
        shape->samples += static_cast<std::uint64_t>(*n) * shape->frames.size();
    }
    if (shape->samples > maximum_bank_samples) {
        return refusal(fmt::format("a bank of {} samples over its levels and frames (at most {})", shape->samples,
                                   maximum_bank_samples));
    }
    return WavetableBankPlan(std::move(shape));
}

std::expected<std::shared_ptr<const WavetableBank>, WavetableBuildError> build_wavetable_bank(
    const WavetableBankRequest& request) {
    auto plan = plan_wavetable_bank(request);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    return build_wavetable_bank(*plan);
}

std::expected<std::shared_ptr<const WavetableBank>, WavetableBuildError> build_wavetable_bank(
    const WavetableBankPlan& plan) {
    const WavetableBankPlan::Shape& shape = *plan.shape_;
    const std::vector<Series>& frames = shape.frames;
    const std::vector<std::uint64_t>& levels = shape.levels;
    const auto pi = dsp_core::pi_enclosure();
    if (!pi) {
        return refusal("the enclosure of pi is not available");
    }
    const Enclosure two_pi = Enclosure::scale_by(*pi, 2.0);

    std::vector<WavetableLevel> bank_levels;
    std::vector<double> gains;
    WavetableReconstruction data;
    double magnitude = 0.0;
    double phase_coefficient = 0.0;
    double cell_error = 0.0;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const std::uint64_t kept = levels[l];
        const auto n = frame_length(shape.frame_length, kept);
        const Fft fft(*n);
        const auto factor = fft_error_factor(fft);
        if (!factor) {
            return refusal(fmt::format("level {}: the transform of {} samples has no error bound", l, *n));
        }
        WavetableLevel level;
        level.harmonics = kept;
        LevelReconstruction rows;
        rows.grid_harmonics = kept;
        double gain = 0.0;
        for (const Series& series : frames) {
            FrameSeries frame_series_row;
            frame_series_row.coefficients.assign(
                series.begin(), series.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(kept, series.size())));
            frame_series_row.bounds = derivative_bounds(series, kept, two_pi);
            frame_series_row.zero = frame_series_row.bounds[0] == 0.0;
            FrameCells cells = frame_cells(series, kept, fft, *factor, frame_series_row.bounds[8], two_pi);
            magnitude = std::max(magnitude, frame_series_row.bounds[0]);
            phase_coefficient = std::max(phase_coefficient, frame_series_row.bounds[1]);
            cell_error = std::max(cell_error, cells.error);
            // The cells' values lie within B_0 + epsilon of 0.
            const double reach = up_add(frame_series_row.bounds[0], cells.error);
            rows.fallbacks.push_back({-reach, reach});
            // The level's gain bounds how far it reads from the next poorer
            // level: the harmonics between the two limits (the last level:
            // all it holds).
            const std::uint64_t next = l + 1 < levels.size() ? levels[l + 1] : 0;
            gain = std::max(gain, harmonic_band(series, next, kept));
            level.frames.push_back(std::move(cells.samples));
            rows.grid.frames.push_back(cells.cells);
            rows.cells.push_back(std::move(cells.cells));
            rows.series.push_back(std::move(frame_series_row));
        }
        gains.push_back(gain);
        bank_levels.push_back(std::move(level));
        data.levels.push_back(std::move(rows));
    }
    // The factor entries of level 0's harmonics: e_0 encloses 2 pi h, e_n
    // encloses (2 pi h)^2 / (n (n + 1)).
    data.factors.resize(levels[0]);
    for (std::uint64_t h = 1; h <= levels[0]; ++h) {
        const Enclosure rate = Enclosure::scale_by(two_pi, static_cast<double>(h));
        const Enclosure square = Enclosure::mul(rate, rate);
        data.factors[h - 1].e[0] = rate;
        for (unsigned e = 1; e < 24; ++e) {
            data.factors[h - 1].e[e] = Enclosure::div(square, Enclosure::point(static_cast<double>(e * (e + 1))));
        }
    }
    data.rotor_rate = two_pi;
    // A read differs from the series by the cell error, the binary32
    // rounding of a stored sample (at most 2^-24 of its magnitude, taken
    // twice) and, per unit of morph, by at most the distance between two
    // frames (2 M).
    data.errors.magnitude = magnitude;
    data.errors.phase = phase_coefficient;
    data.errors.position = up_mul(2.0, magnitude);
    data.errors.cell = cell_error;
    data.errors.constant = up_add(cell_error, up_mul(std::ldexp(1.0, -23), up_add(magnitude, cell_error)));
    for (const double v : {magnitude, phase_coefficient, data.errors.position, cell_error, data.errors.constant}) {
        if (!std::isfinite(v)) {
            return refusal("the frames' bounds pass the binary64 range");
        }
    }
    auto bank = WavetableBank::create(std::move(bank_levels), std::move(gains), std::move(data));
    if (!bank) {
        return refusal(bank.error().reason);
    }
    return std::move(*bank);
}

}  // namespace synth_core::wavetable

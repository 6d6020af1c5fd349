// The mixture integrator over whole output intervals: the entry's checks,
// the slot driver with its panel stack, stable panel completion and the
// boundary ledger, and the proof that matters: on builder banks every
// slot's eight moments contain the moments of the exact trajectory
// interpolant over the bank's series, computed in MPFR.
#include <gtest/gtest.h>
#include <mpfr.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion/candidates/completion.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/integrator.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/admission.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/driver.hpp"
#include "dsp_core/gauss16.hpp"
#include "test_support/allocation_counter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;

constexpr double mix_inf = std::numeric_limits<double>::infinity();
constexpr double mix_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double output_rate = 48000.0;
// The plans run at 16 kHz: the first level's crossfade spans 450..900 Hz,
// the second level's 900..1800 Hz (limits 8, 4 and 2 harmonics).
constexpr double plan_rate = 16000.0;

pr::MixtureIntegrator moment20_settings(double tolerance = 3.75e-7, double share = 0.25,
                                        std::uint32_t panel_budget = 16384, std::uint32_t component_budget = 81920,
                                        std::uint32_t boundary_budget = 64, std::uint8_t max_depth = 32) {
    return *pr::MixtureIntegrator::make(tolerance, share, panel_budget, component_budget, boundary_budget, max_depth,
                                        dsp_core::simd_has_avx2());
}

// ------------------------------------------------------------------ banks

const std::vector<wt::testing::HarmonicList> four_frames = {
    {{0.125, 0.0625}, {0.0, -0.0625}, {0.03125, 0.0}, {0.0, 0.015625}, {0.0078125, 0.0}, {0.0, 0.00390625},
     {0.001953125, 0.0}, {0.0, 0.0009765625}},
    {{0.0, 0.1875}, {0.046875, 0.0}, {0.0, 0.0234375}, {0.01171875, 0.0}, {0.0, 0.005859375}, {0.0029296875, 0.0},
     {0.0, 0.00146484375}, {0.000732421875, 0.0}},
    {{0.1875, 0.0}, {0.0, 0.09375}, {-0.03125, 0.0}, {0.0, 0.0078125}, {0.00390625, 0.0}, {0.0, -0.001953125},
     {0.0009765625, 0.0}, {0.0, 0.00048828125}},
    {{-0.125, 0.125}, {0.0625, 0.0}, {0.0, 0.03125}, {-0.015625, 0.0}, {0.0, 0.0078125}, {0.00390625, 0.0},
     {0.0, 0.001953125}, {0.0009765625, 0.0}},
};

wt::testing::BankRecipe one_frame_recipe() {
    wt::testing::BankRecipe recipe;
    recipe.frames = {four_frames[0]};
    recipe.harmonics = {8};
    recipe.lengths = {256};
    return recipe;
}

wt::testing::BankRecipe crossfade_recipe() {
    wt::testing::BankRecipe recipe;
    recipe.frames = four_frames;
    recipe.harmonics = {8, 4, 2};
    recipe.lengths = {256, 256, 256};
    return recipe;
}

// The recipe's bank with its parts changed first.
std::shared_ptr<const wt::WavetableBank> changed_bank(const wt::testing::BankRecipe& recipe,
                                                      const std::function<void(wt::testing::BankParts&)>& change) {
    auto parts = wt::testing::build_test_bank_parts(recipe);
    change(parts);
    auto bank =
        wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains), std::move(parts.reconstruction));
    EXPECT_TRUE(bank.has_value());
    return *bank;
}

struct BankFixture {
    wt::testing::BankRecipe recipe;
    std::shared_ptr<const wt::WavetableBank> bank;
    wt::WavetableMixturePlan plan;

    BankFixture(wt::testing::BankRecipe r, std::shared_ptr<const wt::WavetableBank> b)
        : recipe(std::move(r)), bank(std::move(b)), plan(make_plan(bank, recipe.harmonics.size())) {}

    static wt::WavetableMixturePlan make_plan(const std::shared_ptr<const wt::WavetableBank>& bank,
                                              std::size_t levels) {
        auto plan = wt::WavetableMixturePlan::prepare({bank, plan_rate, levels, 0}, std::nullopt);
        EXPECT_TRUE(plan.has_value());
        return std::move(*plan);
    }
};

const BankFixture& one_frame_bank() {
    static const BankFixture fixture(one_frame_recipe(), wt::testing::build_test_bank(one_frame_recipe()));
    return fixture;
}
const BankFixture& crossfade_bank() {
    static const BankFixture fixture(crossfade_recipe(), wt::testing::build_test_bank(crossfade_recipe()));
    return fixture;
}
// The cell error of 1e-3 makes every reader-polynomial completion decline.
const BankFixture& coarse_cell_bank() {
    static const BankFixture fixture(crossfade_recipe(), changed_bank(crossfade_recipe(), [](auto& parts) {
                                         parts.reconstruction.errors.cell = 1e-3;
                                     }));
    return fixture;
}

// ------------------------------------------------------------ trajectories

// Components at output-sample offset x (nodes at x = -9..10): phase
// (turns), phase modulation (radians), amplitude, position, frequency (Hz).
using TrajectoryLaw = std::function<std::array<double, 5>(double)>;

struct TrajectoryCase {
    pr::CardinalPolynomial polynomial{};
    std::vector<double> kinks;  // times in (0, 1) where the mixture weights bend
};

pr::CardinalPolynomial sampled(const TrajectoryLaw& law, bool linear = false, double increment = 0.0) {
    pr::CardinalPolynomial p;
    p.linear = linear;
    p.increment = increment;
    for (std::size_t j = 0; j < pr::trajectory_node_count; ++j) {
        const auto v = law(static_cast<double>(j) - 9.0);
        for (std::size_t k = 0; k < pr::trajectory_component_count; ++k) {
            p.samples[j * pr::trajectory_component_count + k] = v[k];
        }
    }
    return p;
}

// A held note: the phase moves at f / 48000 turns per sample, nothing else
// moves.
pr::CardinalPolynomial held_note(double phase0, double frequency, double amplitude, double position) {
    const double increment = frequency / output_rate;
    return sampled(
        [=](double x) {
            return std::array<double, 5>{phase0 + increment * x, 0.0, amplitude, position, frequency};
        },
        true, increment);
}

// ------------------------------------------------------------ MPFR model

constexpr mpfr_prec_t reference_bits = 128;

struct Real {
    mpfr_t v;
    Real() {
        mpfr_init2(v, reference_bits);
        mpfr_set_zero(v, 1);
    }
    explicit Real(double x) : Real() { mpfr_set_d(v, x, MPFR_RNDN); }
    ~Real() { mpfr_clear(v); }
    Real(const Real& other) : Real() { mpfr_set(v, other.v, MPFR_RNDN); }
    Real& operator=(const Real& other) {
        mpfr_set(v, other.v, MPFR_RNDN);
        return *this;
    }
};

// The exact moments of one interval: the Lagrange interpolant of the
// trajectory's samples (the phase the line through node 9 when `linear`),
// the total phase phase + modulation / 6.283185307179586, the mixture of
// the classified frames and levels of the bank's series, integrated against
// each slot's Bernstein lanes by 16-point Gauss-Legendre on every piece
// between the kinks of the mixture weights.
class ExactInterval {
public:
    ExactInterval(const BankFixture& bank, const TrajectoryCase& c) : bank_(bank), case_(c) {
        for (std::size_t j = 0; j < 20; ++j) {
            // w_j = 1 / prod over m != j of (x_j - x_m), x = j - 9.
            mpfr_set_ui(weights_[j].v, 1, MPFR_RNDN);
            for (std::size_t m = 0; m < 20; ++m) {
                if (m != j) {
                    mpfr_div_si(weights_[j].v, weights_[j].v, static_cast<long>(j) - static_cast<long>(m),
                                MPFR_RNDN);
                }
            }
        }
    }

    std::array<std::array<double, 8>, 32> moments() {
        std::array<std::array<double, 8>, 32> out{};
        for (std::size_t slot = 0; slot < 32; ++slot) {
            std::vector<double> cuts = {0.0};
            for (const double kink : case_.kinks) {
                const double s = kink * 32.0 - static_cast<double>(slot);
                if (s > 0.0 && s < 1.0) {
                    cuts.push_back(s);
                }
            }
            cuts.push_back(1.0);
            std::sort(cuts.begin(), cuts.end());
            std::array<Real, 8> sums{};
            for (std::size_t piece = 0; piece + 1 < cuts.size(); ++piece) {
                for (std::size_t q = 0; q < 16; ++q) {
                    const auto node = dsp_core::gauss16_node(q, cuts[piece], cuts[piece + 1]);
                    const double s = 0.5 * (node->node.lower + node->node.upper);
                    const double w = 0.5 * (node->weight.lower + node->weight.upper);
                    Real value;
                    mixture_at(slot, s, value);
                    for (std::size_t k = 0; k < 8; ++k) {
                        static constexpr unsigned binomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};
                        mpfr_set_ui(term_.v, binomial7[k], MPFR_RNDN);
                        for (std::size_t i = 0; i < 7; ++i) {
                            mpfr_mul_d(term_.v, term_.v, i < k ? s : 1.0 - s, MPFR_RNDN);
                        }
                        mpfr_mul(term_.v, term_.v, value.v, MPFR_RNDN);
                        mpfr_mul_d(term_.v, term_.v, w, MPFR_RNDN);
                        mpfr_add(sums[k].v, sums[k].v, term_.v, MPFR_RNDN);
                    }
                }
            }
            for (std::size_t k = 0; k < 8; ++k) {
                out[slot][k] = mpfr_get_d(sums[k].v, MPFR_RNDN);
            }
        }
        return out;
    }

private:
    // The interpolant of component k at tau (output samples from node 9).
    void component(std::size_t k, const Real& tau, Real& out) {
        mpfr_set_zero(out.v, 1);
        // l(tau) sum over j of w_j / (tau - x_j) y_j
        mpfr_set_ui(product_.v, 1, MPFR_RNDN);
        for (std::size_t j = 0; j < 20; ++j) {
            mpfr_sub_si(diff_.v, tau.v, static_cast<long>(j) - 9, MPFR_RNDN);
            mpfr_mul(product_.v, product_.v, diff_.v, MPFR_RNDN);
            mpfr_div(term2_.v, weights_[j].v, diff_.v, MPFR_RNDN);
            mpfr_mul_d(term2_.v, term2_.v, case_.polynomial.sample(j, k), MPFR_RNDN);
            mpfr_add(out.v, out.v, term2_.v, MPFR_RNDN);
        }
        mpfr_mul(out.v, out.v, product_.v, MPFR_RNDN);
    }

    void wave(std::size_t level, std::size_t frame, const Real& c1, const Real& s1, Real& out) {
        const auto& list = bank_.recipe.frames[frame];
        const std::size_t kept = std::min<std::size_t>(bank_.recipe.harmonics[level], list.size());
        mpfr_set_zero(out.v, 1);
        mpfr_set(ch_.v, c1.v, MPFR_RNDN);
        mpfr_set(sh_.v, s1.v, MPFR_RNDN);
        for (std::size_t h = 0; h < kept; ++h) {
            mpfr_mul_d(term2_.v, ch_.v, 2.0 * list[h].re, MPFR_RNDN);
            mpfr_add(out.v, out.v, term2_.v, MPFR_RNDN);
            mpfr_mul_d(term2_.v, sh_.v, 2.0 * list[h].im, MPFR_RNDN);
            mpfr_sub(out.v, out.v, term2_.v, MPFR_RNDN);
            // (c, s) times (c1, s1)
            mpfr_mul(diff_.v, ch_.v, c1.v, MPFR_RNDN);
            mpfr_mul(term2_.v, sh_.v, s1.v, MPFR_RNDN);
            mpfr_sub(diff_.v, diff_.v, term2_.v, MPFR_RNDN);
            mpfr_mul(term2_.v, sh_.v, c1.v, MPFR_RNDN);
            mpfr_mul(sh_.v, ch_.v, s1.v, MPFR_RNDN);
            mpfr_add(sh_.v, sh_.v, term2_.v, MPFR_RNDN);
            mpfr_set(ch_.v, diff_.v, MPFR_RNDN);
        }
    }

    void mixture_at(std::size_t slot, double s, Real& out) {
        Real tau(s);
        mpfr_add_ui(tau.v, tau.v, slot, MPFR_RNDN);
        mpfr_div_ui(tau.v, tau.v, 32, MPFR_RNDN);
        const pr::CardinalPolynomial& p = case_.polynomial;
        Real phase, modulation, amplitude, position, frequency;
        if (p.linear) {
            mpfr_mul_d(phase.v, tau.v, p.increment, MPFR_RNDN);
            mpfr_add_d(phase.v, phase.v, p.sample(9, 0), MPFR_RNDN);
        } else {
            component(0, tau, phase);
        }
        component(1, tau, modulation);
        component(2, tau, amplitude);
        component(3, tau, position);
        component(4, tau, frequency);
        mpfr_div_d(modulation.v, modulation.v, pr::trajectory_two_pi, MPFR_RNDN);
        mpfr_add(phase.v, phase.v, modulation.v, MPFR_RNDN);
        mpfr_frac(phase.v, phase.v, MPFR_RNDN);
        Real angle, c1, s1;
        mpfr_const_pi(angle.v, MPFR_RNDN);
        mpfr_mul_2ui(angle.v, angle.v, 1, MPFR_RNDN);
        mpfr_mul(angle.v, angle.v, phase.v, MPFR_RNDN);
        mpfr_sin_cos(s1.v, c1.v, angle.v, MPFR_RNDN);

        // Levels: the first row whose limit holds |f| times its harmonics,
        // crossfaded towards the next by (|f| - start) / width.
        const auto& rows = bank_.plan.rows();
        Real magnitude;
        mpfr_abs(magnitude.v, frequency.v, MPFR_RNDN);
        const double af = mpfr_get_d(magnitude.v, MPFR_RNDN);
        std::size_t row = rows.size() - 1;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (bank_.plan.limit() >= af * static_cast<double>(rows[i].harmonic_count)) {
                row = i;
                break;
            }
        }
        Real q;
        if (row + 1 < rows.size() && rows[row].range_width > 0.0) {
            mpfr_sub_d(q.v, magnitude.v, rows[row].range_start, MPFR_RNDN);
            mpfr_div_d(q.v, q.v, rows[row].range_width, MPFR_RNDN);
            if (mpfr_cmp_ui(q.v, 0) < 0) {
                mpfr_set_zero(q.v, 1);
            }
            if (mpfr_cmp_ui(q.v, 1) > 0) {
                mpfr_set_ui(q.v, 1, MPFR_RNDN);
            }
        }
        // Frames: x = clamp(p, 0, 1) (frames - 1), blended between floor(x)
        // and the next frame.
        const std::size_t frames = bank_.recipe.frames.size();
        Real x, frac;
        std::size_t first_frame = 0;
        if (frames > 1) {
            mpfr_set(x.v, position.v, MPFR_RNDN);
            if (mpfr_cmp_ui(x.v, 0) < 0) {
                mpfr_set_zero(x.v, 1);
            }
            if (mpfr_cmp_ui(x.v, 1) > 0) {
                mpfr_set_ui(x.v, 1, MPFR_RNDN);
            }
            mpfr_mul_ui(x.v, x.v, frames - 1, MPFR_RNDN);
            first_frame = std::min<std::size_t>(static_cast<std::size_t>(mpfr_get_d(x.v, MPFR_RNDD)), frames - 2);
            mpfr_sub_ui(frac.v, x.v, first_frame, MPFR_RNDN);
        }
        mpfr_set_zero(out.v, 1);
        Real level_weight, frame_weight, value;
        for (std::size_t li = 0; li < 2; ++li) {
            const std::size_t level = std::min(row + li, rows.size() - 1);
            if (li == 0) {
                mpfr_ui_sub(level_weight.v, 1, q.v, MPFR_RNDN);
            } else {
                mpfr_set(level_weight.v, q.v, MPFR_RNDN);
            }
            if (mpfr_zero_p(level_weight.v)) {
                continue;
            }
            for (std::size_t fi = 0; fi < (frames > 1 ? 2u : 1u); ++fi) {
                if (frames == 1) {
                    mpfr_set_ui(frame_weight.v, 1, MPFR_RNDN);
                } else if (fi == 0) {
                    mpfr_ui_sub(frame_weight.v, 1, frac.v, MPFR_RNDN);
                } else {
                    mpfr_set(frame_weight.v, frac.v, MPFR_RNDN);
                }
                if (mpfr_zero_p(frame_weight.v)) {
                    continue;
                }
                wave(level, first_frame + fi, c1, s1, value);
                mpfr_mul(value.v, value.v, level_weight.v, MPFR_RNDN);
                mpfr_mul(value.v, value.v, frame_weight.v, MPFR_RNDN);
                mpfr_add(out.v, out.v, value.v, MPFR_RNDN);
            }
        }
        mpfr_mul(out.v, out.v, amplitude.v, MPFR_RNDN);
    }

    const BankFixture& bank_;
    const TrajectoryCase& case_;
    std::array<Real, 20> weights_{};
    Real product_, diff_, term_, term2_, ch_, sh_;
};

// Containment of the exact value with a margin for the quadrature's and the
// reference's own rounding.
bool contains_exact(Enclosure e, double exact) {
    const double slack = 1e-15 * (std::fabs(exact) + 1e-6);
    return e.lower <= exact + slack && exact - slack <= e.upper;
}

void expect_contains_references(const BankFixture& bank, const TrajectoryCase& c, const pr::IntervalMoments& m) {
    ExactInterval exact(bank, c);
    const auto reference = exact.moments();
    for (std::size_t slot = 0; slot < 32; ++slot) {
        for (std::size_t k = 0; k < 8; ++k) {
            const Enclosure e = m.slots[slot].moments[k];
            EXPECT_TRUE(contains_exact(e, reference[slot][k]))
                << "slot " << slot << " lane " << k << ": [" << e.lower << ", " << e.upper << "] misses "
                << reference[slot][k];
            EXPECT_LE(m.slots[slot].radii[k], 3.75e-7) << "slot " << slot << " lane " << k;
        }
    }
}

std::expected<pr::IntervalMoments, pr::PhaseMixtureIntegrationError> integrate(
    const pr::MixtureIntegrator& settings, const pr::CardinalPolynomial& trajectory, const BankFixture& bank,
    pr::PhaseMixtureWork& work) {
    return pr::MixtureIntegrator::integrate_interval(settings, trajectory, bank.plan, work);
}

// ---------------------------------------------------------- containment

struct HeldCase {
    const char* name;
    const BankFixture& (*bank)();
    double phase0;
    double frequency;
    double amplitude;
    double position;
};

TEST(MixtureIntegrator, HeldNotesContainTheExactMoments) {
    const HeldCase cases[] = {
        {"one frame 300 Hz", one_frame_bank, 0.125, 300.0, 0.5, 0.5},
        {"one frame 700 Hz", one_frame_bank, 0.8, 700.0, 0.75, 0.25},
        {"one frame 1000 Hz", one_frame_bank, 3.3, 1000.0, 0.25, 0.0},
        {"crossfade, position 0.5, 300 Hz", crossfade_bank, 0.0, 300.0, 0.5, 0.5},
        {"crossfade, position 0.25, blend 600 Hz", crossfade_bank, 0.4, 600.0, 0.5, 0.25},
        {"crossfade, position 0.8, 1200 Hz", crossfade_bank, 0.9, 1200.0, 0.6, 0.8},
        {"crossfade, position 0.3, 2000 Hz", crossfade_bank, 0.2, 2000.0, 0.4, 0.3},
        {"crossfade, position 0.9, 450 Hz", crossfade_bank, 0.7, 450.0, 0.5, 0.9},
        {"series, position 0.5, 300 Hz", coarse_cell_bank, 0.0, 300.0, 0.5, 0.5},
        {"series, position 0.25, blend 600 Hz", coarse_cell_bank, 0.4, 600.0, 0.5, 0.25},
        {"series, position 0.8, 1200 Hz", coarse_cell_bank, 0.9, 1200.0, 0.6, 0.8},
        {"series, position 0.6, 1700 Hz", coarse_cell_bank, 0.55, 1700.0, 0.3, 0.6},
        {"series, position 0.1, 800 Hz", coarse_cell_bank, 5.25, 800.0, 0.8, 0.1},
        {"series, position 0.45, 250 Hz", coarse_cell_bank, 0.01, 250.0, 0.5, 0.45},
        {"series, position 0.7, 1000 Hz", coarse_cell_bank, 0.3, 1000.0, 0.5, 0.7},
        {"series, position 0.95, 2400 Hz", coarse_cell_bank, 0.66, 2400.0, 0.2, 0.95},
    };
    const auto settings = moment20_settings();
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BankFixture& bank = c.bank();
        TrajectoryCase trajectory{held_note(c.phase0, c.frequency, c.amplitude, c.position), {}};
        pr::PhaseMixtureWork work;
        const auto result = integrate(settings, trajectory.polynomial, bank, work);
        ASSERT_TRUE(result.has_value()) << pr::debug_string(result.error());
        expect_contains_references(bank, trajectory, *result);
        const bool series_route = &bank == &coarse_cell_bank();
        if (series_route) {
            EXPECT_EQ(work.reader_polynomial_admitted_panels, 0u);
            EXPECT_GT(work.derivative_anchor_completion_attempts + work.taylor_completion_attempts, 0u);
        } else {
            EXPECT_GT(work.reader_polynomial_admitted_panels, 0u) << pr::debug_string(work);
        }
        // A one-ulp change of one position node takes the interval off the
        // affine pass; both results hold the same exact moments.
        TrajectoryCase moved = trajectory;
        double& node = moved.polynomial.samples[3];
        node = std::nextafter(node, 2.0);
        pr::PhaseMixtureWork moved_work;
        const auto general = integrate(settings, moved.polynomial, bank, moved_work);
        ASSERT_TRUE(general.has_value()) << pr::debug_string(general.error());
        for (std::size_t slot = 0; slot < 32; ++slot) {
            for (std::size_t k = 0; k < 8; ++k) {
                const Enclosure a = result->slots[slot].moments[k];
                const Enclosure b = general->slots[slot].moments[k];
                EXPECT_TRUE(a.lower <= b.upper && b.lower <= a.upper) << "slot " << slot << " lane " << k;
            }
        }
    }
}

struct MovingCase {
    const char* name;
    const BankFixture& (*bank)();
    TrajectoryCase trajectory;
};

// A glide: the frequency moves by `rate` Hz per sample, the phase follows.
TrajectoryCase glide(double phase0, double f9, double rate, double amplitude, double position) {
    return {sampled([=](double x) {
                const double phase = phase0 + (f9 * x + 0.5 * rate * x * x) / output_rate;
                return std::array<double, 5>{phase, 0.0, amplitude, position, f9 + rate * x};
            }),
            {}};
}

// A morph sweep: the position moves by `rate` per sample through frame
// boundaries (kinks of the frame weights at multiples of 1/3).
TrajectoryCase morph(double phase0, double frequency, double p9, double rate) {
    const double increment = frequency / output_rate;
    TrajectoryCase c{sampled([=](double x) {
                         return std::array<double, 5>{phase0 + increment * x, 0.0, 0.5, p9 + rate * x, frequency};
                     }),
                     {}};
    for (int k = 1; k < 3; ++k) {
        const double tau = (k / 3.0 - p9) / rate;
        if (tau > 0.0 && tau < 1.0) {
            c.kinks.push_back(tau);
        }
    }
    return c;
}

// Vibrato of `depth` Hz with a period of `period` samples, a phase
// modulation of `modulation` radians and a slow amplitude ramp.
TrajectoryCase vibrato(double phase0, double f0, double depth, double period, double modulation,
                       double position) {
    const double w = 2.0 * M_PI / period;
    return {sampled([=](double x) {
                const double phase = phase0 + (f0 * x - depth / w * std::cos(w * x)) / output_rate;
                return std::array<double, 5>{phase, modulation * std::sin(0.7 * x), 0.5 + 0.01 * x, position,
                                             f0 + depth * std::sin(w * x)};
            }),
            {}};
}

TEST(MixtureIntegrator, MovingNotesContainTheExactMoments) {
    const MovingCase cases[] = {
        {"glide 520 Hz up 250 per sample", crossfade_bank, glide(0.1, 520.0, 250.0, 0.5, 0.5)},
        {"glide 880 Hz down 300", crossfade_bank, glide(0.7, 880.0, -300.0, 0.5, 0.25)},
        {"glide 1000 Hz up 600", crossfade_bank, glide(0.3, 1000.0, 600.0, 0.4, 0.8)},
        {"glide 600 Hz up 100, one frame", one_frame_bank, glide(0.0, 600.0, 100.0, 0.5, 0.0)},
        {"glide series 500 Hz up 300", coarse_cell_bank, glide(0.2, 500.0, 300.0, 0.5, 0.6)},
        {"glide series 1700 Hz down 700", coarse_cell_bank, glide(0.9, 1700.0, -700.0, 0.3, 0.4)},
        {"morph up through 1/3", crossfade_bank, morph(0.2, 400.0, 0.32, 0.03)},
        {"morph down through 2/3", crossfade_bank, morph(0.6, 1200.0, 0.68, -0.05)},
        {"morph up from 0.6 at blend 700 Hz", crossfade_bank, morph(0.45, 700.0, 0.6, 0.1)},
        {"morph series through 1/3", coarse_cell_bank, morph(0.2, 400.0, 0.3, 0.05)},
        {"morph series inside a frame", coarse_cell_bank, morph(0.33, 2000.0, 0.4, 0.2)},
        {"vibrato one frame", one_frame_bank, vibrato(0.0, 500.0, 20.0, 12.0, 0.0, 0.0)},
        {"vibrato with modulation", one_frame_bank, vibrato(0.4, 300.0, 10.0, 16.0, 0.3, 0.0)},
        {"vibrato crossfade", crossfade_bank, vibrato(0.25, 1200.0, 50.0, 10.0, 0.0, 0.5)},
        {"vibrato crossfade with modulation", crossfade_bank, vibrato(0.8, 650.0, 30.0, 14.0, 0.5, 0.2)},
        {"vibrato series", coarse_cell_bank, vibrato(0.1, 1300.0, 60.0, 9.0, 0.2, 0.7)},
    };
    const auto settings = moment20_settings();
    for (const MovingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BankFixture& bank = c.bank();
        pr::PhaseMixtureWork work;
        const auto result = integrate(settings, c.trajectory.polynomial, bank, work);
        ASSERT_TRUE(result.has_value()) << pr::debug_string(result.error());
        expect_contains_references(bank, c.trajectory, *result);
        std::uint64_t panels = 0;
        for (const auto& slot : result->slots) {
            panels += slot.panels;
        }
        EXPECT_EQ(panels, result->candidate_panels);
        EXPECT_EQ(result->candidate_panels, work.candidate_panels);
    }
}

}  // namespace

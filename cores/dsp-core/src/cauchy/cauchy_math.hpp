// The pieces of the Cauchy bounds that the phase plan cache stores.
#pragma once

#include <optional>

#include "dsp_core/cauchy/bounds.hpp"

namespace dsp_core::detail {

// sum over k = 1..19 of k s_k h^k, plain binary64 (Horner, then times h).
double cauchy_log_slope(const CauchyPlan& plan, double h);
// sum over k = 1..19 of s_k rho^k in enclosure arithmetic.
Enclosure cauchy_phase_majorant(const CauchyPlan& plan, double rho);
// exp_upper_bound of the upper end of 2 pi b times the majorant.
std::optional<double> cauchy_exponential(Enclosure two_pi_b, Enclosure majorant);

}  // namespace dsp_core::detail

// Reverse-mode gradient of the solar first-order flux correction row
// (solar_fo_flux_correction_row in first_order.h): the cotangents of its
// inputs from the cotangent of its four blocks of level values.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/row_model.h"

TARNEL_ROWS_BEGIN

// Scratch elements per row: the exact and the scaled depth below each
// layer's top, then their running cotangents.
TARNEL_HD inline int64_t solar_fo_flux_backward_workspace(int nlay) { return 2 * clamped_layers(nlay); }

// Values per row of the packed cotangents: tau, omega, scaling (nlay each),
// then surface_reflectance and flux_factor.
TARNEL_HD inline int64_t solar_fo_flux_backward_width(int nlay) { return 3 * int64_t(nlay) + 2; }

// With X_k and S_k the exact and the scaled optical depth below level k
// (X = S with delta-M scaled exact depths, else the raw depth), N = F mu0 rho,
// b1 = N exp(-X_0 / mu0) and b2 = N exp(-S_0 / mu0), the forward row writes
//   up_k = net_k = b1 2 E3(X_k) - 2 c b2 t_k,   down_k = 0,
//   mean_k = b1 E2(X_k) / (2 pi) - b2 t_k / (2 pi),   t_k = exp(-S_k / c),
// with 2 E3 = 1, E2 = 1 where X_k <= 0 and both 0 beyond the cut-off. Since
// d(2 E3)/dX = -2 E2 and dE2/dX = -E1, one top-down pass over the levels
// recomputes the forward and sums the cotangents of X_k and S_k over the
// levels above each layer (a layer's thickness enters the depth of every
// level above it); b1 and b2, whose depths cover every layer, add theirs in a
// second pass over the layers. The gradient at a branch is that of the
// branch taken: zero through a level with nothing below it (X_k <= 0) and
// through depths beyond the cut-off.
template <typename L>
struct SurfaceBeams {
  L exact_trans;   // exp(-X_0 / mu0)
  L scaled_trans;  // exp(-S_0 / mu0)
  L b1;            // N exp(-X_0 / mu0)
  L b2;            // N exp(-S_0 / mu0)
};

template <typename L>
struct SurfaceBeamAdjoints {
  L b1;
  L b2;
};

// The beams reaching the surface, N = F mu0 rho times their transmittances.
template <typename L>
TARNEL_HD SurfaceBeams<L> solar_fo_flux_surface_beams(int nlay, L mu0, bool do_optical_deltam_scaling, const L* tau,
                                                       const L* omega, const L* scaling,
                                                       const L* surface_reflectance, const L* flux_factor) {
  using T = LaneScalar<L>;
  const L one = L(T(1));
  L scaled_depth = L(T(0));
  L raw_depth = L(T(0));
  for (int n = 0; n < nlay; ++n) {
    scaled_depth = scaled_depth + (one - omega[n] * scaling[n]) * tau[n];
    raw_depth = raw_depth + tau[n];
  }
  const L reflected = flux_factor[0] * mu0 * surface_reflectance[0];
  SurfaceBeams<L> beams;
  beams.exact_trans = transmittance((do_optical_deltam_scaling ? scaled_depth : raw_depth) / mu0);
  beams.scaled_trans = transmittance(scaled_depth / mu0);
  beams.b1 = reflected * beams.exact_trans;
  beams.b2 = reflected * beams.scaled_trans;
  return beams;
}

// X_k and S_k below each layer's top as the forward row sums them, from the
// surface up.
template <typename L>
TARNEL_HD void solar_fo_flux_depths_below(int nlay, bool do_optical_deltam_scaling, const L* tau, const L* omega,
                                          const L* scaling, L* exact_below, L* scaled_below) {
  using T = LaneScalar<L>;
  const L one = L(T(1));
  L exact_depth = L(T(0));
  L scaled_depth = L(T(0));
  for (int k = nlay - 1; k >= 0; --k) {
    const L scaled = (one - omega[k] * scaling[k]) * tau[k];
    exact_depth = exact_depth + (do_optical_deltam_scaling ? scaled : tau[k]);
    scaled_depth = scaled_depth + scaled;
    exact_below[k] = exact_depth;
    scaled_below[k] = scaled_depth;
  }
}

// The levels top-down: each level's cotangent of X_k and S_k, summed over
// the levels above each layer into exact_adj and scaled_adj (which hold the
// depths below on entry: each slot is read before its sum replaces it).
// Returns the cotangents of b1 and b2.
template <typename L>
TARNEL_HD SurfaceBeamAdjoints<L> solar_fo_flux_level_adjoints(int nlay, L stream_value,
                                                               const SurfaceBeams<L>& beams, const L* grad_out,
                                                               L* exact_adj, L* scaled_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const L two_pi = L(T(6.283185307179586));
  const L two_stream_weight = L(T(2)) * stream_value;
  const int levels = nlay + 1;
  L b1_adj = zero;
  L b2_adj = zero;
  L exact_sum = zero;
  L scaled_sum = zero;
  for (int k = 0; k < levels; ++k) {
    const L exact_depth = k < nlay ? exact_adj[k] : zero;
    const L scaled_depth = k < nlay ? scaled_adj[k] : zero;
    const L correction_adj = grad_out[k] + grad_out[2 * levels + k];  // up and net
    const L mean_adj = grad_out[3 * levels + k];
    const LaneMask<L> empty = exact_depth <= zero;
    const LaneMask<L> inside = Lane<L>::negate(Lane<L>::either(empty, exact_depth > L(exp_cutoff<T>())));
    // E1 only where the forward row takes it; elsewhere at 1, a harmless point.
    const L x = select(inside, exact_depth, one);
    const L e = lane_exp_once(-x);
    const L e1 = exponential_integral_e1(x, e);
    const L e2 = e - x * e1;
    const L flux_part = select(inside, e - x * e2, select(empty, one, zero));  // 2 E3
    const L mean_part = select(inside, e2, select(empty, one, zero));          // E2
    b1_adj = b1_adj + correction_adj * flux_part + mean_adj * mean_part / two_pi;
    const L exact_level_adj =
        select(inside, -(correction_adj * (L(T(2)) * e2) + mean_adj * e1 / two_pi) * beams.b1, zero);
    const L two_stream = transmittance(scaled_depth / stream_value);
    const L two_stream_adj = -(correction_adj * two_stream_weight + mean_adj / two_pi);
    b2_adj = b2_adj + two_stream_adj * two_stream;
    // t_k = exp(-S_k / c); a cut-off t_k is the stored 0 and passes none.
    const L scaled_level_adj = -(two_stream_adj * beams.b2) * two_stream / stream_value;
    exact_sum = exact_sum + exact_level_adj;
    scaled_sum = scaled_sum + scaled_level_adj;
    if (k < nlay) {
      exact_adj[k] = exact_sum;
      scaled_adj[k] = scaled_sum;
    }
  }
  return {b1_adj, b2_adj};
}

// grad_out holds the four blocks (up, down, net, mean) of nlay + 1 values;
// grad receives the packed cotangents (solar_fo_flux_backward_width). L is
// the lane type (common.h).
template <typename L>
TARNEL_HD void solar_fo_flux_correction_backward_row(int nlay, L stream_value, L mu0, bool do_optical_deltam_scaling,
                                                     const L* tau, const L* omega, const L* scaling,
                                                     const L* surface_reflectance, const L* flux_factor,
                                                     const L* grad_out, L* grad, char* workspace) {
  using T = LaneScalar<L>;
  L* exact_adj = reinterpret_cast<L*>(workspace);  // sum of dL/dX_k over the levels k <= n
  L* scaled_adj = exact_adj + nlay;                 // the same for S_k
  const L zero = L(T(0));
  const L one = L(T(1));
  const SurfaceBeams<L> beams = solar_fo_flux_surface_beams(nlay, mu0, do_optical_deltam_scaling, tau, omega,
                                                            scaling, surface_reflectance, flux_factor);
  solar_fo_flux_depths_below(nlay, do_optical_deltam_scaling, tau, omega, scaling, exact_adj, scaled_adj);
  const SurfaceBeamAdjoints<L> adj =
      solar_fo_flux_level_adjoints(nlay, stream_value, beams, grad_out, exact_adj, scaled_adj);

  // b1 = N exp(-X_0 / mu0), b2 = N exp(-S_0 / mu0), N = F mu0 rho.
  const L exact_all = -(adj.b1 * beams.b1) / mu0;
  const L scaled_all = -(adj.b2 * beams.b2) / mu0;
  const L reflected_adj = adj.b1 * beams.exact_trans + adj.b2 * beams.scaled_trans;
  grad[3 * nlay] = reflected_adj * flux_factor[0] * mu0;
  grad[3 * nlay + 1] = reflected_adj * mu0 * surface_reflectance[0];
  for (int n = 0; n < nlay; ++n) {
    const L x_adj = exact_adj[n] + exact_all;
    const L keep = one - omega[n] * scaling[n];
    // s_n = (1 - w_n f_n) tau_n enters S, and X with scaled exact depths; tau_n enters X otherwise.
    const L s_adj = scaled_adj[n] + scaled_all + (do_optical_deltam_scaling ? x_adj : zero);
    grad[n] = s_adj * keep + (do_optical_deltam_scaling ? zero : x_adj);
    grad[nlay + n] = -(s_adj * scaling[n]) * tau[n];
    grad[2 * nlay + n] = -(s_adj * omega[n]) * tau[n];
  }
}

// Operands: the forward row's inputs, then the cotangent of its four blocks.
struct SolarFoFluxCorrectionBackwardRows
    : BackwardRowModel<SolarFoFluxCorrectionBackwardRows, SolarFoFluxParams, SolarFoFluxBackwardOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_flux_correction_backward_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_flux_correction_backward_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_fo_flux_backward_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return solar_fo_flux_backward_width(nlay); }
  TARNEL_HD static int64_t cotangent_length(int nlay, const Params&) { return 4 * (int64_t(nlay) + 1); }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    solar_fo_flux_correction_backward_row<L>(
        nlay, broadcast<L>(p.stream_value), broadcast<L>(p.mu0), p.do_optical_deltam_scaling,
        row.template in<L>(O::tau), row.template in<L>(O::omega), row.template in<L>(O::scaling),
        row.template in<L>(O::surface_reflectance), row.template in<L>(O::flux_factor),
        row.template in<L>(O::grad_out), row.template out<L>(), workspace);
  }
};

TARNEL_ROWS_END

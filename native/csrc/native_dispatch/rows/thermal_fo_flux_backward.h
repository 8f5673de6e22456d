// Reverse-mode gradient of the thermal first-order flux correction row
// (thermal_fo_flux_correction_row in first_order.h): the cotangents of its
// inputs from the cotangent of its four blocks of level values.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/thermal_fo_backward.h"

TARNEL_ROWS_BEGIN

// Scratch elements per row: depth, source, slope and their cotangents, the
// transmittance, 1 - transmittance, up-level adjoint and downward radiance of
// one direction (nlay each), and the level cotangents of the upward, downward
// and mean blocks (nlay + 1 each).
TARNEL_HD inline int64_t thermal_fo_flux_backward_workspace(int nlay) { return 13 * clamped_layers(nlay) + 3; }

// The row's per-layer and per-level scratch, in workspace order.
template <typename L>
struct ThermalFoFluxScratch {
  L* depth;           // d_n, floored at 1e-12
  L* source;          // S_n = B_n s_n
  L* slope;           // s'_n = (B_{n+1} - B_n) s_n / d_n
  L* depth_adj;       // their cotangents, summed over the directions
  L* source_adj;
  L* slope_adj;
  L* trans;           // one direction's t, g, dL/dI and D (thermal_fo_profiles_backward)
  L* lost;
  L* up_adj;
  L* downward;
  L* up_level_adj;    // the level cotangents of the upward, downward and mean blocks
  L* down_level_adj;
  L* mean_level_adj;

  TARNEL_HD ThermalFoFluxScratch(int nlay, char* workspace) {
    L** slots[] = {&depth, &source, &slope, &depth_adj, &source_adj, &slope_adj, &trans, &lost, &up_adj, &downward};
    L* next = reinterpret_cast<L*>(workspace);
    for (L** slot : slots) {
      *slot = next;
      next += nlay;
    }
    up_level_adj = next;
    down_level_adj = up_level_adj + nlay + 1;
    mean_level_adj = down_level_adj + nlay + 1;
  }
};

// The adjoint of thermal_fo_profiles_for_mu for one direction mu. The
// cotangent of the upward radiance at level k is flux_weight up_level_adj[k] +
// mean_weight mean_level_adj[k], that of the downward one the same with
// down_level_adj. Adds the cotangents of each layer's depth d, source S and
// slope s' and returns that of the surface value; trans, lost, up_adj and
// downward are its own scratch. Per active layer (e = d / mu
// above 1e-10), with t = exp(-e), g = 1 - t and h = g / e - t,
//   up:   I_n = t I_{n+1} + h d s' + g S,     down: D_{n+1} = t D_n + (1 - g / e) d s' + g S.
// A layer beyond the cut-off has t = 0 and g = 1, an inactive one passes the
// radiances through: the gradient is that of the branch taken.
// Top-down: each layer's t and g as the forward row forms them, the downward
// radiance above it and the cotangent of the upward one at its top. Returns
// the cotangent of the surface value.
template <typename L>
TARNEL_HD L thermal_fo_profiles_down(int nlay, const ThermalFoFluxScratch<L>& scratch, L mu, L flux_weight,
                                     L mean_weight) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  L down = zero;
  L lambda = zero;
  for (int n = 0; n < nlay; ++n) {
    const L e = scratch.depth[n] / mu;
    const LaneMask<L> cut = e > L(exp_cutoff<T>());
    const L t = select(cut, zero, lane_exp(-e));
    // 1 - exp(-e) without cancellation for small e.
    const L small = (L(T(0.5)) - (L(T(0.16666666666666666)) - e * L(T(0.041666666666666664))) * e) * e;
    const LaneMask<L> near_zero = select(e < zero, -e, e) < L(T(kSeriesPath));
    const L g = select(cut, one, select(near_zero, (one - small) * e, one - t));
    const LaneMask<L> active = e > L(T(kThinPath));
    scratch.trans[n] = t;
    scratch.lost[n] = g;
    scratch.downward[n] = down;  // D_n
    lambda = flux_weight * scratch.up_level_adj[n] + mean_weight * scratch.mean_level_adj[n] + lambda;
    scratch.up_adj[n] = lambda;  // dL/dI_n
    lambda = select(active, lambda * t, lambda);
    down = select(active, (one - g / e) * (scratch.depth[n] * scratch.slope[n]) + g * scratch.source[n] + t * down,
                  down);
  }
  return flux_weight * scratch.up_level_adj[nlay] + mean_weight * scratch.mean_level_adj[nlay] + lambda;
}

// Bottom-up: the upward radiance below each layer and the cotangent of the
// downward one at its bottom; adds the cotangents of d, S and s'.
template <typename L>
TARNEL_HD void thermal_fo_profiles_up(int nlay, const ThermalFoFluxScratch<L>& scratch, L mu, L surface,
                                      L flux_weight, L mean_weight) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  L up = surface;
  L nu = zero;
  for (int n = nlay - 1; n >= 0; --n) {
    nu = flux_weight * scratch.down_level_adj[n + 1] + mean_weight * scratch.mean_level_adj[n + 1] +
         nu;  // dL/dD_{n+1}
    const L d = scratch.depth[n];
    const L e = d / mu;
    const L t = scratch.trans[n];
    const L g = scratch.lost[n];
    const LaneMask<L> active = e > L(T(kThinPath));
    const L h = g / e - t;
    const L k = one - g / e;
    // dh/de, by its series where its two terms cancel.
    const L h_rate =
        select(select(e < zero, -e, e) < L(T(kSeriesPath)),
               L(T(0.5)) - (L(T(2.0 / 3.0)) - (L(T(0.375)) - e * L(T(2.0 / 15.0))) * e) * e,
               (t * e - g) / (e * e) + t);
    const L flux = d * scratch.slope[n];
    const L p_adj = select(active, scratch.up_adj[n], zero);
    const L q_adj = select(active, nu, zero);
    const L t_adj = p_adj * up + q_adj * scratch.downward[n];
    // dt/de = -t and dg/de = t: both 0 beyond the cut-off, where t is the stored 0.
    const L e_adj = -(t_adj * t) + p_adj * (h_rate * flux + t * scratch.source[n]) +
                    q_adj * ((t - h_rate) * flux + t * scratch.source[n]);
    const L flux_adj = p_adj * h + q_adj * k;
    scratch.depth_adj[n] = scratch.depth_adj[n] + e_adj / mu + flux_adj * scratch.slope[n];
    scratch.slope_adj[n] = scratch.slope_adj[n] + flux_adj * d;
    scratch.source_adj[n] = scratch.source_adj[n] + (p_adj + q_adj) * g;
    up = select(active, up * t + (h * flux + g * scratch.source[n]), up);
    nu = select(active, nu * t, nu);
  }
}

template <typename L>
TARNEL_HD L thermal_fo_profiles_backward(int nlay, const ThermalFoFluxScratch<L>& scratch, L mu, L surface,
                                         L flux_weight, L mean_weight) {
  const L surface_adj = thermal_fo_profiles_down(nlay, scratch, mu, flux_weight, mean_weight);
  thermal_fo_profiles_up(nlay, scratch, mu, surface, flux_weight, mean_weight);
  return surface_adj;
}

// Each layer's depth, source and slope as the forward row forms them; their
// cotangents start at zero.
template <typename L>
TARNEL_HD void thermal_fo_flux_layer_sources(int nlay, bool do_optical_deltam_scaling, bool do_source_deltam_scaling,
                                             const L* tau, const L* omega, const L* scaling, const L* planck,
                                             const ThermalFoFluxScratch<L>& scratch) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  for (int n = 0; n < nlay; ++n) {
    const L d = do_optical_deltam_scaling ? tau[n] * (one - omega[n] * scaling[n]) : tau[n];
    scratch.depth[n] = select(d <= zero, L(T(1e-12)), d);
    const L s = emission_factor(omega[n], scaling[n], do_source_deltam_scaling);
    scratch.source[n] = planck[n] * s;
    scratch.slope[n] = (planck[n + 1] - planck[n]) * s / scratch.depth[n];
    scratch.depth_adj[n] = zero;
    scratch.source_adj[n] = zero;
    scratch.slope_adj[n] = zero;
  }
}

// The level cotangents of the upward, downward and mean blocks: net = up -
// down folds into the first two; a level above an empty layer repeats the
// level below it, so its cotangent moves down there.
template <typename L>
TARNEL_HD void thermal_fo_flux_level_adjoints(int nlay, bool do_optical_deltam_scaling, const L* tau,
                                              const L* omega, const L* scaling, const L* grad_out,
                                              const ThermalFoFluxScratch<L>& scratch) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const int levels = nlay + 1;
  for (int k = 0; k < levels; ++k) {
    scratch.up_level_adj[k] = grad_out[k] + grad_out[2 * levels + k];
    scratch.down_level_adj[k] = grad_out[levels + k] - grad_out[2 * levels + k];
    scratch.mean_level_adj[k] = grad_out[3 * levels + k];
  }
  for (int n = 0; n < nlay; ++n) {
    const L thickness = do_optical_deltam_scaling ? tau[n] * (one - omega[n] * scaling[n]) : tau[n];
    const LaneMask<L> empty = thickness <= zero;
    L* blocks[3] = {scratch.up_level_adj, scratch.down_level_adj, scratch.mean_level_adj};
    for (L* block : blocks) {
      block[n + 1] = block[n + 1] + select(empty, block[n], zero);
      block[n] = select(empty, zero, block[n]);
    }
  }
}

// The layer inputs' cotangents from those of depth, source and slope:
// S = B_n s, s' = (B_{n+1} - B_n) s / d.
template <typename L>
TARNEL_HD void thermal_fo_flux_input_cotangents(int nlay, bool do_optical_deltam_scaling,
                                                bool do_source_deltam_scaling, const L* tau, const L* omega,
                                                const L* scaling, const L* planck,
                                                const ThermalFoFluxScratch<L>& scratch, L* grad) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const FirstOrderCotangents<L> layer_grad(grad, nlay);
  layer_grad.fourth[0] = zero;
  for (int n = 0; n < nlay; ++n) {
    const L keep = one - omega[n] * scaling[n];
    const L s = emission_factor(omega[n], scaling[n], do_source_deltam_scaling);
    const L d = scratch.depth[n];
    const L planck_step = planck[n + 1] - planck[n];
    const L rise_adj = scratch.slope_adj[n] * s / d;
    layer_grad.fourth[n] = layer_grad.fourth[n] + scratch.source_adj[n] * s - rise_adj;
    layer_grad.fourth[n + 1] = rise_adj;
    const L s_adj = scratch.source_adj[n] * planck[n] + scratch.slope_adj[n] * planck_step / d;
    const L d_adj = select(tau[n] * (do_optical_deltam_scaling ? keep : one) <= zero, zero,
                           scratch.depth_adj[n] - scratch.slope_adj[n] * scratch.slope[n] / d);
    thermal_layer_inputs_backward(tau[n], omega[n], scaling[n], d_adj, s_adj, do_optical_deltam_scaling,
                                  do_source_deltam_scaling, layer_grad.tau[n], layer_grad.omega[n],
                                  layer_grad.scaling[n]);
  }
}

// With d_n the (delta-M scaled) depth floored at 1e-12, s_n the emission
// factor, S_n = B_n s_n and s'_n = (B_{n+1} - B_n) s_n / d_n, the forward row
// sums the profiles of every quadrature direction and subtracts those of the
// stream, then lets a level above an empty layer repeat the level below it;
// this row undoes those steps in reverse order. The gradient at a branch is
// that of the branch taken: zero through an empty layer (floored depth,
// repeated level) and through a transmittance beyond the cut-off. grad_out
// holds the four blocks (up, down, net, mean) of nlay + 1 values; grad
// receives the packed cotangents (thermal_fo_backward_width). L is the
// lane type (common.h).
template <typename L>
TARNEL_HD void thermal_fo_flux_correction_backward_row(int nlay, L stream_value, bool do_optical_deltam_scaling,
                                                       bool do_source_deltam_scaling, int n_mu,
                                                       const LaneScalar<L>* mu_nodes,
                                                       const LaneScalar<L>* mu_weights, const L* tau,
                                                       const L* omega, const L* scaling, const L* planck,
                                                       const L* surfbb, const L* emissivity, const L* grad_out,
                                                       L* grad, char* workspace) {
  using T = LaneScalar<L>;
  const L two_pi = L(T(6.283185307179586));
  const ThermalFoFluxScratch<L> scratch(nlay, workspace);
  thermal_fo_flux_layer_sources(nlay, do_optical_deltam_scaling, do_source_deltam_scaling, tau, omega, scaling,
                                planck, scratch);
  thermal_fo_flux_level_adjoints(nlay, do_optical_deltam_scaling, tau, omega, scaling, grad_out, scratch);

  // Each direction's profiles enter with its flux and mean weights; the
  // stream's are subtracted.
  const L surface = surfbb[0] * emissivity[0];
  L surface_adj = L(T(0));
  for (int i = 0; i < n_mu; ++i) {
    const L mu = L(mu_nodes[i]);
    const L weight = L(mu_weights[i]);
    surface_adj = surface_adj + thermal_fo_profiles_backward(nlay, scratch, mu, surface, two_pi * weight * mu,
                                                             weight * L(T(0.5)));
  }
  surface_adj = surface_adj + thermal_fo_profiles_backward(nlay, scratch, stream_value, surface,
                                                           -(two_pi * stream_value), L(T(-0.5)));

  thermal_fo_flux_input_cotangents(nlay, do_optical_deltam_scaling, do_source_deltam_scaling, tau, omega, scaling,
                                   planck, scratch, grad);
  grad[4 * nlay + 1] = surface_adj * emissivity[0];
  grad[4 * nlay + 2] = surface_adj * surfbb[0];
}

// Operands: the forward row's inputs, then the cotangent of its four blocks.
struct ThermalFoFluxCorrectionBackwardRows
    : BackwardRowModel<ThermalFoFluxCorrectionBackwardRows, ThermalFoFluxParams, ThermalFoBackwardOperands> {
  static constexpr const char* kCpuName = "tarnel_thermal_fo_flux_correction_backward_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_fo_flux_correction_backward_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_fo_flux_backward_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return thermal_fo_backward_width(nlay); }
  TARNEL_HD static int64_t cotangent_length(int nlay, const Params&) { return 4 * (int64_t(nlay) + 1); }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    using T = LaneScalar<L>;
    thermal_fo_flux_correction_backward_row<L>(
        nlay, broadcast<L>(p.stream_value), p.do_optical_deltam_scaling, p.do_source_deltam_scaling, p.n_mu,
        static_cast<const T*>(p.mu_nodes), static_cast<const T*>(p.mu_weights), row.template in<L>(O::tau),
        row.template in<L>(O::omega), row.template in<L>(O::scaling), row.template in<L>(O::planck),
        row.template in<L>(O::surfbb), row.template in<L>(O::emissivity), row.template in<L>(O::grad_out),
        row.template out<L>(), workspace);
  }
};

TARNEL_ROWS_END

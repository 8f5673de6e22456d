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

// The adjoint of thermal_fo_profiles_for_mu for one direction mu. The
// cotangent of the upward radiance at level k is flux_weight up_level_adj[k] +
// mean_weight mean_level_adj[k], that of the downward one the same with
// down_level_adj. Adds the cotangents of each layer's depth d, source S and
// slope s' and returns that of the surface value. Per active layer (e = d / mu
// above 1e-10), with t = exp(-e), g = 1 - t and h = g / e - t,
//   up:   I_n = t I_{n+1} + h d s' + g S,     down: D_{n+1} = t D_n + (1 - g / e) d s' + g S.
// A layer beyond the cut-off has t = 0 and g = 1, an inactive one passes the
// radiances through: the gradient is that of the branch taken.
template <typename L>
TARNEL_HD L thermal_fo_profiles_backward(int nlay, const L* depth, const L* source, const L* slope, L mu,
                                         L surface, L flux_weight, L mean_weight, const L* up_level_adj,
                                         const L* down_level_adj, const L* mean_level_adj, L* depth_adj,
                                         L* source_adj, L* slope_adj, L* trans, L* lost, L* up_adj, L* downward) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const L thin = L(T(1e-10));
  const L series = L(T(1e-4));
  // Top-down: each layer's t and g as the forward row forms them, the
  // downward radiance above it and the cotangent of the upward one at its top.
  L down = zero;
  L lambda = zero;
  for (int n = 0; n < nlay; ++n) {
    const L e = depth[n] / mu;
    const LaneMask<L> cut = e > L(exp_cutoff<T>());
    const L t = select(cut, zero, lane_exp(-e));
    // 1 - exp(-e) without cancellation for small e.
    const L small = (L(T(0.5)) - (L(T(0.16666666666666666)) - e * L(T(0.041666666666666664))) * e) * e;
    const L g = select(cut, one, select(select(e < zero, -e, e) < series, (one - small) * e, one - t));
    const LaneMask<L> active = e > thin;
    trans[n] = t;
    lost[n] = g;
    downward[n] = down;  // D_n
    lambda = flux_weight * up_level_adj[n] + mean_weight * mean_level_adj[n] + lambda;
    up_adj[n] = lambda;  // dL/dI_n
    lambda = select(active, lambda * t, lambda);
    down = select(active, (one - g / e) * (depth[n] * slope[n]) + g * source[n] + t * down, down);
  }
  const L surface_adj = flux_weight * up_level_adj[nlay] + mean_weight * mean_level_adj[nlay] + lambda;
  // Bottom-up: the upward radiance below each layer and the cotangent of the
  // downward one at its bottom.
  L up = surface;
  L nu = zero;
  for (int n = nlay - 1; n >= 0; --n) {
    nu = flux_weight * down_level_adj[n + 1] + mean_weight * mean_level_adj[n + 1] + nu;  // dL/dD_{n+1}
    const L d = depth[n];
    const L e = d / mu;
    const L t = trans[n];
    const L g = lost[n];
    const LaneMask<L> active = e > thin;
    const L h = g / e - t;
    const L k = one - g / e;
    // dh/de, by its series where its two terms cancel.
    const L h_rate =
        select(select(e < zero, -e, e) < series,
               L(T(0.5)) - (L(T(2.0 / 3.0)) - (L(T(0.375)) - e * L(T(2.0 / 15.0))) * e) * e,
               (t * e - g) / (e * e) + t);
    const L flux = d * slope[n];
    const L p_adj = select(active, up_adj[n], zero);
    const L q_adj = select(active, nu, zero);
    const L t_adj = p_adj * up + q_adj * downward[n];
    // dt/de = -t and dg/de = t: both 0 beyond the cut-off, where t is the stored 0.
    const L e_adj = -(t_adj * t) + p_adj * (h_rate * flux + t * source[n]) +
                    q_adj * ((t - h_rate) * flux + t * source[n]);
    const L flux_adj = p_adj * h + q_adj * k;
    depth_adj[n] = depth_adj[n] + e_adj / mu + flux_adj * slope[n];
    slope_adj[n] = slope_adj[n] + flux_adj * d;
    source_adj[n] = source_adj[n] + (p_adj + q_adj) * g;
    up = select(active, up * t + (h * flux + g * source[n]), up);
    nu = select(active, nu * t, nu);
  }
  return surface_adj;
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
  const L zero = L(T(0));
  const L one = L(T(1));
  const L two_pi = L(T(6.283185307179586));
  const int levels = nlay + 1;
  L* depth = reinterpret_cast<L*>(workspace);
  L* source = depth + nlay;
  L* slope = source + nlay;
  L* depth_adj = slope + nlay;
  L* source_adj = depth_adj + nlay;
  L* slope_adj = source_adj + nlay;
  L* trans = slope_adj + nlay;
  L* lost = trans + nlay;
  L* up_adj = lost + nlay;
  L* downward = up_adj + nlay;
  L* up_level_adj = downward + nlay;
  L* down_level_adj = up_level_adj + levels;
  L* mean_level_adj = down_level_adj + levels;
  L* grad_tau = grad;
  L* grad_omega = grad + nlay;
  L* grad_scaling = grad + 2 * nlay;
  L* grad_planck = grad + 3 * nlay;

  for (int n = 0; n < nlay; ++n) {
    const L w = omega[n];
    const L f = scaling[n];
    const L d = do_optical_deltam_scaling ? tau[n] * (one - w * f) : tau[n];
    depth[n] = select(d <= zero, L(T(1e-12)), d);
    const L s = emission_factor(w, f, do_source_deltam_scaling);
    source[n] = planck[n] * s;
    slope[n] = (planck[n + 1] - planck[n]) * s / depth[n];
    depth_adj[n] = zero;
    source_adj[n] = zero;
    slope_adj[n] = zero;
  }
  // net = up - down folds into the up and down blocks; a level above an empty
  // layer repeats the level below it, so its cotangent moves down there.
  for (int k = 0; k < levels; ++k) {
    up_level_adj[k] = grad_out[k] + grad_out[2 * levels + k];
    down_level_adj[k] = grad_out[levels + k] - grad_out[2 * levels + k];
    mean_level_adj[k] = grad_out[3 * levels + k];
  }
  for (int n = 0; n < nlay; ++n) {
    const L thickness = do_optical_deltam_scaling ? tau[n] * (one - omega[n] * scaling[n]) : tau[n];
    const LaneMask<L> empty = thickness <= zero;
    L* blocks[3] = {up_level_adj, down_level_adj, mean_level_adj};
    for (L* block : blocks) {
      block[n + 1] = block[n + 1] + select(empty, block[n], zero);
      block[n] = select(empty, zero, block[n]);
    }
  }

  const L surface = surfbb[0] * emissivity[0];
  L surface_adj = zero;
  for (int i = 0; i < n_mu; ++i) {
    const L mu = L(mu_nodes[i]);
    const L weight = L(mu_weights[i]);
    surface_adj = surface_adj + thermal_fo_profiles_backward(
                                    nlay, depth, source, slope, mu, surface, two_pi * weight * mu,
                                    weight * L(T(0.5)), up_level_adj, down_level_adj, mean_level_adj, depth_adj,
                                    source_adj, slope_adj, trans, lost, up_adj, downward);
  }
  surface_adj = surface_adj + thermal_fo_profiles_backward(
                                  nlay, depth, source, slope, stream_value, surface, -(two_pi * stream_value),
                                  L(T(-0.5)), up_level_adj, down_level_adj, mean_level_adj, depth_adj, source_adj,
                                  slope_adj, trans, lost, up_adj, downward);

  grad_planck[0] = zero;
  for (int n = 0; n < nlay; ++n) {
    const L w = omega[n];
    const L f = scaling[n];
    const L keep = one - w * f;
    const L s = emission_factor(w, f, do_source_deltam_scaling);
    const L d = depth[n];
    const L planck_step = planck[n + 1] - planck[n];
    // S = B_n s, s' = (B_{n+1} - B_n) s / d.
    const L rise_adj = slope_adj[n] * s / d;
    grad_planck[n] = grad_planck[n] + source_adj[n] * s - rise_adj;
    grad_planck[n + 1] = rise_adj;
    const L s_adj = source_adj[n] * planck[n] + slope_adj[n] * planck_step / d;
    const L d_adj = select(tau[n] * (do_optical_deltam_scaling ? keep : one) <= zero, zero,
                           depth_adj[n] - slope_adj[n] * slope[n] / d);
    thermal_layer_inputs_backward(tau[n], w, f, d_adj, s_adj, do_optical_deltam_scaling, do_source_deltam_scaling,
                                  grad_tau[n], grad_omega[n], grad_scaling[n]);
  }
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

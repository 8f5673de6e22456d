// Reverse-mode gradient of the thermal line-of-sight row (thermal_fo_row in
// first_order.h), and the adjoint of the layer optics it shares with the
// thermal flux correction.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/line_of_sight_backward.h"
#include "native_dispatch/rows/row_model.h"

TARNEL_ROWS_BEGIN

// Values per row of the packed cotangents of the thermal first-order rows:
// tau, omega, scaling (nlay each), planck (nlay + 1), then surfbb and emissivity.
TARNEL_HD inline int64_t thermal_fo_backward_width(int nlay) { return 4 * int64_t(nlay) + 3; }

// Scratch elements per row: layer transmittances (nlay), level cotangents of
// the emitted and surface radiances (nlay + 1 each).
TARNEL_HD inline int64_t thermal_fo_backward_workspace(int nlay) { return 3 * clamped_layers(nlay) + 2; }

// The cotangents of tau, omega and scaling from those of a layer's optical
// thickness d = tau (1 - w f) (or tau) and of its emission factor
// s = 1 - w, or (1 - w) / (1 - w f) with source delta-M scaling (0 where
// w f = 1, as emission_factor takes it).
template <typename L>
TARNEL_HD void thermal_layer_inputs_backward(const L& tau, const L& w, const L& f, const L& depth_adj,
                                             const L& factor_adj, bool do_optical_deltam_scaling,
                                             bool do_source_deltam_scaling, L& tau_adj, L& omega_adj,
                                             L& scaling_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const L keep = one - w * f;
  // ds/dw and ds/df.
  L s_omega = -one;
  L s_scaling = zero;
  if (do_source_deltam_scaling) {
    const L inv_keep2 = select(keep != zero, one / (keep * keep), zero);
    s_omega = (f - one) * inv_keep2;
    s_scaling = (one - w) * w * inv_keep2;
  }
  if (do_optical_deltam_scaling) {
    tau_adj = depth_adj * keep;
    omega_adj = factor_adj * s_omega - (depth_adj * f) * tau;
    scaling_adj = factor_adj * s_scaling - (depth_adj * w) * tau;
  } else {
    tau_adj = depth_adj;
    omega_adj = factor_adj * s_omega;
    scaling_adj = factor_adj * s_scaling;
  }
}

// The adjoint of thermal_fo_layer_emission, which it recomputes on the way
// and returns: from the cotangent of the layer's emission S, those of its b0,
// b1 and k (adj.depth and adj.factor are left 0). Per fine point, with q = k x_j,
//   nadir: dS/dk = sum_j e^-q w_j (q b1 + (q b1 + b0)(1 - q)),  dS/db0 = sum_j k e^-q w_j,  dS/db1 = sum_j q k e^-q w_j;
//   slant: u_j = e^(-c_j g) csq_j w_j, c_j = cota_n - cotfine_j, g = k rayconv,
//          dS/dg = sum_j u_j (q b1 + b0)(1 - c_j g) at fixed q,  dS/dk = sum_j u_j x_j b1 g + rayconv dS/dg,
//          dS/db0 = sum_j g u_j,  dS/db1 = sum_j q g u_j.
template <typename L>
TARNEL_HD L thermal_fo_layer_emission_backward(int nlay, int n, const ThermalFoGeometry<LaneScalar<L>>& geo,
                                               bool do_nadir, const L& rayconv, const ThermalFoLayer<L>& layer,
                                               const L& source_adj, ThermalFoLayer<L>& adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const L k = layer.k;
  const L g = do_nadir ? k : k * rayconv;  // the path per unit of x (nadir) or of cotangent (slant)
  L source = zero;
  L rate_b0 = zero;
  L rate_b1 = zero;
  L rate_k = zero;
  L rate_g = zero;
  for (int j = 0; j < geo.nfine; ++j) {
    const int64_t e = static_cast<int64_t>(j) * nlay + n;
    const L x = L(geo.xfine[e]);
    const L q = k * x;
    const L c = do_nadir ? x : L(geo.cota[n] - geo.cotfine[e]);
    const L weight = do_nadir ? lane_exp(-q) * L(geo.wfine[e])
                              : lane_exp(-(c * g)) * L(geo.csqfine[e]) * L(geo.wfine[e]);
    const L line = q * layer.b1 + layer.b0;
    source = source + line * g * weight;
    rate_b0 = rate_b0 + g * weight;
    rate_b1 = rate_b1 + q * g * weight;
    // At nadir g = k: x b1 g u + line u (1 - c g) is the whole of dS/dk.
    rate_k = rate_k + x * layer.b1 * g * weight;
    rate_g = rate_g + weight * line * (one - c * g);
  }
  adj.depth = adj.factor = zero;
  adj.b0 = source_adj * rate_b0;
  adj.b1 = source_adj * rate_b1;
  adj.k = source_adj * (do_nadir ? rate_k + rate_g : rate_k + rate_g * rayconv);
  return source;
}

// The adjoint of thermal_fo_layer_transmittance: adds the cotangent of T,
// exp(-d) at nadir or exp(-(cota_n - cota_{n+1}) k rayconv) slant, to those
// of the depth or of k. T cut off to 0 passes none (its derivative -T is then
// the stored 0).
template <typename L>
TARNEL_HD void thermal_fo_layer_transmittance_backward(int n, const ThermalFoGeometry<LaneScalar<L>>& geo,
                                                       bool do_nadir, const L& rayconv, const L& layer_trans,
                                                       const L& trans_adj, ThermalFoLayer<L>& adj) {
  const L path_adj = -(trans_adj * layer_trans);
  if (do_nadir) {
    adj.depth = adj.depth + path_adj;
  } else {
    adj.k = adj.k + path_adj * L(geo.cota[n] - geo.cota[n + 1]) * rayconv;
  }
}

// The adjoint of thermal_fo_layer: from the cotangents of d, b0, b1 and k,
// those of tau, omega, scaling and the two Planck values. b1 = (B_{n+1} - B_n) s / d
// for d != 0; an empty layer's b1 is 0 and passes nothing.
template <typename L>
TARNEL_HD void thermal_fo_layer_backward(const ThermalFoLayer<L>& layer, const ThermalFoLayer<L>& adj,
                                         const L& tau, const L& w, const L& f, const L& planck_top,
                                         const L& planck_bottom, LaneScalar<L> thickness,
                                         bool do_optical_deltam_scaling, bool do_source_deltam_scaling, L& tau_adj,
                                         L& omega_adj, L& scaling_adj, L& planck_top_adj, L& planck_bottom_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L d = layer.depth;
  const LaneMask<L> sloped = d != zero;
  const L rise_adj = select(sloped, adj.b1 * layer.factor / d, zero);
  const L factor_adj = adj.b0 * planck_top + select(sloped, adj.b1 * (planck_bottom - planck_top) / d, zero);
  const L depth_adj = adj.depth + adj.k / L(thickness) - select(sloped, adj.b1 * layer.b1 / d, zero);
  planck_top_adj = adj.b0 * layer.factor - rise_adj;
  planck_bottom_adj = rise_adj;
  thermal_layer_inputs_backward(tau, w, f, depth_adj, factor_adj, do_optical_deltam_scaling,
                                do_source_deltam_scaling, tau_adj, omega_adj, scaling_adj);
}

// The forward row's layers are recomputed here (nothing is kept from the
// forward call): a top-down pass forms each layer's transmittance and the
// level cotangents (line_of_sight_level_adjoints); a bottom-up pass rebuilds
// each layer's emission and the radiances below it, and carries the
// cotangents back through the layer's quadrature and optics. The gradient at
// a branch is that of the branch taken: zero through a transmittance cut off
// to 0 and through the slope of an empty layer. grad_out is the output's
// cotangent (first_order_width values); grad receives the packed cotangents
// (thermal_fo_backward_width). L is the lane type (common.h).
template <typename L>
TARNEL_HD void thermal_fo_backward_row(int nlay, const ThermalFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                                       bool do_optical_deltam_scaling, bool do_source_deltam_scaling, const L* tau,
                                       const L* omega, const L* scaling, const L* planck, const L* surfbb,
                                       const L* emissivity, L rayconv, bool return_components, bool return_profile,
                                       const L* grad_out, L* grad, char* workspace) {
  using T = LaneScalar<L>;
  L* layer_trans = reinterpret_cast<L*>(workspace);
  L* emitted_adj = layer_trans + nlay;
  L* surface_adj = emitted_adj + nlay + 1;
  const FirstOrderCotangents<L> layer_grad(grad, nlay);
  const auto layer_at = [&](int n) {
    return thermal_fo_layer(tau[n], omega[n], scaling[n], planck[n], planck[n + 1], geo.layer_thickness[n],
                            do_optical_deltam_scaling, do_source_deltam_scaling);
  };
  for (int n = 0; n < nlay; ++n) {
    layer_trans[n] = thermal_fo_layer_transmittance(n, geo, do_nadir, rayconv, layer_at(n));
  }
  line_of_sight_level_adjoints(nlay, return_components, return_profile, grad_out, L(T(1)), layer_trans,
                               emitted_adj, surface_adj);

  // Bottom-up from the surface level: E_nlay = 0, U_nlay = B_s e.
  L emitted = L(T(0));
  L surface = surfbb[0] * emissivity[0];
  layer_grad.fourth[nlay] = L(T(0));
  for (int n = nlay - 1; n >= 0; --n) {
    const ThermalFoLayer<L> layer = layer_at(n);
    ThermalFoLayer<L> adj;
    const L source = thermal_fo_layer_emission_backward(nlay, n, geo, do_nadir, rayconv, layer, emitted_adj[n], adj);
    const L trans_adj =
        line_of_sight_layer_backward(emitted_adj[n], surface_adj[n], source, layer_trans[n], emitted, surface);
    thermal_fo_layer_transmittance_backward(n, geo, do_nadir, rayconv, layer_trans[n], trans_adj, adj);
    L planck_bottom_adj;
    thermal_fo_layer_backward(layer, adj, tau[n], omega[n], scaling[n], planck[n], planck[n + 1],
                              geo.layer_thickness[n], do_optical_deltam_scaling, do_source_deltam_scaling,
                              layer_grad.tau[n], layer_grad.omega[n], layer_grad.scaling[n], layer_grad.fourth[n], planck_bottom_adj);
    layer_grad.fourth[n + 1] = layer_grad.fourth[n + 1] + planck_bottom_adj;
  }
  // U_nlay = B_s e.
  grad[4 * nlay + 1] = surface_adj[nlay] * emissivity[0];
  grad[4 * nlay + 2] = surface_adj[nlay] * surfbb[0];
}

struct ThermalFoBackwardRows : LineOfSightBackwardRows<ThermalFoBackwardRows, ThermalFoParams, ThermalFoBackwardOperands> {
  static constexpr const char* kCpuName = "tarnel_thermal_fo_backward_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_fo_backward_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_fo_backward_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return thermal_fo_backward_width(nlay); }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    thermal_fo_backward_row<L>(nlay, ThermalFoGeometry<LaneScalar<L>>::from(p), p.do_nadir,
                               p.do_optical_deltam_scaling, p.do_source_deltam_scaling, row.template in<L>(O::tau),
                               row.template in<L>(O::omega), row.template in<L>(O::scaling),
                               row.template in<L>(O::planck), row.template in<L>(O::surfbb),
                               row.template in<L>(O::emissivity), broadcast<L>(p.rayconv), p.return_components,
                               p.return_profile, row.template in<L>(O::grad_out), row.template out<L>(), workspace);
  }
};

TARNEL_ROWS_END

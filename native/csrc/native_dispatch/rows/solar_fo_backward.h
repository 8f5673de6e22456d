// Reverse-mode gradient of the spherical solar first-order row (solar_fo_row
// in first_order.h): the cotangents of its inputs from the cotangent of its
// output.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/line_of_sight_backward.h"
#include "native_dispatch/rows/row_model.h"

TARNEL_ROWS_BEGIN

// Values per row of the packed cotangents: tau, omega, scaling and
// exact_scatter (nlay each), then albedo and flux_factor.
TARNEL_HD inline int64_t solar_fo_backward_width(int nlay) { return 4 * int64_t(nlay) + 2; }

// Scratch elements per row: extinction, layer transmittance, cotangents of
// the extinction and of the scaled depth (nlay each), level cotangents of the
// scattered and reflected radiances (nlay + 1 each).
TARNEL_HD inline int64_t solar_fo_backward_workspace(int nlay) { return 6 * clamped_layers(nlay) + 2; }

// The adjoint of beam_attenuation: beta = exp(-D), D = sum_k k_k path_k, so
// dL/dk_k += -beta dL/dbeta path_k (nothing once the beam is cut off, where
// beta is the stored 0, or without a path).
template <typename L>
TARNEL_HD void beam_attenuation_backward(int64_t layers, const L& beam, const L& beam_adj,
                                         const LaneScalar<L>* path, int64_t stride, L* extinction_adj) {
  const L depth_adj = -(beam * beam_adj);
  for (int64_t k = 0; k < layers; ++k) {
    extinction_adj[k] = extinction_adj[k] + depth_adj * L(path[k * stride]);
  }
}

// The adjoint of solar_fo_layer_source, which it recomputes on the way and
// returns. With a = k (nadir) or g = k rayconv (slant), h_j = x_j or
// cota_n - cotfine_j, and u_j = exp(-h_j a) w_j (csq_j w_j slant), the source
// is J = a E sum_j beta_j u_j, so
//   dJ/dE = a sum_j beta_j u_j,   dJ/da = E sum_j beta_j u_j (1 - h_j a),   dJ/dbeta_j = a E u_j,
// and each beam passes its cotangent to the extinction along its path. Adds
// the cotangent of E to exact_adj and those of the extinctions to extinction_adj.
template <typename L>
TARNEL_HD L solar_fo_layer_source_backward(int nlay, int n, const SolarFoGeometry<LaneScalar<L>>& geo,
                                           bool do_nadir, const L& rayconv, const L* extinction,
                                           const L& exact_scatter, const L& source_adj, L& exact_adj,
                                           L* extinction_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const int64_t fine_stride = static_cast<int64_t>(geo.nfine) * nlay;
  const int64_t points = table_count(geo.nfinedivs[n]);
  const L a = do_nadir ? extinction[n] : extinction[n] * rayconv;
  const L beam_share = source_adj * a * exact_scatter;  // dL/dbeta_j / u_j
  L sum = zero;
  L rate = zero;
  for (int64_t j = 0; j < points; ++j) {
    const int64_t e = j * nlay + n;
    const L h = do_nadir ? L(geo.xfine[e]) : L(geo.cota[n] - geo.cotfine[e]);
    const L u = do_nadir ? lane_exp(-(h * a)) * L(geo.wfine[e])
                         : L(geo.csqfine[e]) * lane_exp(-(h * a)) * L(geo.wfine[e]);
    const int64_t traversed = table_count(geo.ntraversefine[e]);
    const L beam = beam_attenuation(traversed, extinction, geo.sunpathsfine + e, fine_stride);
    sum = sum + beam * u;
    rate = rate + beam * u * (one - h * a);
    beam_attenuation_backward(traversed, beam, beam_share * u, geo.sunpathsfine + e, fine_stride, extinction_adj);
  }
  exact_adj = source_adj * a * sum;
  const L a_adj = source_adj * exact_scatter * rate;
  extinction_adj[n] = extinction_adj[n] + (do_nadir ? a_adj : a_adj * rayconv);
  return a * exact_scatter * sum;
}

// The forward row is recomputed here (nothing is kept from the forward call):
// a top-down pass forms the extinctions, the layer transmittances and the
// level cotangents (line_of_sight_level_adjoints, with the factor
// F / (4 pi)); a bottom-up pass rebuilds each layer's source and the
// radiances below it, and carries the cotangents back through the layer's
// quadrature, its transmittance and the beam paths; a last pass turns the
// extinction cotangents into those of tau, omega and scaling. The gradient at
// a branch is that of the branch taken: zero through a beam or nadir
// transmittance cut off to 0 (exp(-x) beyond exp_cutoff). grad_out is the
// output's cotangent (first_order_width values); grad receives the packed
// cotangents (solar_fo_backward_width). L is the lane type (common.h).
template <typename L>
TARNEL_HD void solar_fo_backward_row(int nlay, const SolarFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                                     bool return_components, bool return_profile, L mu0, L rayconv, const L* tau,
                                     const L* omega, const L* scaling, const L* albedo, const L* flux_factor,
                                     const L* exact_scatter, const L* grad_out, L* grad, char* workspace) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  L* extinction = reinterpret_cast<L*>(workspace);
  L* layer_trans = extinction + nlay;
  L* extinction_adj = layer_trans + nlay;
  L* depth_adj = extinction_adj + nlay;  // of (1 - w f) tau, through the nadir transmittance
  L* scattered_adj = depth_adj + nlay;
  L* reflected_adj = scattered_adj + nlay + 1;
  L* grad_exact = grad + 3 * nlay;

  solar_fo_extinction(nlay, geo, tau, omega, scaling, extinction);
  for (int n = 0; n < nlay; ++n) {
    layer_trans[n] = solar_fo_layer_transmittance(n, geo, do_nadir, rayconv, tau, omega, scaling, extinction);
    extinction_adj[n] = zero;
  }
  const L scale = L(T(0.25)) * flux_factor[0] / L(pi<T>());
  line_of_sight_level_adjoints(nlay, return_components, return_profile, grad_out, scale, layer_trans,
                               scattered_adj, reflected_adj);

  // Bottom-up from the surface level: E_nlay = 0, U_nlay = 4 mu0 rho beta_s.
  const L surface_beam = beam_attenuation(geo.ntrav_nl, extinction, geo.sunpathsnl, 1);
  const L lit = mu0 * L(T(4)) * surface_beam;
  L scattered = zero;
  L reflected = lit * albedo[0];
  // dL/dF = sum_l (a_l E_l + b_l U_l) / (4 pi), summed as the levels are rebuilt.
  L a, b;
  read_first_order_cotangent(nlay, return_components, return_profile, nlay, grad_out, a, b);
  L flux_adj = b * reflected;
  for (int n = nlay - 1; n >= 0; --n) {
    // E_n and U_n, and the cotangents of J_n and T_n from the levels below.
    const L source = solar_fo_layer_source_backward(nlay, n, geo, do_nadir, rayconv, extinction, exact_scatter[n],
                                                    scattered_adj[n], grad_exact[n], extinction_adj);
    const L trans_adj =
        line_of_sight_layer_backward(scattered_adj[n], reflected_adj[n], source, layer_trans[n], scattered, reflected);
    const L path_adj = -(trans_adj * layer_trans[n]);  // dL/d(optical path) of the layer transmittance
    if (do_nadir) {
      depth_adj[n] = path_adj;
    } else {
      depth_adj[n] = zero;
      extinction_adj[n] = extinction_adj[n] + path_adj * L(geo.cota[n] - geo.cota[n + 1]) * rayconv;
    }
    read_first_order_cotangent(nlay, return_components, return_profile, n, grad_out, a, b);
    flux_adj = flux_adj + a * scattered + b * reflected;
  }
  // U_nlay = 4 mu0 rho beta_s; beta_s attenuates along sunpathsnl.
  grad[4 * nlay] = reflected_adj[nlay] * lit;
  beam_attenuation_backward<L>(geo.ntrav_nl, surface_beam, reflected_adj[nlay] * mu0 * L(T(4)) * albedo[0],
                               geo.sunpathsnl, 1, extinction_adj);
  grad[4 * nlay + 1] = flux_adj * L(T(0.25)) / L(pi<T>());
  // k_n = (1 - w f) tau / dz.
  for (int n = 0; n < nlay; ++n) {
    const L scaled_adj = extinction_adj[n] * L(geo.inv_layer_thickness[n]) + depth_adj[n];
    grad[n] = scaled_adj * (one - omega[n] * scaling[n]);
    grad[nlay + n] = zero - scaled_adj * scaling[n] * tau[n];
    grad[2 * nlay + n] = zero - scaled_adj * omega[n] * tau[n];
  }
}

struct SolarFoBackwardRows : LineOfSightBackwardRows<SolarFoBackwardRows, SolarFoParams, SolarFoBackwardOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_backward_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_backward_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_fo_backward_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return solar_fo_backward_width(nlay); }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    solar_fo_backward_row<L>(nlay, SolarFoGeometry<LaneScalar<L>>::from(p), p.do_nadir, p.return_components,
                             p.return_profile, broadcast<L>(p.mu0), broadcast<L>(p.rayconv),
                             row.template in<L>(O::tau), row.template in<L>(O::omega),
                             row.template in<L>(O::scaling), row.template in<L>(O::albedo),
                             row.template in<L>(O::flux_factor), row.template in<L>(O::exact_scatter),
                             row.template in<L>(O::grad_out), row.template out<L>(), workspace);
  }
};

TARNEL_ROWS_END

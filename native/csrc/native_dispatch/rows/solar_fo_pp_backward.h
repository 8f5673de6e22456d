// Reverse-mode gradient of the plane-parallel solar first-order row
// (solar_fo_pp.h): the cotangents of its inputs from the cotangent of its output.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/solar_fo_pp.h"

TARNEL_ROWS_BEGIN

// Scratch elements of T per row: beam (nlay + 1), view, per-unit source,
// level adjoint (nlay + 1).
TARNEL_HD inline int64_t solar_fo_pp_backward_workspace(int nlay) { return 4 * clamped_layers(nlay) + 2; }

// Values per row of the packed cotangents: tau, omega, scaling and
// exact_scatter (nlay each), then surface_reflectance and flux_factor.
TARNEL_HD inline int64_t solar_fo_pp_backward_width(int nlay) { return 4 * int64_t(nlay) + 2; }

// With I_n the unscaled radiance leaving level n upwards, the forward row is
//   s_n = (1 - w_n f_n) tau_n,   D_n = s_0 + ... + s_n,
//   B_0 = 1,  B_{n+1} = exp(-D_n / mu0),  V_n = exp(-s_n / mu),
//   J_n = E_n (B_n - B_{n+1} V_n) / (mu / mu0 + 1)       (J_n = E_n B_n, V_n = 0 for a horizontal view),
//   I_nlay = 4 mu0 rho B_nlay,  I_n = I_{n+1} V_n + J_n,  out_l = F / (4 pi) I_l.
// The forward quantities are recomputed here (nothing is kept from the
// forward call): a top-down pass forms B, V, J / E and the level adjoints
// dL/dI_n, which need only what lies above; a bottom-up pass rebuilds I and
// carries the cotangents down to the inputs. The gradient at a branch is that
// of the branch taken: the horizontal view's, and zero through a beam or view
// transmittance cut off to 0 (exp(-x) beyond exp_cutoff), whose derivative
// -exp(-x) is then the stored 0.

// The row's geometry as the forward row forms it, and its per-layer scratch.
template <typename L>
struct PpBackwardPass {
  bool is_horizontal;
  L inv_mu0;
  L inv_view;       // 1 / mu, 0 for a horizontal view
  L source_factor;  // 1 / (mu / mu0 + 1), 1 for a horizontal view
  L scale;          // F / (4 pi)
  L* beam;          // B_n, nlay + 1
  L* view;          // V_n
  L* unit_source;   // J_n / E_n
  L* level_adj;     // dL/dI_n, nlay + 1
};

// Top-down: B, V, J / E, and the level adjoints. out_l = scale I_l and
// I_{n+1} enters I_n with weight V_n, so dL/dI_0 = scale g_0 and
// dL/dI_{n+1} = dL/dI_n V_n + scale g_{n+1}.
template <typename L>
TARNEL_HD void solar_fo_pp_backward_down(int nlay, const PpBackwardPass<L>& pass, const L* tau, const L* omega,
                                         const L* scaling, const L* grad_out, bool return_profile) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  pass.beam[0] = one;
  pass.level_adj[0] = pass.scale * grad_out[0];
  L depth = zero;
  for (int n = 0; n < nlay; ++n) {
    const L scaled_tau = (one - omega[n] * scaling[n]) * tau[n];
    depth = depth + scaled_tau;
    pass.beam[n + 1] = transmittance(depth * pass.inv_mu0);
    if (pass.is_horizontal) {
      pass.view[n] = zero;
      pass.unit_source[n] = pass.beam[n];
    } else {
      pass.view[n] = transmittance(scaled_tau * pass.inv_view);
      // B_{n+1} / B_n as the forward row forms it (0 once the beam is cut off).
      const L layer_beam = select(pass.beam[n] != zero, pass.beam[n + 1] / pass.beam[n], zero);
      pass.unit_source[n] = (one - layer_beam * pass.view[n]) * pass.beam[n] * pass.source_factor;
    }
    pass.level_adj[n + 1] =
        pass.level_adj[n] * pass.view[n] + (return_profile ? pass.scale * grad_out[n + 1] : zero);
  }
}

// Bottom-up: rebuilds I from I_nlay = 4 mu0 rho B_nlay and carries the
// cotangents to the layer inputs, to rho and to F.
template <typename L>
TARNEL_HD void solar_fo_pp_backward_up(int nlay, L mu0, const PpBackwardPass<L>& pass, const L* tau,
                                       const L* omega, const L* scaling, const L* surface_reflectance,
                                       const L* exact_scatter, const L* grad_out, bool return_profile, L* grad) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const FirstOrderCotangents<L> layer_grad(grad, nlay);
  const L four = L(T(4));
  L radiance = mu0 * four * surface_reflectance[0] * pass.beam[nlay];
  grad[4 * nlay] = pass.level_adj[nlay] * mu0 * four * pass.beam[nlay];
  // dL/dF = sum_l g_l I_l / (4 pi), summed as the levels are rebuilt.
  L flux_adj = return_profile ? grad_out[nlay] * radiance : zero;
  // Cotangent of B_{n+1}, complete once layer n has added its share.
  L beam_adj = pass.level_adj[nlay] * mu0 * four * surface_reflectance[0];
  // dL/dD_n summed over n' >= n: every s_m with m <= n enters D_n.
  L depth_adj = zero;
  for (int n = nlay - 1; n >= 0; --n) {
    const L below = radiance;  // I_{n+1}
    // I_n = I_{n+1} V_n + J_n.
    const L source_adj = pass.level_adj[n];
    L view_adj = source_adj * below;
    const L source = pass.unit_source[n] * exact_scatter[n];
    layer_grad.fourth[n] = source_adj * pass.unit_source[n];
    // J_n = E_n (B_n - B_{n+1} V_n) c, c = 1 / (mu / mu0 + 1), or E_n B_n.
    const L beam_share = source_adj * exact_scatter[n] * pass.source_factor;
    if (!pass.is_horizontal) {
      view_adj = view_adj - beam_share * pass.beam[n + 1];
      beam_adj = beam_adj - beam_share * pass.view[n];
    }
    // B_{n+1} = exp(-D_n / mu0).
    depth_adj = depth_adj - beam_adj * pass.beam[n + 1] * pass.inv_mu0;
    // V_n = exp(-s_n / mu); s_n enters every D_n' with n' >= n.
    const L scaled_adj = pass.is_horizontal ? depth_adj : depth_adj - view_adj * pass.view[n] * pass.inv_view;
    // s_n = (1 - w_n f_n) tau_n.
    layer_grad.tau[n] = scaled_adj * (one - omega[n] * scaling[n]);
    layer_grad.omega[n] = zero - scaled_adj * scaling[n] * tau[n];
    layer_grad.scaling[n] = zero - scaled_adj * omega[n] * tau[n];
    beam_adj = beam_share;  // B_n's share from J_n; layer n - 1 adds its own
    radiance = below * pass.view[n] + source;
    if (return_profile) {
      flux_adj = flux_adj + grad_out[n] * radiance;
    }
  }
  if (!return_profile) {
    flux_adj = grad_out[0] * radiance;
  }
  grad[4 * nlay + 1] = flux_adj * L(T(0.25)) / L(pi<T>());
}

// grad_out holds nlay + 1 level cotangents with return_profile, else one for
// the top; grad receives the packed cotangents (solar_fo_pp_backward_width).
template <typename L>
TARNEL_HD void solar_fo_pp_backward_row(int nlay, L mu0, L user_stream, bool is_horizontal, const L* tau,
                                        const L* omega, const L* scaling, const L* surface_reflectance,
                                        const L* flux_factor, const L* exact_scatter, const L* grad_out,
                                        bool return_profile, L* grad, char* workspace) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  PpBackwardPass<L> pass;
  pass.is_horizontal = is_horizontal;
  // As the forward row forms them.
  pass.inv_mu0 = one / mu0;
  pass.inv_view = is_horizontal ? zero : one / user_stream;
  pass.source_factor = is_horizontal ? one : one / (user_stream * pass.inv_mu0 + one);
  pass.scale = L(T(0.25)) * flux_factor[0] / L(pi<T>());
  pass.beam = reinterpret_cast<L*>(workspace);
  pass.view = pass.beam + nlay + 1;
  pass.unit_source = pass.view + nlay;
  pass.level_adj = pass.unit_source + nlay;
  solar_fo_pp_backward_down(nlay, pass, tau, omega, scaling, grad_out, return_profile);
  solar_fo_pp_backward_up(nlay, mu0, pass, tau, omega, scaling, surface_reflectance, exact_scatter, grad_out,
                          return_profile, grad);
}

// Operands: the forward row's inputs, then the output cotangent as a row of
// nlay + 1 values (return_profile) or of one.
struct SolarFoPpBackwardRows : BackwardRowModel<SolarFoPpBackwardRows, SolarFoPpParams, SolarFoPpBackwardOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_plane_parallel_backward_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_plane_parallel_backward_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_fo_pp_backward_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return solar_fo_pp_backward_width(nlay); }
  // The output cotangent: nlay + 1 level values with return_profile, else one.
  TARNEL_HD static int64_t cotangent_length(int nlay, const Params& p) { return p.return_profile ? nlay + 1 : 1; }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    using T = LaneScalar<L>;
    const T view_cosine = static_cast<T>(p.user_stream);
    const bool is_horizontal = (view_cosine < 0 ? -view_cosine : view_cosine) <= T(kHorizontalView);
    solar_fo_pp_backward_row<L>(nlay, broadcast<L>(p.mu0), broadcast<L>(p.user_stream), is_horizontal,
                                row.template in<L>(O::tau), row.template in<L>(O::omega),
                                row.template in<L>(O::scaling), row.template in<L>(O::surface_reflectance),
                                row.template in<L>(O::flux_factor), row.template in<L>(O::exact_scatter),
                                row.template in<L>(O::grad_out), p.return_profile, row.template out<L>(), workspace);
  }
};

TARNEL_ROWS_END

// Plane-parallel solar first-order (single-scattering) radiance of one row.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/row_model.h"

TARNEL_ROWS_BEGIN

// Scratch elements of T per row.
TARNEL_HD inline int64_t solar_fo_pp_workspace(int nlay) { return 5 * clamped_layers(nlay) + 9; }

// The top radiance of a view that is not horizontal, in one pass: a layer's
// source seen from the top is E_n (P_n - P_{n+1}) / (mu / mu0 + 1), with
// P_n = exp(-D_n (1 / mu0 + 1 / mu)) the beam's and the view's paths to
// level n in one exponential, and the surface's light is seen through
// P_nlay. One exponential per layer instead of the beam's and the view's.
template <typename L>
TARNEL_HD L solar_fo_pp_top(int nlay, L mu0, L secant_sum, L source_factor, L scale, const L* tau, const L* omega,
                            const L* scaling, const L* surface_reflectance, const L* exact_scatter) {
  using T = LaneScalar<L>;
  L depth = L(T(0));
  L path_above = L(T(1));
  L scattered = L(T(0));
  for (int n = 0; n < nlay; ++n) {
    depth = depth + (L(T(1)) - omega[n] * scaling[n]) * tau[n];
    const L path_below = transmittance(depth * secant_sum);
    scattered = scattered + exact_scatter[n] * (path_above - path_below);
    path_above = path_below;
  }
  const L reflected = mu0 * L(T(4)) * surface_reflectance[0] * path_above;
  return (scattered * source_factor + reflected) * scale;
}

// The direct beam (cosine mu0) is scattered once in every layer towards the
// view (cosine user_stream) and attenuated on its way up; the surface reflects
// the attenuated beam as a Lambertian reflector. Writes the top radiance, or
// with return_profile the radiance at levels 0..nlay. L is the lane type
// (common.h): one row, or several side by side.
template <typename L>
TARNEL_HD void solar_fo_pp_row(int nlay, L mu0, L user_stream, bool is_horizontal, const L* tau, const L* omega,
                               const L* scaling, const L* surface_reflectance, const L* flux_factor,
                               const L* exact_scatter, L* out, bool return_profile, char* workspace) {
  using T = LaneScalar<L>;
  L* scaled_tau = reinterpret_cast<L*>(workspace);  // delta-M scaled optical thickness
  L* beam = scaled_tau + nlay;                      // beam transmittance top -> level, nlay + 1
  L* view = beam + nlay + 1;                        // layer transmittance along the view
  L* source = view + nlay;                          // single-scatter radiance leaving each layer top

  // Secants and the source's path factor once per row: a division costs
  // several multiplications, most of all in wide registers.
  const L inv_mu0 = L(T(1)) / mu0;
  const L inv_view = is_horizontal ? L(T(0)) : L(T(1)) / user_stream;
  const L source_factor = L(T(1)) / (user_stream * inv_mu0 + L(T(1)));
  const L scale = L(T(0.25)) * flux_factor[0] / L(pi<T>());
  // The top value comes from the one-pass form, with or without the profile,
  // so that both give the same bits.
  L top = L(T(0));
  if (!is_horizontal) {
    top = solar_fo_pp_top(nlay, mu0, inv_mu0 + inv_view, source_factor, scale, tau, omega, scaling,
                          surface_reflectance, exact_scatter);
    if (!return_profile) {
      out[0] = top;
      return;
    }
  }

  beam[0] = L(T(1));
  L depth = L(T(0));
  for (int n = 0; n < nlay; ++n) {
    scaled_tau[n] = (L(T(1)) - omega[n] * scaling[n]) * tau[n];
    depth = depth + scaled_tau[n];
    beam[n + 1] = transmittance(depth * inv_mu0);
  }

  // A horizontal view sees only the layer it lies in: nothing below shines through.
  for (int n = 0; n < nlay; ++n) {
    if (is_horizontal) {
      source[n] = beam[n] * exact_scatter[n];
      view[n] = L(T(0));
    } else {
      view[n] = transmittance(scaled_tau[n] * inv_view);
      // Integral over the layer of the beam source seen through the view
      // path: E (B_n - B_{n+1} V_n) / (mu / mu0 + 1).
      source[n] = (beam[n] - beam[n + 1] * view[n]) * exact_scatter[n] * source_factor;
    }
  }

  L reflected = mu0 * L(T(4)) * surface_reflectance[0] * beam[nlay];
  L scattered = L(T(0));
  if (!return_profile) {
    for (int n = nlay - 1; n >= 0; --n) {
      scattered = scattered * view[n] + source[n];
      reflected = reflected * view[n];
    }
    out[0] = (scattered + reflected) * scale;
    return;
  }
  out[nlay] = scale * reflected;
  for (int n = nlay - 1; n >= 0; --n) {
    reflected = reflected * view[n];
    scattered = scattered * view[n] + source[n];
    out[n] = (reflected + scattered) * scale;
  }
  if (!is_horizontal) {
    out[0] = top;
  }
}

// A view within this cosine of the horizon is horizontal.
constexpr double kHorizontalView = 1e-12;

struct SolarFoPpRows : FirstOrderRowModel<SolarFoPpParams, SolarFoPpOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_plane_parallel_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_plane_parallel_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_fo_pp_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params& p) { return p.return_profile ? nlay + 1 : 1; }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    // Compared in the rows' type, as the cosine the rows see.
    const LaneScalar<L> view_cosine = static_cast<LaneScalar<L>>(p.user_stream);
    const bool is_horizontal = (view_cosine < 0 ? -view_cosine : view_cosine) <= LaneScalar<L>(kHorizontalView);
    solar_fo_pp_row<L>(nlay, broadcast<L>(p.mu0), broadcast<L>(p.user_stream), is_horizontal,
                       row.template in<L>(O::tau), row.template in<L>(O::omega), row.template in<L>(O::scaling),
                       row.template in<L>(O::surface_reflectance), row.template in<L>(O::flux_factor),
                       row.template in<L>(O::exact_scatter), row.template out<L>(), p.return_profile, workspace);
  }
};

TARNEL_ROWS_END

// Thermal two-stream row: emission and scattering with delta-M scaling and a
// Planck function linear in optical depth within each layer.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/domain.h"
#include "native_dispatch/rows/exp_differences.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/solve_bvp.h"
#include "native_dispatch/rows/two_stream_optics.h"

namespace tarnel_native {

// Per-layer arrays of the row (trans .. coef_up).
constexpr int kThermal2sLayerArrays = 15;

// Scratch values of T per row: fifteen layer arrays, then the solver's scratch.
TARNEL_HD inline int64_t thermal_2s_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kThermal2sLayerArrays * m + solve_bvp_scratch(m);
}

template <typename T>
TARNEL_HD void thermal_2s_row(int nlay, T stream_value, T user_stream, T thermal_tcutoff, const T* tau,
                              const T* omega, const T* asymm, const T* scaling, const T* planck,
                              const T* surfbb, const T* emissivity, const T* albedo, const T* brdf_f,
                              const T* ubrdf_f, T* out, bool return_profile, bool return_fluxes,
                              bool do_upwelling, bool do_dnwelling, bool use_brdf, char* workspace) {
  const int n = nlay;
  const int count = return_profile ? n + 1 : 1;
  const T two_pi = T(6.283185307179586);
  const T c = stream_value;
  const T flux_scale = c * two_pi;  // hemispheric flux of a two-stream intensity
  const T surface_emission = surfbb[0] * emissivity[0];

  bool transparent = true;
  for (int i = 0; i < n; ++i) {
    if (!((T(1) - omega[i] * scaling[i]) * tau[i] == T(0))) {
      transparent = false;
    }
  }
  if (transparent) {
    // Only the surface emits; it shines unchanged through the column.
    for (int l = 0; l < count; ++l) {
      out[l] = T(0);
    }
    if (!return_fluxes) {
      return;
    }
    T* up = out + count;
    for (int l = 0; l <= n; ++l) {
      const T f_up = do_upwelling ? flux_scale * surface_emission : T(0);
      up[l] = f_up;
      up[(n + 1) + l] = T(0);
      up[2 * (n + 1) + l] = f_up;
      up[3 * (n + 1) + l] = do_upwelling ? T(0.5) * surface_emission : T(0);
    }
    return;
  }

  T* ws = reinterpret_cast<T*>(workspace);
  T* trans = ws;
  T* vec_down = ws + 1 * n;
  T* vec_up = ws + 2 * n;
  T* user_trans = ws + 3 * n;
  T* fa = ws + 4 * n;
  T* fb = ws + 5 * n;
  T* cd = ws + 6 * n;
  T* cg = ws + 7 * n;
  T* part_dn_top = ws + 8 * n;
  T* part_up_top = ws + 9 * n;
  T* part_dn_bottom = ws + 10 * n;
  T* part_up_bottom = ws + 11 * n;
  T* src = ws + 12 * n;
  T* coef_down = ws + 13 * n;
  T* coef_up = ws + 14 * n;
  T* solver_scratch = ws + kThermal2sLayerArrays * n;

  const T c2 = c * c;
  const T inv_c = T(1) / c;
  const T mu = user_stream;
  const T inv_mu = T(1) / mu;
  for (int j = 0; j < n; ++j) {
    const ScaledLayer<T> s = scale_layer(tau[j], omega[j], asymm[j], scaling[j]);
    const T tau_s = s.tau;
    const T om1 = s.omega - T(1);
    const T om3 = T(3) * s.omega;
    const T a3g = om3 * s.asymm;
    const T k = row_sqrt((c2 * a3g - T(1)) * inv_c * (om1 * inv_c));  // two-stream eigenvalue
    trans[j] = transmittance(tau_s * k);
    const T h = -(om1 * inv_c) / k;
    vec_down[j] = (h + T(1)) * T(0.5);
    vec_up[j] = (T(1) - h) * T(0.5);
    const T ag = (vec_down[j] * vec_down[j] - vec_up[j] * vec_up[j]) * c;
    user_trans[j] = row_exp(-(tau_s * inv_mu));
    const T sum = vec_down[j] + vec_up[j];
    const T dd = (vec_up[j] - vec_down[j]) * (T(0.5) * c) * a3g * mu;
    fa[j] = T(0.5) * sum * s.omega + dd;
    fb[j] = T(0.5) * sum * s.omega - dd;
    cg[j] = (T(1) - user_trans[j] * trans[j]) * inv_mu / (inv_mu + k);
    const T delta = inv_mu - k;
    if ((delta < T(0) ? -delta : delta) < T(0.001)) {
      // (trans - Q) / delta to third order: the user direction meets 1/k.
      const T a2 = tau_s * tau_s * T(0.5);
      const T a3 = a2 * tau_s / T(3);
      const T delta3 = delta * delta * delta;
      cd[j] = (a3 * (delta * delta) + (delta * a2 + tau_s) + a3 * tau_s * T(0.25) * delta3) * user_trans[j] * inv_mu;
    } else {
      cd[j] = (trans[j] - user_trans[j]) * inv_mu / delta;
    }
    T aj = (T(1) - s.omega) * sum / ag;
    // The source is linear in optical depth t: B(t) = B_top + gain t / tau'.
    // Its particular solution at the layer's bottom (an) and top (ap) and its
    // integral along the user direction are divided differences of exp(-z)
    // at x = k tau' and a = tau' / mu, times tau': no slope gain / tau' is
    // formed, which cancelled for thin layers.
    const T b_top = planck[j];
    const T gain = planck[j + 1] - planck[j];
    const T x = tau_s * k;
    const T a = tau_s * inv_mu;
    T an = T(0), ap = T(0), along_up = T(0), along_down = T(0);
    if (thermal_tcutoff >= tau_s) {
      // Too thin to emit: the layer only transmits.
      aj = T(0);
    } else {
      // Thick layers keep the slope form, cheaper and free of cancellation
      // there; the choice for the particular solution rests on x alone, so
      // the fluxes never depend on the user direction.
      const bool thick = x > exp_series_spread<T>();
      T sk = T(0), k0 = T(0), k1 = T(0), al = T(0);
      if (thick) {
        sk = gain / tau_s / k;
        k0 = (b_top - sk) / k;
        k1 = (b_top + sk) / k;
        al = tau_s * sk;
        an = (trans[j] * (-(al + k1)) + k1) * aj;
        ap = ((-k0) * trans[j] + (al + k0)) * aj;
      } else {
        const T escape = -exp_difference<T>(0, x);  // (1 - exp(-x)) / x
        an = tau_s * (b_top * escape + gain * exp_difference<T>(0, x, x)) * aj;
        ap = tau_s * (b_top * escape + gain * exp_difference<T>(0, 0, x)) * aj;
      }
      if (thick && a > exp_series_spread<T>()) {
        const T one_minus_q = T(1) - user_trans[j];
        along_up = (k0 + sk * mu) * one_minus_q + cg[j] * (-k0) - al * user_trans[j];
        along_down = (sk * mu + k1) * one_minus_q + cd[j] * (-(al + k1)) - al * user_trans[j];
      } else {
        along_up = (a * tau_s) * (b_top * exp_difference<T>(0, a, a + x) - gain * exp_difference<T>(0, a, a, a + x));
        along_down =
            (a * tau_s) * ((b_top + gain) * exp_difference<T>(0, x, a) + gain * exp_difference<T>(0, 0, x, a));
      }
    }
    part_dn_top[j] = vec_up[j] * an;
    part_up_top[j] = vec_down[j] * an;
    part_dn_bottom[j] = vec_down[j] * ap;
    part_up_bottom[j] = vec_up[j] * ap;
    // Along the user direction: the parts carried by fa (with the upward
    // homogeneous decay) and by fb (with the downward one).
    src[j] = aj * (fa[j] * along_up + fb[j] * along_down);
  }

  const T rho_s = use_brdf ? brdf_f[0] : albedo[0];
  const T rho_u = use_brdf ? ubrdf_f[0] : albedo[0];
  solve_bvp_row(n, rho_s, surface_emission, T(2), stream_value, vec_down, vec_up, trans, part_dn_top, part_up_top,
                part_dn_bottom, part_up_bottom, coef_down, coef_up, solver_scratch);

  // Two-stream intensities at the surface (bottom of the last layer).
  const int b = n - 1;
  const T i_dn_surface = coef_down[b] * vec_down[b] * trans[b] + part_dn_bottom[b] + coef_up[b] * vec_up[b];
  if (return_fluxes) {
    T* up = out + count;
    T* dn = up + (n + 1);
    T* net = dn + (n + 1);
    T* mean = net + (n + 1);
    for (int l = 0; l <= n; ++l) {
      T i_up, i_dn;
      if (l < n) {
        i_up = coef_down[l] * vec_up[l] + part_up_top[l] + coef_up[l] * vec_down[l] * trans[l];
        i_dn = coef_down[l] * vec_down[l] + part_dn_top[l] + coef_up[l] * vec_up[l] * trans[l];
      } else {
        i_up = coef_down[b] * vec_up[b] * trans[b] + part_up_bottom[b] + vec_down[b] * coef_up[b];
        i_dn = i_dn_surface;
      }
      up[l] = do_upwelling ? flux_scale * i_up : T(0);
      dn[l] = do_dnwelling ? flux_scale * i_dn : T(0);
      net[l] = up[l] - dn[l];
      if (do_upwelling && do_dnwelling) {
        mean[l] = T(0.5) * i_dn + T(0.5) * i_up;
      } else {
        mean[l] = do_upwelling ? T(0.5) * i_up : (do_dnwelling ? T(0.5) * i_dn : T(0));
      }
    }
    // Layers too thin to emit carry the fluxes of the level below up to their top.
    for (int l = n - 1; l >= 0; --l) {
      if (thermal_tcutoff >= (T(1) - omega[l] * scaling[l]) * tau[l]) {
        up[l] = up[l + 1];
        dn[l] = dn[l + 1];
        mean[l] = mean[l + 1];
        net[l] = up[l] - dn[l];
      }
    }
  }

  // Upwelling radiance along the user direction, from the surface up.
  T radiance = i_dn_surface * stream_value * (rho_u + rho_u);
  if (return_profile) {
    out[n] = radiance;
  }
  for (int j = n - 1; j >= 0; --j) {
    radiance = radiance * user_trans[j] + (coef_down[j] * fa[j] * cg[j] + coef_up[j] * fb[j] * cd[j] + src[j]);
    if (return_profile) {
      out[j] = radiance;
    }
  }
  if (!return_profile) {
    out[0] = radiance;
  }
}

template <typename T, typename Row>
TARNEL_HD void thermal_2s_apply(const Row& row, int nlay, const Thermal2sParams& p, T* out, bool return_profile,
                                bool return_fluxes, char* workspace) {
  using O = Thermal2sOperands;
  thermal_2s_row<T>(nlay, static_cast<T>(p.stream_value), static_cast<T>(p.user_stream),
                    static_cast<T>(p.thermal_tcutoff), row.template in<T>(O::tau), row.template in<T>(O::omega),
                    row.template in<T>(O::asymm), row.template in<T>(O::scaling), row.template in<T>(O::planck),
                    row.template in<T>(O::surfbb), row.template in<T>(O::emissivity), row.template in<T>(O::albedo),
                    row.template in<T>(O::brdf_f), row.template in<T>(O::ubrdf_f), out, return_profile,
                    return_fluxes, p.do_upwelling, p.do_dnwelling, p.use_brdf, workspace);
}

// Flux rows stage the full kernel row (one radiance value and four flux
// blocks) ahead of the kernel's own scratch, then keep the (up, down) pairs.
TARNEL_HD inline int64_t thermal_2s_staging(int nlay) { return 4 * static_cast<int64_t>(nlay) + 5; }

TARNEL_HD inline int64_t thermal_2s_flux_workspace(int nlay) {
  return thermal_2s_staging(nlay) + thermal_2s_workspace(nlay);
}

template <typename T>
TARNEL_HD void copy_flux_pairs(int nlay, const T* staging, T* out) {
  for (int l = 0; l <= nlay; ++l) {
    out[2 * l] = staging[1 + l];
    out[2 * l + 1] = staging[1 + (nlay + 1) + l];
  }
}

// Property cube rows: the layers are unpacked, top first, ahead of the
// staging block. The reversed Planck profile is used with reverse_layers.
TARNEL_HD inline int64_t thermal_2s_prop_flux_workspace(int nlay) {
  return 5 * static_cast<int64_t>(nlay) + 1 + thermal_2s_flux_workspace(nlay);
}

// ---- row models of the thermal two-stream backends (rows/row_model.h) ----------------------

// The radiance row and the flux row (Fluxes: the (up, down) pairs) of the
// thermal_2s iterator. A row leaves the models' domain where the eigenvalue
// of Fourier term 0 is not real: 3 w' g' x^2 >= 1.
template <bool Fluxes>
struct Thermal2sRowsOf : RowModel<Thermal2sParams, Thermal2sOperands> {
  static constexpr const char* kCpuName = Fluxes ? "tarnel_thermal_2s_flux_cpu" : "tarnel_thermal_2s_cpu";
  static constexpr const char* kCudaName = Fluxes ? "tarnel_thermal_2s_flux_cuda" : "tarnel_thermal_2s_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) {
    return Fluxes ? thermal_2s_flux_workspace(nlay) : thermal_2s_workspace(nlay);
  }
  TARNEL_HD static int64_t width(int nlay, const Params& p) {
    return Fluxes ? 2 * (static_cast<int64_t>(nlay) + 1) : two_stream_width(nlay, p.return_profile, p.return_fluxes);
  }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    using O = Operands;
    const T c = static_cast<T>(p.stream_value);
    return two_stream_row_fault<T>(nlay, row.template in<T>(O::tau), row.template in<T>(O::omega),
                                   row.template in<T>(O::asymm), row.template in<T>(O::scaling), 1, c * c, T(0),
                                   false);
  }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    if constexpr (Fluxes) {
      T* staging = reinterpret_cast<T*>(workspace);
      char* row_workspace = reinterpret_cast<char*>(staging + thermal_2s_staging(nlay));
      thermal_2s_apply<T>(row, nlay, p, staging, false, true, row_workspace);
      copy_flux_pairs(nlay, staging, row.template out<T>());
    } else {
      thermal_2s_apply<T>(row, nlay, p, row.template out<T>(), p.return_profile, p.return_fluxes, workspace);
    }
  }
};

using Thermal2sRows = Thermal2sRowsOf<false>;
using Thermal2sFluxRows = Thermal2sRowsOf<true>;

// Property cube rows: output, cube row, planck, surfbb, emissivity, albedo,
// brdf_f, ubrdf_f.
struct Thermal2sPropFluxRows : RowModel<Thermal2sPropParams, Thermal2sPropOperands> {
  static constexpr const char* kCpuName = "tarnel_thermal_2s_prop_flux_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_2s_prop_flux_cuda";
  // nlay * nprop fits in an int (the cube row's length), so each factor does.
  TARNEL_HD static int layers(int, const Params& p) { return static_cast<int>(p.nlay); }
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_2s_prop_flux_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return 2 * (static_cast<int64_t>(nlay) + 1); }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    const int nprop = static_cast<int>(p.nprop);
    const T* cube = row.template in<T>(Operands::prop);
    const T c = static_cast<T>(p.stream_value);
    return two_stream_row_fault<T>(nlay, cube, cube + 1, cube + 2, nprop >= 4 ? cube + 3 : nullptr, nprop, c * c,
                                   T(0), false);
  }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    const int n = nlay;
    T* tau = reinterpret_cast<T*>(workspace);
    T* omega = tau + n;
    T* asymm = omega + n;
    T* scaling = asymm + n;
    T* planck_rev = scaling + n;
    T* staging = planck_rev + (n + 1);
    char* row_workspace = reinterpret_cast<char*>(staging + thermal_2s_staging(n));
    using O = Operands;
    unpack_prop_row(n, static_cast<int>(p.nprop), p.reverse_layers, row.template in<T>(O::prop), tau, omega, asymm,
                    scaling);
    const T* planck = row.template in<T>(O::planck);
    if (p.reverse_layers) {
      for (int j = 0; j <= n; ++j) {
        planck_rev[j] = planck[n - j];
      }
      planck = planck_rev;
    }
    thermal_2s_row<T>(n, static_cast<T>(p.stream_value), static_cast<T>(p.user_stream),
                      static_cast<T>(p.thermal_tcutoff), tau, omega, asymm, scaling, planck,
                      row.template in<T>(O::surfbb), row.template in<T>(O::emissivity), row.template in<T>(O::albedo),
                      row.template in<T>(O::brdf_f), row.template in<T>(O::ubrdf_f), staging, false, true,
                      p.do_upwelling, p.do_dnwelling, p.use_brdf, row_workspace);
    copy_flux_pairs(n, staging, row.template out<T>());
  }
};

}  // namespace tarnel_native

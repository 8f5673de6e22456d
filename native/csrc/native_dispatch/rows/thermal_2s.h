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

TARNEL_ROWS_BEGIN

// Per-layer arrays of the row (trans .. coef_up).
constexpr int kThermal2sLayerArrays = 15;

// Scratch values of T per row: fifteen layer arrays, then the solver's scratch.
TARNEL_HD inline int64_t thermal_2s_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kThermal2sLayerArrays * m + solve_bvp_scratch(m);
}

// The row's per-layer arrays, in workspace order.
template <typename T>
struct ThermalArrays {
  T* trans;           // exp(-k tau'): a homogeneous mode across the layer
  T* vec_down;        // eigenvector, downward stream: (1 + h) / 2
  T* vec_up;          // eigenvector, upward stream: (1 - h) / 2
  T* user_trans;      // exp(-tau' / mu) along the user direction
  T* user_pos;        // scattering into the user direction of the mode that decays downward
  T* user_neg;        // the same of the mode that decays upward
  T* user_bottom;     // that mode (1 at the layer bottom) integrated along the user path
  T* user_top;        // the downward-decaying mode (1 at the layer top) integrated along it
  T* part_dn_top;     // particular solution, downward stream at the layer top
  T* part_up_top;
  T* part_dn_bottom;
  T* part_up_bottom;
  T* user_source;     // the layer's own emission along the user direction
  T* coef_down;       // constants of the two modes, from the boundary-value problem
  T* coef_up;
  T* solver_scratch;

  TARNEL_HD ThermalArrays(int n, char* workspace) {
    T* next = reinterpret_cast<T*>(workspace);
    T** layers[] = {&trans,          &vec_down,       &vec_up,      &user_trans, &user_pos,
                    &user_neg,       &user_bottom,    &user_top,    &part_dn_top, &part_up_top,
                    &part_dn_bottom, &part_up_bottom, &user_source, &coef_down,  &coef_up};
    for (T** array : layers) {
      *array = next;
      next += n;
    }
    solver_scratch = next;
  }
};

// Stream cosine c and user cosine mu, with the powers the layers use.
template <typename T>
struct ThermalStreams {
  T c;
  T c2;
  T inv_c;
  T mu;
  T inv_mu;
};

// What the row writes: the radiance block (top only or every level) and,
// with fluxes, which hemispheres count.
struct ThermalRowOptions {
  bool profile;
  bool fluxes;
  bool upwelling;
  bool dnwelling;
};

template <typename T>
struct ThermalLayer {
  T tau;          // delta-M scaled optical thickness tau'
  T omega;        // scaled single-scattering albedo w'
  T asymm_term;   // 3 w' g'
  T eigenvalue;   // k
  T eigen_ratio;  // h
};

// A column whose every layer has (1 - w f) tau = 0 neither absorbs nor scatters.
template <typename T>
TARNEL_HD TARNEL_INLINE bool thermal_column_is_transparent(int n, const T* tau, const T* omega, const T* scaling) {
  bool transparent = true;
  for (int i = 0; i < n; ++i) {
    if (!((T(1) - omega[i] * scaling[i]) * tau[i] == T(0))) {
      transparent = false;
    }
  }
  return transparent;
}

// Only the surface emits; it shines unchanged through the column:
// F_up = 2 pi c eps B_s at every level, nothing comes down.
template <typename T>
TARNEL_HD TARNEL_INLINE void thermal_surface_only(int n, T stream_value, T surface_emission,
                                                  const ThermalRowOptions& options, T* out) {
  const int count = options.profile ? n + 1 : 1;
  const T flux_scale = stream_value * T(6.283185307179586);
  for (int l = 0; l < count; ++l) {
    out[l] = T(0);
  }
  if (!options.fluxes) {
    return;
  }
  T* up = out + count;
  for (int l = 0; l <= n; ++l) {
    const T f_up = options.upwelling ? flux_scale * surface_emission : T(0);
    up[l] = f_up;
    up[(n + 1) + l] = T(0);
    up[2 * (n + 1) + l] = f_up;
    up[3 * (n + 1) + l] = options.upwelling ? T(0.5) * surface_emission : T(0);
  }
}

// Delta-M scaling, then the eigenvalue of the two-stream equations with
// stream cosine c: k^2 = (1 - w') (1 - 3 w' g' c^2) / c^2, and the eigenvector
// ratio h = (1 - w') / (c k).
template <typename T>
TARNEL_HD TARNEL_INLINE ThermalLayer<T> thermal_layer_optics(const ThermalStreams<T>& streams, T tau, T omega,
                                                             T asymm, T scaling) {
  const ScaledLayer<T> scaled = scale_layer(tau, omega, asymm, scaling);
  const T omega_minus_one = scaled.omega - T(1);
  ThermalLayer<T> layer;
  layer.tau = scaled.tau;
  layer.omega = scaled.omega;
  layer.asymm_term = T(3) * scaled.omega * scaled.asymm;
  layer.eigenvalue = row_sqrt((streams.c2 * layer.asymm_term - T(1)) * streams.inv_c *
                              (omega_minus_one * streams.inv_c));
  layer.eigen_ratio = -(omega_minus_one * streams.inv_c) / layer.eigenvalue;
  return layer;
}

// Homogeneous solutions X exp(-k t) with X = ((1 + h) / 2, (1 - h) / 2), their
// scattering into the user direction, w'/2 (X_down + X_up) +- 3/2 w' g' c mu (X_up - X_down),
// and their integrals along the user path (q = 1 / mu):
// top mode q (1 - T Q) / (q + k), bottom mode q (T - Q) / (q - k).
template <typename T>
TARNEL_HD TARNEL_INLINE void thermal_layer_solution(const ThermalStreams<T>& streams, const ThermalLayer<T>& layer,
                                                    int j, const ThermalArrays<T>& w) {
  const T k = layer.eigenvalue;
  const T inv_mu = streams.inv_mu;
  w.trans[j] = transmittance(layer.tau * k);
  w.vec_down[j] = (layer.eigen_ratio + T(1)) * T(0.5);
  w.vec_up[j] = (T(1) - layer.eigen_ratio) * T(0.5);
  w.user_trans[j] = row_exp(-(layer.tau * inv_mu));
  const T vec_sum = w.vec_down[j] + w.vec_up[j];
  const T anisotropy = (w.vec_up[j] - w.vec_down[j]) * (T(0.5) * streams.c) * layer.asymm_term * streams.mu;
  w.user_pos[j] = T(0.5) * vec_sum * layer.omega + anisotropy;
  w.user_neg[j] = T(0.5) * vec_sum * layer.omega - anisotropy;
  w.user_top[j] = (T(1) - w.user_trans[j] * w.trans[j]) * inv_mu / (inv_mu + k);
  const T secant_gap = inv_mu - k;
  if ((secant_gap < T(0) ? -secant_gap : secant_gap) < T(0.001)) {
    // (T - Q) / (q - k) to third order: the user direction meets 1/k.
    const T half_tau_sq = layer.tau * layer.tau * T(0.5);
    const T sixth_tau_cube = half_tau_sq * layer.tau / T(3);
    const T gap_cube = secant_gap * secant_gap * secant_gap;
    w.user_bottom[j] = (sixth_tau_cube * (secant_gap * secant_gap) + (secant_gap * half_tau_sq + layer.tau) +
                        sixth_tau_cube * layer.tau * T(0.25) * gap_cube) *
                       w.user_trans[j] * inv_mu;
  } else {
    w.user_bottom[j] = (w.trans[j] - w.user_trans[j]) * inv_mu / secant_gap;
  }
}

// Integrals over a layer of its source B(t) = B_top + gain t / tau': weighted
// by exp(-k t) (the particular solution at the layer top) and exp(-k (tau' - t))
// (at its bottom), and along the user direction next to each mode.
template <typename T>
struct PlanckIntegrals {
  T top = T(0);
  T bottom = T(0);
  T along_user_pos = T(0);
  T along_user_neg = T(0);
};

// They are divided differences of exp(-z) at x = k tau' and a = tau' / mu,
// times tau': no slope gain / tau' is formed, which cancelled for thin layers.
// Thick layers keep the slope form, cheaper and free of cancellation there;
// the choice for the particular solution rests on x alone, so the fluxes
// never depend on the user direction.
template <typename T>
TARNEL_HD TARNEL_INLINE PlanckIntegrals<T> thermal_planck_integrals(const ThermalStreams<T>& streams,
                                                                    const ThermalLayer<T>& layer, T planck_top,
                                                                    T planck_bottom, T trans, T user_trans,
                                                                    T user_top, T user_bottom) {
  const T tau = layer.tau;
  const T k = layer.eigenvalue;
  const T gain = planck_bottom - planck_top;
  const T mode_depth = tau * k;
  const T user_depth = tau * streams.inv_mu;
  PlanckIntegrals<T> integrals;
  const bool thick = mode_depth > exp_series_spread<T>();
  T slope_over_k = T(0), source_minus = T(0), source_plus = T(0), slope_rise = T(0);
  if (thick) {
    // B' = gain / tau'; (B_top -+ B'/k) / k and tau' B' / k.
    slope_over_k = gain / tau / k;
    source_minus = (planck_top - slope_over_k) / k;
    source_plus = (planck_top + slope_over_k) / k;
    slope_rise = tau * slope_over_k;
    integrals.top = trans * (-(slope_rise + source_plus)) + source_plus;
    integrals.bottom = (-source_minus) * trans + (slope_rise + source_minus);
  } else {
    const T escape = -exp_difference<T>(0, mode_depth);  // (1 - exp(-x)) / x
    integrals.top = tau * (planck_top * escape + gain * exp_difference<T>(0, mode_depth, mode_depth));
    integrals.bottom = tau * (planck_top * escape + gain * exp_difference<T>(0, 0, mode_depth));
  }
  if (thick && user_depth > exp_series_spread<T>()) {
    const T one_minus_q = T(1) - user_trans;
    integrals.along_user_pos =
        (source_minus + slope_over_k * streams.mu) * one_minus_q + user_top * (-source_minus) - slope_rise * user_trans;
    integrals.along_user_neg = (slope_over_k * streams.mu + source_plus) * one_minus_q +
                               user_bottom * (-(slope_rise + source_plus)) - slope_rise * user_trans;
  } else {
    const T a = user_depth;
    const T x = mode_depth;
    integrals.along_user_pos = (a * tau) * (planck_top * exp_difference<T>(0, a, a + x) -
                                            gain * exp_difference<T>(0, a, a, a + x));
    integrals.along_user_neg = (a * tau) * ((planck_top + gain) * exp_difference<T>(0, x, a) +
                                            gain * exp_difference<T>(0, 0, x, a));
  }
  return integrals;
}

// Particular solution of the Planck source (1 - w') B(t): the integrals above
// times (1 - w') (X_down + X_up) / ((X_down^2 - X_up^2) c), on the mode that
// carries each level; layers too thin to emit only transmit.
template <typename T>
TARNEL_HD TARNEL_INLINE void thermal_planck_source(const ThermalStreams<T>& streams, const ThermalLayer<T>& layer,
                                                   T planck_top, T planck_bottom, T thermal_tcutoff, int j,
                                                   const ThermalArrays<T>& w) {
  const T vec_sum = w.vec_down[j] + w.vec_up[j];
  const T norm = (w.vec_down[j] * w.vec_down[j] - w.vec_up[j] * w.vec_up[j]) * streams.c;
  T source_weight = (T(1) - layer.omega) * vec_sum / norm;
  PlanckIntegrals<T> integrals;
  if (thermal_tcutoff >= layer.tau) {
    source_weight = T(0);
  } else {
    integrals = thermal_planck_integrals(streams, layer, planck_top, planck_bottom, w.trans[j], w.user_trans[j],
                                         w.user_top[j], w.user_bottom[j]);
    integrals.top = integrals.top * source_weight;
    integrals.bottom = integrals.bottom * source_weight;
  }
  w.part_dn_top[j] = w.vec_up[j] * integrals.top;
  w.part_up_top[j] = w.vec_down[j] * integrals.top;
  w.part_dn_bottom[j] = w.vec_down[j] * integrals.bottom;
  w.part_up_bottom[j] = w.vec_up[j] * integrals.bottom;
  w.user_source[j] =
      source_weight * (w.user_pos[j] * integrals.along_user_pos + w.user_neg[j] * integrals.along_user_neg);
}

// Level fluxes F = 2 pi c I of the solved intensities, and the mean
// intensity (I_up + I_down) / 2 of the hemispheres asked for.
template <typename T>
TARNEL_HD TARNEL_INLINE void thermal_level_fluxes(int n, T stream_value, T thermal_tcutoff, const T* tau,
                                                  const T* omega, const T* scaling, const TwoStreamLevels<T>& levels,
                                                  const ThermalRowOptions& options, T* fluxes) {
  const T flux_scale = stream_value * T(6.283185307179586);
  T* up = fluxes;
  T* dn = up + (n + 1);
  T* net = dn + (n + 1);
  T* mean = net + (n + 1);
  for (int l = 0; l <= n; ++l) {
    const T i_up = levels.up(l);
    const T i_dn = levels.down(l);
    up[l] = options.upwelling ? flux_scale * i_up : T(0);
    dn[l] = options.dnwelling ? flux_scale * i_dn : T(0);
    net[l] = up[l] - dn[l];
    if (options.upwelling && options.dnwelling) {
      mean[l] = T(0.5) * i_dn + T(0.5) * i_up;
    } else {
      mean[l] = options.upwelling ? T(0.5) * i_up : (options.dnwelling ? T(0.5) * i_dn : T(0));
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

// Upwelling radiance along the user direction, from the surface up:
// I(top_j) = I(bottom_j) Q_j + C_down U+ P_top + C_up U- P_bottom + S_j, starting
// from the surface's reflection 2 c rho I_down(surface).
template <typename T>
TARNEL_HD TARNEL_INLINE void thermal_user_radiance(int n, T stream_value, T user_reflectance, T surface_down,
                                                   const ThermalArrays<T>& w, bool profile, T* out) {
  T radiance = surface_down * stream_value * (user_reflectance + user_reflectance);
  if (profile) {
    out[n] = radiance;
  }
  for (int j = n - 1; j >= 0; --j) {
    radiance = radiance * w.user_trans[j] + (w.coef_down[j] * w.user_pos[j] * w.user_top[j] +
                                             w.coef_up[j] * w.user_neg[j] * w.user_bottom[j] + w.user_source[j]);
    if (profile) {
      out[j] = radiance;
    }
  }
  if (!profile) {
    out[0] = radiance;
  }
}

template <typename T>
TARNEL_HD void thermal_2s_row(int nlay, T stream_value, T user_stream, T thermal_tcutoff, const T* tau,
                              const T* omega, const T* asymm, const T* scaling, const T* planck,
                              const T* surfbb, const T* emissivity, const T* albedo, const T* brdf_f,
                              const T* ubrdf_f, T* out, bool return_profile, bool return_fluxes,
                              bool do_upwelling, bool do_dnwelling, bool use_brdf, char* workspace) {
  const int n = nlay;
  const ThermalRowOptions options{return_profile, return_fluxes, do_upwelling, do_dnwelling};
  const T surface_emission = surfbb[0] * emissivity[0];
  if (thermal_column_is_transparent(n, tau, omega, scaling)) {
    thermal_surface_only(n, stream_value, surface_emission, options, out);
    return;
  }

  const ThermalArrays<T> w(n, workspace);
  const T c = stream_value;
  const ThermalStreams<T> streams{c, c * c, T(1) / c, user_stream, T(1) / user_stream};
  for (int j = 0; j < n; ++j) {
    const ThermalLayer<T> layer = thermal_layer_optics(streams, tau[j], omega[j], asymm[j], scaling[j]);
    thermal_layer_solution(streams, layer, j, w);
    thermal_planck_source(streams, layer, planck[j], planck[j + 1], thermal_tcutoff, j, w);
  }

  const T rho_s = use_brdf ? brdf_f[0] : albedo[0];
  const T rho_u = use_brdf ? ubrdf_f[0] : albedo[0];
  solve_bvp_row(n, rho_s, surface_emission, T(2), stream_value, w.vec_down, w.vec_up, w.trans, w.part_dn_top,
                w.part_up_top, w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up, w.solver_scratch);

  const TwoStreamLevels<T> levels{n, w.vec_down, w.vec_up, w.trans, w.part_dn_top, w.part_up_top,
                                  w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up};
  if (return_fluxes) {
    thermal_level_fluxes(n, stream_value, thermal_tcutoff, tau, omega, scaling, levels, options,
                         out + (return_profile ? n + 1 : 1));
  }
  thermal_user_radiance(n, stream_value, rho_u, levels.down(n), w, return_profile, out);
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

TARNEL_ROWS_END

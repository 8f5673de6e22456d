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

// Scratch values per row (lanes of rows in the vector rows): fifteen layer
// arrays, then the solver's scratch.
TARNEL_HD inline int64_t thermal_2s_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kThermal2sLayerArrays * m + solve_bvp_scratch(m);
}

// The row's per-layer arrays, in workspace order. L is the lane type
// (common.h): one row, or several side by side.
template <typename L>
struct ThermalArrays {
  L* trans;           // exp(-k tau'): a homogeneous mode across the layer
  L* vec_down;        // eigenvector, downward stream: (1 + h) / 2
  L* vec_up;          // eigenvector, upward stream: (1 - h) / 2
  L* user_trans;      // exp(-tau' / mu) along the user direction
  L* user_pos;        // scattering into the user direction of the mode that decays downward
  L* user_neg;        // the same of the mode that decays upward
  L* user_bottom;     // that mode (1 at the layer bottom) integrated along the user path
  L* user_top;        // the downward-decaying mode (1 at the layer top) integrated along it
  L* part_dn_top;     // particular solution, downward stream at the layer top
  L* part_up_top;
  L* part_dn_bottom;
  L* part_up_bottom;
  L* user_source;     // the layer's own emission along the user direction
  L* coef_down;       // constants of the two modes, from the boundary-value problem
  L* coef_up;
  L* solver_scratch;

  TARNEL_HD ThermalArrays(int n, char* workspace) {
    L* next = reinterpret_cast<L*>(workspace);
    L** layers[] = {&trans,          &vec_down,       &vec_up,      &user_trans, &user_pos,
                    &user_neg,       &user_bottom,    &user_top,    &part_dn_top, &part_up_top,
                    &part_dn_bottom, &part_up_bottom, &user_source, &coef_down,  &coef_up};
    for (L** array : layers) {
      *array = next;
      next += n;
    }
    solver_scratch = next;
  }
};

// Stream cosine c and user cosine mu, with the powers the layers use.
template <typename L>
struct ThermalStreams {
  L c;
  L c2;
  L inv_c;
  L mu;
  L inv_mu;
};

// What the row writes: the radiance block (top only or every level) and,
// with fluxes, which hemispheres count.
struct ThermalRowOptions {
  bool profile;
  bool fluxes;
  bool upwelling;
  bool dnwelling;
  bool radiance;  // the user-direction radiance is wanted (flux rows drop it)
};

template <typename L>
struct ThermalLayer {
  L tau;          // delta-M scaled optical thickness tau'
  L omega;        // scaled single-scattering albedo w'
  L asymm_term;   // 3 w' g'
  L eigenvalue;   // k
  L eigen_ratio;  // h
};

// A column whose every layer has (1 - w f) tau = 0 neither absorbs nor
// scatters: the mask of such rows.
template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> thermal_column_is_transparent(int n, const L* tau, const L* omega,
                                                                   const L* scaling) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  LaneMask<L> transparent = zero == zero;
  for (int i = 0; i < n; ++i) {
    transparent = Lane<L>::both(transparent, (L(T(1)) - omega[i] * scaling[i]) * tau[i] == zero);
  }
  return transparent;
}

// value where `where` holds; the scalar rows only call with it holding.
template <typename L>
TARNEL_HD TARNEL_INLINE void put_where(const LaneMask<L>& where, L& slot, const L& value) {
  if constexpr (kScalarLane<L>) {
    slot = value;
  } else {
    slot = select<L>(where, value, slot);
  }
}

// Only the surface emits; it shines unchanged through the column:
// F_up = 2 pi c eps B_s at every level, nothing comes down. Written in the
// lanes of `where`.
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_surface_only(int n, L stream_value, L surface_emission,
                                                  const ThermalRowOptions& options, const LaneMask<L>& where,
                                                  L* out) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const int count = options.profile ? n + 1 : 1;
  const L flux_scale = stream_value * L(T(6.283185307179586));
  for (int l = 0; l < count; ++l) {
    put_where(where, out[l], zero);
  }
  if (!options.fluxes) {
    return;
  }
  L* up = out + count;
  for (int l = 0; l <= n; ++l) {
    const L f_up = options.upwelling ? flux_scale * surface_emission : zero;
    put_where(where, up[l], f_up);
    put_where(where, up[(n + 1) + l], zero);
    put_where(where, up[2 * (n + 1) + l], f_up);
    put_where(where, up[3 * (n + 1) + l], options.upwelling ? L(T(0.5)) * surface_emission : zero);
  }
}

// Delta-M scaling, then the eigenvalue of the two-stream equations with
// stream cosine c: k^2 = (1 - w') (1 - 3 w' g' c^2) / c^2, and the eigenvector
// ratio h = (1 - w') / (c k).
template <typename L>
TARNEL_HD TARNEL_INLINE ThermalLayer<L> thermal_layer_eigen(const ThermalStreams<L>& streams,
                                                            const ScaledLayer<L>& scaled) {
  using T = LaneScalar<L>;
  const L omega_minus_one = scaled.omega - L(T(1));
  ThermalLayer<L> layer;
  layer.tau = scaled.tau;
  layer.omega = scaled.omega;
  layer.asymm_term = L(T(3)) * scaled.omega * scaled.asymm;
  layer.eigenvalue = lane_sqrt((streams.c2 * layer.asymm_term - L(T(1))) * streams.inv_c *
                               (omega_minus_one * streams.inv_c));
  layer.eigen_ratio = -(omega_minus_one * streams.inv_c) / layer.eigenvalue;
  return layer;
}

template <typename L>
TARNEL_HD TARNEL_INLINE ThermalLayer<L> thermal_layer_optics(const ThermalStreams<L>& streams, L tau, L omega,
                                                             L asymm, L scaling) {
  return thermal_layer_eigen(streams, scale_layer(tau, omega, asymm, scaling));
}

// Homogeneous solutions X exp(-k t) with X = ((1 + h) / 2, (1 - h) / 2), their
// scattering into the user direction, w'/2 (X_down + X_up) +- 3/2 w' g' c mu (X_up - X_down),
// and their integrals along the user path (q = 1 / mu):
// top mode q (1 - T Q) / (q + k), bottom mode q (T - Q) / (q - k).
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_layer_solution(const ThermalStreams<L>& streams, const ThermalLayer<L>& layer,
                                                    int j, bool radiance, const ThermalArrays<L>& w) {
  using T = LaneScalar<L>;
  const L one = L(T(1));
  const L half = L(T(0.5));
  const L k = layer.eigenvalue;
  const L inv_mu = streams.inv_mu;
  w.trans[j] = transmittance(layer.tau * k);
  w.vec_down[j] = (layer.eigen_ratio + one) * half;
  w.vec_up[j] = (one - layer.eigen_ratio) * half;
  if (!radiance) {
    return;
  }
  w.user_trans[j] = lane_exp(-(layer.tau * inv_mu));
  const L vec_sum = w.vec_down[j] + w.vec_up[j];
  const L anisotropy = (w.vec_up[j] - w.vec_down[j]) * (half * streams.c) * layer.asymm_term * streams.mu;
  w.user_pos[j] = half * vec_sum * layer.omega + anisotropy;
  w.user_neg[j] = half * vec_sum * layer.omega - anisotropy;
  // 1 - T Q and T - Q from expm1 of the path on a short path: formed from the
  // two exponentials they cancel in thin layers, which float rows cannot
  // afford (exp_differences.h).
  w.user_top[j] = absorbed_fraction(layer.tau * inv_mu + layer.tau * k, w.trans[j] * w.user_trans[j]) * inv_mu /
                  (inv_mu + k);
  const L secant_gap = inv_mu - k;
  const L gap_depth = secant_gap * layer.tau;
  const auto meets = lane_magnitude(secant_gap) < L(T(0.001));
  // (T - Q) / (q - k) to third order where the user direction meets 1/k.
  auto series = [&] {
    const L half_tau_sq = layer.tau * layer.tau * half;
    const L sixth_tau_cube = half_tau_sq * layer.tau / L(T(3));
    const L gap_cube = secant_gap * secant_gap * secant_gap;
    return (sixth_tau_cube * (secant_gap * secant_gap) + (secant_gap * half_tau_sq + layer.tau) +
            sixth_tau_cube * layer.tau * L(T(0.25)) * gap_cube) *
           w.user_trans[j] * inv_mu;
  };
  auto closed = [&] {
    return transmittance_difference(w.trans[j], w.user_trans[j], gap_depth) * inv_mu / secant_gap;
  };
  if constexpr (kScalarLane<L>) {
    w.user_bottom[j] = meets ? series() : closed();
  } else {
    w.user_bottom[j] = any_lane<L>(meets) ? select<L>(meets, series(), closed()) : closed();
  }
}

// Integrals over a layer of its source B(t) = B_top + gain t / tau': weighted
// by exp(-k t) (the particular solution at the layer top) and exp(-k (tau' - t))
// (at its bottom), and along the user direction next to each mode.
template <typename L>
struct PlanckIntegrals {
  L top = L(LaneScalar<L>(0));
  L bottom = L(LaneScalar<L>(0));
  L along_user_pos = L(LaneScalar<L>(0));
  L along_user_neg = L(LaneScalar<L>(0));
};

// They are divided differences of exp(-z) at x = k tau' and a = tau' / mu,
// times tau': no slope gain / tau' is formed, which cancelled for thin layers.
// Thick layers keep the slope form, cheaper and free of cancellation there;
// the choice for the particular solution rests on x alone, so the fluxes
// never depend on the user direction. Lanes of both kinds take each form's
// value; a form no lane takes is not evaluated.
template <typename L>
struct PlanckForms {
  LaneMask<L> thick;       // x beyond the series' spread: the slope form
  LaneMask<L> user_thick;  // and a too: the slope form along the user direction
  bool some_thick;
  bool some_thin;
  bool some_user_thick;
  bool some_user_thin;
};

template <typename L>
TARNEL_HD TARNEL_INLINE PlanckForms<L> thermal_planck_forms(const ThermalStreams<L>& streams,
                                                            const ThermalLayer<L>& layer, bool radiance) {
  using T = LaneScalar<L>;
  const L spread = L(exp_series_spread<T>());
  const auto thick = layer.tau * layer.eigenvalue > spread;
  const auto user_thick = Lane<L>::both(thick, layer.tau * streams.inv_mu > spread);
  return PlanckForms<L>{thick,
                        user_thick,
                        any_lane<L>(thick),
                        any_lane<L>(Lane<L>::negate(thick)),
                        radiance && any_lane<L>(user_thick),
                        radiance && any_lane<L>(Lane<L>::negate(user_thick))};
}

// The divided differences of the thin forms, with y = a + x (those of a form
// no lane takes stay 0):
//   top = tau' (B_top E + gain f[0, x, x]),  bottom = tau' (B_top E + gain f[0, 0, x]),
//   pos = a tau' (B_top f[0, a, y] - gain f[0, a, a, y]),
//   neg = a tau' ((B_top + gain) f[0, x, a] + gain f[0, 0, x, a]),  E = -f[0, x].
template <typename L>
struct ThinPlanckDifferences {
  L escape = L(LaneScalar<L>(0));
  L top_gain = L(LaneScalar<L>(0));     // f[0, x, x]
  L bottom_gain = L(LaneScalar<L>(0));  // f[0, 0, x]
  L pos_source = L(LaneScalar<L>(0));   // f[0, a, y]
  L pos_gain = L(LaneScalar<L>(0));     // f[0, a, a, y]
  L neg_source = L(LaneScalar<L>(0));   // f[0, x, a]
  L neg_gain = L(LaneScalar<L>(0));     // f[0, 0, x, a]
};

// Each difference on its own (exp_difference): for points of any spread.
template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckDifferences<L> thin_planck_differences_apart(const ThermalStreams<L>& streams,
                                                                              const ThermalLayer<L>& layer,
                                                                              const PlanckForms<L>& forms) {
  const L x = layer.tau * layer.eigenvalue;
  const L a = layer.tau * streams.inv_mu;
  ThinPlanckDifferences<L> d;
  if (forms.some_thin) {
    d.escape = -exp_difference<L>(0, x);  // (1 - exp(-x)) / x
    d.top_gain = exp_difference<L>(0, x, x);
    d.bottom_gain = exp_difference<L>(0, 0, x);
  }
  if (forms.some_user_thin) {
    d.pos_source = exp_difference<L>(0, a, a + x);
    d.pos_gain = exp_difference<L>(0, a, a, a + x);
    d.neg_source = exp_difference<L>(0, x, a);
    d.neg_gain = exp_difference<L>(0, 0, x, a);
  }
  return d;
}

// The thin forms' differences as f[0, S] over multisets S of the points
// x, a and y = a + x (exp_differences_near_zero): those of the particular
// solution first, then those along the user direction, then the ones the
// backward rows add for the derivatives (thermal_2s_backward.h), so that
// each row evaluates a prefix of the tables.
namespace thin_planck_sets {
enum Point { X, A, Y };
enum Set { x1, x2, x3, xa, a1, ay, aa, aay, xxa, xaa, ayy, aaay, aayy, kSets };
constexpr int kDifferences = 16;
// Sets and differences of the particular solution's values; with the
// derivatives; and with the user direction's values.
constexpr int kFluxSets = 2, kFluxValues = 3;
constexpr int kFluxDerivativeSets = 3, kFluxDerivatives = 5;
constexpr int kUserSets = 8, kUserValues = 9;
}  // namespace thin_planck_sets

// The first Count differences of thin_planck_sets in the lanes of `near`
// (each of whose points lies within near_zero_reach of 0), from one shared
// series; the other lanes' points count as 0.
template <int Sets, int Count, typename L>
TARNEL_HD TARNEL_INLINE void thin_planck_near_zero(L x, L a, const LaneMask<L>& near, L (&f)[Count]) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  using namespace thin_planck_sets;
  static constexpr ExpChainLink links[kSets] = {{-1, X}, {x1, X}, {x2, X}, {x1, A}, {-1, A}, {a1, Y},  {a1, A},
                                                {aa, Y}, {x2, A}, {xa, A}, {ay, Y}, {aay, A}, {aay, Y}};
  // escape (negated), top_gain, bottom_gain, [2 derivatives], pos_source,
  // pos_gain, neg_source, neg_gain, [7 derivatives]
  static constexpr ExpChainDifference wanted[kDifferences] = {
      {x1, 1},  {x2, 2},   {x1, 2},   {x3, 3},  {x2, 3},  {ay, 2},  {aay, 3}, {xa, 2},
      {xa, 3},  {ayy, 3},  {aaay, 4}, {aayy, 4}, {xxa, 3}, {xaa, 3}, {xxa, 4}, {xaa, 4}};
  const L points[] = {select<L>(near, x, zero), select<L>(near, a, zero), select<L>(near, a + x, zero)};
  L all[kDifferences];
  exp_differences_near_zero<Sets, Count>(points, links, wanted, all);
  for (int o = 0; o < Count; ++o) {
    f[o] = all[o];
  }
}

// The lanes whose thin forms take the shared series: those whose points
// (y with the user direction, else x) lie near 0.
template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> thin_planck_near(const ThermalStreams<L>& streams, const ThermalLayer<L>& layer,
                                                     bool user) {
  using T = LaneScalar<L>;
  const L x = layer.tau * layer.eigenvalue;
  return (user ? layer.tau * streams.inv_mu + x : x) <= L(near_zero_reach<T>());
}

// The lanes beyond the series' reach that still take a thin form.
template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> thin_planck_apart(const PlanckForms<L>& forms, const LaneMask<L>& near) {
  return Lane<L>::both(Lane<L>::negate(near), Lane<L>::negate(forms.some_user_thin ? forms.user_thick : forms.thick));
}

// a where `where` holds, b elsewhere, difference by difference.
template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckDifferences<L> select_thin(const LaneMask<L>& where,
                                                             const ThinPlanckDifferences<L>& a,
                                                             const ThinPlanckDifferences<L>& b) {
  ThinPlanckDifferences<L> out;
  out.escape = select<L>(where, a.escape, b.escape);
  out.top_gain = select<L>(where, a.top_gain, b.top_gain);
  out.bottom_gain = select<L>(where, a.bottom_gain, b.bottom_gain);
  out.pos_source = select<L>(where, a.pos_source, b.pos_source);
  out.pos_gain = select<L>(where, a.pos_gain, b.pos_gain);
  out.neg_source = select<L>(where, a.neg_source, b.neg_source);
  out.neg_gain = select<L>(where, a.neg_gain, b.neg_gain);
  return out;
}

// The values in thin_planck_sets order (Count of them: the particular
// solution's, or with the derivatives' between them the user direction's too).
template <typename L, int Count>
TARNEL_HD TARNEL_INLINE ThinPlanckDifferences<L> thin_planck_values(const L (&f)[Count]) {
  ThinPlanckDifferences<L> d;
  d.escape = -f[0];
  d.top_gain = f[1];
  d.bottom_gain = f[2];
  if constexpr (Count > thin_planck_sets::kFluxDerivatives) {
    d.pos_source = f[5];
    d.pos_gain = f[6];
    d.neg_source = f[7];
    d.neg_gain = f[8];
  }
  return d;
}

// Thin layers' points lie near 0 in nearly every lane: one shared series
// gives all differences there (from_series of the first FluxCount or, with
// the user direction, UserCount of thin_planck_sets), each difference on
// its own elsewhere (apart()). Out is the differences' record.
template <typename L, typename Out, int FluxSets, int FluxCount, int UserSets, int UserCount, typename FromSeries,
          typename Apart>
TARNEL_HD TARNEL_INLINE Out thin_planck_lanes(const ThermalStreams<L>& streams, const ThermalLayer<L>& layer,
                                              const PlanckForms<L>& forms, const FromSeries& from_series,
                                              const Apart& apart) {
  Out out;
  if (!forms.some_thin && !forms.some_user_thin) {
    return out;
  }
  const bool user = forms.some_user_thin;
  const auto near = thin_planck_near(streams, layer, user);
  if (any_lane<L>(near)) {
    const L x = layer.tau * layer.eigenvalue;
    const L a = layer.tau * streams.inv_mu;
    if (user) {
      L f[UserCount];
      thin_planck_near_zero<UserSets>(x, a, near, f);
      out = from_series(f);
    } else {
      L f[FluxCount];
      thin_planck_near_zero<FluxSets>(x, a, near, f);
      out = from_series(f);
    }
  }
  if (any_lane<L>(thin_planck_apart(forms, near))) {
    out = select_thin(near, out, apart());
  }
  return out;
}

template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckDifferences<L> thin_planck_differences(const ThermalStreams<L>& streams,
                                                                        const ThermalLayer<L>& layer,
                                                                        const PlanckForms<L>& forms) {
  using namespace thin_planck_sets;
  return thin_planck_lanes<L, ThinPlanckDifferences<L>, kFluxSets, kFluxValues, kUserSets, kUserValues>(
      streams, layer, forms, [](const auto& f) { return thin_planck_values(f); },
      [&] { return thin_planck_differences_apart(streams, layer, forms); });
}

template <typename L>
TARNEL_HD TARNEL_INLINE PlanckIntegrals<L> thermal_planck_integrals(
    const ThermalStreams<L>& streams, const ThermalLayer<L>& layer, L planck_top, L planck_bottom, L trans,
    L user_trans, L user_top, L user_bottom, const PlanckForms<L>& forms, const ThinPlanckDifferences<L>& d) {
  using T = LaneScalar<L>;
  const L tau = layer.tau;
  const L k = layer.eigenvalue;
  const L gain = planck_bottom - planck_top;
  const auto thick = forms.thick;
  const auto user_thick = forms.user_thick;

  PlanckIntegrals<L> integrals;
  L slope_over_k = L(T(0)), source_minus = L(T(0)), source_plus = L(T(0)), slope_rise = L(T(0));
  if (forms.some_thick) {
    // B' = gain / tau'; (B_top -+ B'/k) / k and tau' B' / k.
    slope_over_k = gain / tau / k;
    source_minus = (planck_top - slope_over_k) / k;
    source_plus = (planck_top + slope_over_k) / k;
    slope_rise = tau * slope_over_k;
    integrals.top = trans * (-(slope_rise + source_plus)) + source_plus;
    integrals.bottom = (-source_minus) * trans + (slope_rise + source_minus);
  }
  if (forms.some_thin) {
    const L top = tau * (planck_top * d.escape + gain * d.top_gain);
    const L bottom = tau * (planck_top * d.escape + gain * d.bottom_gain);
    integrals.top = forms.some_thick ? select<L>(thick, integrals.top, top) : top;
    integrals.bottom = forms.some_thick ? select<L>(thick, integrals.bottom, bottom) : bottom;
  }
  if (forms.some_user_thick) {
    const L one_minus_q = L(T(1)) - user_trans;
    integrals.along_user_pos =
        (source_minus + slope_over_k * streams.mu) * one_minus_q + user_top * (-source_minus) - slope_rise * user_trans;
    integrals.along_user_neg = (slope_over_k * streams.mu + source_plus) * one_minus_q +
                               user_bottom * (-(slope_rise + source_plus)) - slope_rise * user_trans;
  }
  if (forms.some_user_thin) {
    const L a = tau * streams.inv_mu;
    const L pos = (a * tau) * (planck_top * d.pos_source - gain * d.pos_gain);
    const L neg = (a * tau) * ((planck_top + gain) * d.neg_source + gain * d.neg_gain);
    integrals.along_user_pos = forms.some_user_thick ? select<L>(user_thick, integrals.along_user_pos, pos) : pos;
    integrals.along_user_neg = forms.some_user_thick ? select<L>(user_thick, integrals.along_user_neg, neg) : neg;
  }
  return integrals;
}

// Particular solution of the Planck source (1 - w') B(t): the integrals above
// times (1 - w') (X_down + X_up) / ((X_down^2 - X_up^2) c), on the mode that
// carries each level; layers too thin to emit only transmit. With
// X_down + X_up = 1 and X_down^2 - X_up^2 = h = (1 - w') / (c k) that weight
// is the eigenvalue k itself, taken as such: no division, and no
// cancellation of the squares where h is small.
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_planck_source(const ThermalStreams<L>& streams, const ThermalLayer<L>& layer,
                                                   L planck_top, L planck_bottom, L thermal_tcutoff, int j,
                                                   bool radiance, const ThermalArrays<L>& w) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  L source_weight = layer.eigenvalue;
  const auto cut = thermal_tcutoff >= layer.tau;
  PlanckIntegrals<L> integrals;
  if (any_lane<L>(Lane<L>::negate(cut))) {
    const PlanckForms<L> forms = thermal_planck_forms(streams, layer, radiance);
    integrals = thermal_planck_integrals(streams, layer, planck_top, planck_bottom, w.trans[j], w.user_trans[j],
                                         w.user_top[j], w.user_bottom[j], forms,
                                         thin_planck_differences(streams, layer, forms));
    integrals.top = select<L>(cut, zero, integrals.top * source_weight);
    integrals.bottom = select<L>(cut, zero, integrals.bottom * source_weight);
    integrals.along_user_pos = select<L>(cut, zero, integrals.along_user_pos);
    integrals.along_user_neg = select<L>(cut, zero, integrals.along_user_neg);
  }
  source_weight = select<L>(cut, zero, source_weight);
  w.part_dn_top[j] = w.vec_up[j] * integrals.top;
  w.part_up_top[j] = w.vec_down[j] * integrals.top;
  w.part_dn_bottom[j] = w.vec_down[j] * integrals.bottom;
  w.part_up_bottom[j] = w.vec_up[j] * integrals.bottom;
  if (!radiance) {
    return;
  }
  w.user_source[j] =
      source_weight * (w.user_pos[j] * integrals.along_user_pos + w.user_neg[j] * integrals.along_user_neg);
}

// Every layer's optics, solutions and sources.
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_layers(int n, const ThermalStreams<L>& streams, const L* tau, const L* omega,
                                            const L* asymm, const L* scaling, const L* planck, L thermal_tcutoff,
                                            bool radiance, const ThermalArrays<L>& w) {
  for (int j = 0; j < n; ++j) {
    const ThermalLayer<L> layer = thermal_layer_optics(streams, tau[j], omega[j], asymm[j], scaling[j]);
    thermal_layer_solution(streams, layer, j, radiance, w);
    thermal_planck_source(streams, layer, planck[j], planck[j + 1], thermal_tcutoff, j, radiance, w);
  }
}

// Level fluxes F = 2 pi c I of the solved intensities, and the mean
// intensity (I_up + I_down) / 2 of the hemispheres asked for.
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_level_fluxes(int n, L stream_value, L thermal_tcutoff, const L* tau,
                                                  const L* omega, const L* scaling, const TwoStreamLevels<L>& levels,
                                                  const ThermalRowOptions& options, L* fluxes) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L half = L(T(0.5));
  const L flux_scale = stream_value * L(T(6.283185307179586));
  L* up = fluxes;
  L* dn = up + (n + 1);
  L* net = dn + (n + 1);
  L* mean = net + (n + 1);
  for (int l = 0; l <= n; ++l) {
    const L i_up = levels.up(l);
    const L i_dn = levels.down(l);
    up[l] = options.upwelling ? flux_scale * i_up : zero;
    dn[l] = options.dnwelling ? flux_scale * i_dn : zero;
    net[l] = up[l] - dn[l];
    if (options.upwelling && options.dnwelling) {
      mean[l] = half * i_dn + half * i_up;
    } else {
      mean[l] = options.upwelling ? half * i_up : (options.dnwelling ? half * i_dn : zero);
    }
  }
  // Layers too thin to emit carry the fluxes of the level below up to their top.
  for (int l = n - 1; l >= 0; --l) {
    const auto cut = thermal_tcutoff >= (L(T(1)) - omega[l] * scaling[l]) * tau[l];
    if constexpr (kScalarLane<L>) {
      if (cut) {
        up[l] = up[l + 1];
        dn[l] = dn[l + 1];
        mean[l] = mean[l + 1];
        net[l] = up[l] - dn[l];
      }
    } else {
      up[l] = select<L>(cut, up[l + 1], up[l]);
      dn[l] = select<L>(cut, dn[l + 1], dn[l]);
      mean[l] = select<L>(cut, mean[l + 1], mean[l]);
      net[l] = select<L>(cut, up[l] - dn[l], net[l]);
    }
  }
}

// Upwelling radiance along the user direction, from the surface up:
// I(top_j) = I(bottom_j) Q_j + C_down U+ P_top + C_up U- P_bottom + S_j, starting
// from the surface's reflection 2 c rho I_down(surface).
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_user_radiance(int n, L stream_value, L user_reflectance, L surface_down,
                                                   const ThermalArrays<L>& w, bool profile, L* out) {
  L radiance = surface_down * stream_value * (user_reflectance + user_reflectance);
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

// One row, or in the vector rows several: rows whose column is transparent
// take the surface-only values, the others the solved ones.
template <typename L>
TARNEL_HD void thermal_2s_row(int nlay, L stream_value, L user_stream, L thermal_tcutoff, const L* tau,
                              const L* omega, const L* asymm, const L* scaling, const L* planck,
                              const L* surfbb, const L* emissivity, const L* albedo, const L* brdf_f,
                              const L* ubrdf_f, L* out, bool return_profile, bool return_fluxes,
                              bool do_upwelling, bool do_dnwelling, bool use_brdf, char* workspace,
                              bool radiance = true) {
  using T = LaneScalar<L>;
  const int n = nlay;
  const ThermalRowOptions options{return_profile, return_fluxes, do_upwelling, do_dnwelling, radiance};
  const L surface_emission = surfbb[0] * emissivity[0];
  const auto transparent = thermal_column_is_transparent(n, tau, omega, scaling);
  if (!any_lane<L>(Lane<L>::negate(transparent))) {
    thermal_surface_only(n, stream_value, surface_emission, options, transparent, out);
    return;
  }

  const ThermalArrays<L> w(n, workspace);
  const L c = stream_value;
  const ThermalStreams<L> streams{c, c * c, L(T(1)) / c, user_stream, L(T(1)) / user_stream};
  thermal_layers(n, streams, tau, omega, asymm, scaling, planck, thermal_tcutoff, radiance, w);

  const L rho_s = use_brdf ? brdf_f[0] : albedo[0];
  const L rho_u = use_brdf ? ubrdf_f[0] : albedo[0];
  solve_bvp_row(n, rho_s, surface_emission, L(T(2)), stream_value, w.vec_down, w.vec_up, w.trans, w.part_dn_top,
                w.part_up_top, w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up, w.solver_scratch);

  const TwoStreamLevels<L> levels{n, w.vec_down, w.vec_up, w.trans, w.part_dn_top, w.part_up_top,
                                  w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up};
  if (return_fluxes) {
    thermal_level_fluxes(n, stream_value, thermal_tcutoff, tau, omega, scaling, levels, options,
                         out + (return_profile ? n + 1 : 1));
  }
  if (radiance) {
    thermal_user_radiance(n, stream_value, rho_u, levels.down(n), w, return_profile, out);
  }
  if constexpr (!kScalarLane<L>) {
    if (any_lane<L>(transparent)) {
      thermal_surface_only(n, stream_value, surface_emission, options, transparent, out);
    }
  }
}

template <typename L, typename Row>
TARNEL_HD void thermal_2s_apply(const Row& row, int nlay, const Thermal2sParams& p, L* out, bool return_profile,
                                bool return_fluxes, char* workspace, bool radiance = true) {
  using O = Thermal2sOperands;
  thermal_2s_row<L>(nlay, broadcast<L>(p.stream_value), broadcast<L>(p.user_stream),
                    broadcast<L>(p.thermal_tcutoff), row.template in<L>(O::tau), row.template in<L>(O::omega),
                    row.template in<L>(O::asymm), row.template in<L>(O::scaling), row.template in<L>(O::planck),
                    row.template in<L>(O::surfbb), row.template in<L>(O::emissivity), row.template in<L>(O::albedo),
                    row.template in<L>(O::brdf_f), row.template in<L>(O::ubrdf_f), out, return_profile,
                    return_fluxes, p.do_upwelling, p.do_dnwelling, p.use_brdf, workspace, radiance);
}

// Flux rows stage the full kernel row (one radiance value, left unwritten, and
// four flux blocks) ahead of the kernel's own scratch, then keep the (up,
// down) pairs. They skip everything along the user direction.
TARNEL_HD inline int64_t thermal_2s_staging(int nlay) { return 4 * static_cast<int64_t>(nlay) + 5; }

TARNEL_HD inline int64_t thermal_2s_flux_workspace(int nlay) {
  return thermal_2s_staging(nlay) + thermal_2s_workspace(nlay);
}

template <typename L>
TARNEL_HD void copy_flux_pairs(int nlay, const L* staging, L* out) {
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
struct Thermal2sRowsOf : RowModel<Thermal2sParams, Thermal2sOperands>,
                         TwoStreamDoubleRows<Thermal2sOperands, Thermal2sRowsOf<Fluxes>> {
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
  template <typename L, typename Row>
  static LaneMask<L> screen(const Row& row, int nlay, const Params& p) {
    using O = Operands;
    const LaneScalar<L> c = static_cast<LaneScalar<L>>(p.stream_value);
    return two_stream_screen<L>(nlay, row.template in<L>(O::tau), row.template in<L>(O::omega),
                                row.template in<L>(O::asymm), row.template in<L>(O::scaling), 1, c * c, 0, false);
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    if constexpr (Fluxes) {
      L* staging = reinterpret_cast<L*>(workspace);
      char* row_workspace = reinterpret_cast<char*>(staging + thermal_2s_staging(nlay));
      thermal_2s_apply<L>(row, nlay, p, staging, false, true, row_workspace, false);
      copy_flux_pairs(nlay, staging, row.template out<L>());
    } else {
      thermal_2s_apply<L>(row, nlay, p, row.template out<L>(), p.return_profile, p.return_fluxes, workspace);
    }
  }
};

using Thermal2sRows = Thermal2sRowsOf<false>;
using Thermal2sFluxRows = Thermal2sRowsOf<true>;

// Property cube rows: output, cube row, planck, surfbb, emissivity, albedo,
// brdf_f, ubrdf_f.
struct Thermal2sPropFluxRows : RowModel<Thermal2sPropParams, Thermal2sPropOperands>,
                               TwoStreamCubeDoubleRows<Thermal2sPropOperands, Thermal2sPropFluxRows> {
  static constexpr const char* kCpuName = "tarnel_thermal_2s_prop_flux_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_2s_prop_flux_cuda";
  // nlay * nprop fits in an int (the cube row's length), so each factor does.
  TARNEL_HD static int layers(int, const Params& p) { return static_cast<int>(p.nlay); }
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_2s_prop_flux_workspace(nlay); }
  // The cube row holds nprop values of each layer.
  TARNEL_HD static int64_t operand_length(int k, int nlay, const Params& p) {
    return Operands::shape(k) == OperandShape::cube ? static_cast<int64_t>(nlay) * p.nprop
                                                      : RowModel::operand_length(k, nlay, p);
  }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return 2 * (static_cast<int64_t>(nlay) + 1); }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    const int nprop = static_cast<int>(p.nprop);
    const T* cube = row.template in<T>(Operands::prop);
    const T c = static_cast<T>(p.stream_value);
    return two_stream_row_fault<T>(nlay, cube, cube + 1, cube + 2, nprop >= 4 ? cube + 3 : nullptr, nprop, c * c,
                                   T(0), false);
  }
  template <typename L, typename Row>
  static LaneMask<L> screen(const Row& row, int nlay, const Params& p) {
    const int nprop = static_cast<int>(p.nprop);
    const L* cube = row.template in<L>(Operands::prop);
    const LaneScalar<L> c = static_cast<LaneScalar<L>>(p.stream_value);
    return two_stream_screen<L>(nlay, cube, cube + 1, cube + 2, nprop >= 4 ? cube + 3 : nullptr, nprop, c * c, 0,
                                false);
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    const int n = nlay;
    L* tau = reinterpret_cast<L*>(workspace);
    L* omega = tau + n;
    L* asymm = omega + n;
    L* scaling = asymm + n;
    L* planck_rev = scaling + n;
    L* staging = planck_rev + (n + 1);
    char* row_workspace = reinterpret_cast<char*>(staging + thermal_2s_staging(n));
    using O = Operands;
    unpack_prop_row(n, static_cast<int>(p.nprop), p.reverse_layers, row.template in<L>(O::prop), tau, omega, asymm,
                    scaling);
    const L* planck = row.template in<L>(O::planck);
    if (p.reverse_layers) {
      for (int j = 0; j <= n; ++j) {
        planck_rev[j] = planck[n - j];
      }
      planck = planck_rev;
    }
    thermal_2s_row<L>(n, broadcast<L>(p.stream_value), broadcast<L>(p.user_stream),
                      broadcast<L>(p.thermal_tcutoff), tau, omega, asymm, scaling, planck,
                      row.template in<L>(O::surfbb), row.template in<L>(O::emissivity), row.template in<L>(O::albedo),
                      row.template in<L>(O::brdf_f), row.template in<L>(O::ubrdf_f), staging, false, true,
                      p.do_upwelling, p.do_dnwelling, p.use_brdf, row_workspace, false);
    copy_flux_pairs(n, staging, row.template out<L>());
  }
};

TARNEL_ROWS_END

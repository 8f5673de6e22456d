// Reverse-mode gradient of the thermal two-stream row (thermal_2s_row in
// thermal_2s.h): the row is recomputed with the forward's own steps, then
// the adjoint of each step runs in reverse order — level fluxes and the
// user-direction radiance, the intensities at the levels, the boundary-value
// problem (by its transposed system), and per layer the Planck source, the
// homogeneous solution, the eigenproblem and the delta-M scaling.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/exp_differences.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/solve_bvp_backward.h"
#include "native_dispatch/rows/thermal_2s.h"
#include "native_dispatch/rows/two_stream_optics_backward.h"

TARNEL_ROWS_BEGIN

// Scratch values per row: the forward's layer arrays, the transposed
// solver's scratch (the forward solver's fits in it), the cotangents of the
// layer arrays, those of the intensities at the levels (up and down) and
// the user-direction radiance at the levels.
TARNEL_HD inline int64_t thermal_2s_backward_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return 2 * kThermal2sLayerArrays * m + solve_bvp_backward_scratch(m) + 3 * (m + 1);
}

// Values per row of the packed cotangents: tau, omega, asymm, scaling (nlay
// each), planck (nlay + 1), then surfbb, emissivity, albedo, brdf_f, ubrdf_f.
TARNEL_HD inline int64_t thermal_2s_backward_width(int nlay) { return 5 * int64_t(nlay) + 6; }

// The cotangent of a forward row: the radiance block (count values, or none)
// and the four flux blocks, level l of a block at l * stride (a block the
// forward row does not return is absent).
template <typename L>
struct ThermalCotangent {
  const L* radiance;
  const L* up;
  const L* down;
  const L* net;
  const L* mean;
  int stride;
};

// Cotangents of the Planck integrals' inputs besides the layer's optics.
template <typename L>
struct PlanckIntegralsAdjoint {
  L tau = L(LaneScalar<L>(0));
  L eigenvalue = L(LaneScalar<L>(0));
  L planck_top = L(LaneScalar<L>(0));
  L gain = L(LaneScalar<L>(0));
  L trans = L(LaneScalar<L>(0));
  L user_trans = L(LaneScalar<L>(0));
  L user_top = L(LaneScalar<L>(0));
  L user_bottom = L(LaneScalar<L>(0));
};

// Adjoint of thermal_level_fluxes: the cotangents of the intensities at the
// levels (up_adj, down_adj). net = up - down folds into both; a level above a
// layer too thin to emit repeats the level below, so its cotangent moves down.
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_level_fluxes_adjoint(int n, L stream_value, L thermal_tcutoff, const L* tau,
                                                          const L* omega, const L* scaling,
                                                          const ThermalRowOptions& options,
                                                          const ThermalCotangent<L>& g, L* up_adj, L* down_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L half = L(T(0.5));
  const L flux_scale = stream_value * L(T(6.283185307179586));
  auto at = [&](const L* block, int l) { return block == nullptr ? zero : block[l * g.stride]; };
  L carry_up = zero, carry_down = zero, carry_mean = zero;
  for (int l = 0; l <= n; ++l) {
    const L net = at(g.net, l);
    const L up = at(g.up, l) + net + carry_up;
    const L down = at(g.down, l) - net + carry_down;
    const L mean = at(g.mean, l) + carry_mean;
    auto repeats = zero != zero;  // nowhere
    if (l < n) {
      repeats = thermal_tcutoff >= (L(T(1)) - omega[l] * scaling[l]) * tau[l];
    }
    carry_up = select<L>(repeats, up, zero);
    carry_down = select<L>(repeats, down, zero);
    carry_mean = select<L>(repeats, mean, zero);
    // The mean intensity averages the hemispheres asked for.
    const L up_mean = options.upwelling ? half * mean : zero;
    const L down_mean = options.dnwelling ? half * mean : zero;
    up_adj[l] = select<L>(repeats, zero, (options.upwelling ? flux_scale * up : zero) + up_mean);
    down_adj[l] = select<L>(repeats, zero, (options.dnwelling ? flux_scale * down : zero) + down_mean);
  }
}

// Adjoint of thermal_user_radiance, top down: with R_j the radiance at the
// top of layer j, R_j = R_{j+1} Q_j + C_down U+ P_top + C_up U- P_bottom + S_j
// and R_n = 2 c rho I_down(surface). Adds to the cotangents of the arrays and
// of I_down(surface); returns that of rho. radiance holds n + 1 values.
template <typename L>
TARNEL_HD TARNEL_INLINE L thermal_user_radiance_adjoint(int n, L stream_value, L user_reflectance, L surface_down,
                                                        const ThermalArrays<L>& w, const L* grad, bool profile,
                                                        L* radiance, const ThermalArrays<L>& adj,
                                                        L& surface_down_adj) {
  using T = LaneScalar<L>;
  thermal_user_radiance(n, stream_value, user_reflectance, surface_down, w, true, radiance);
  L carried = L(T(0));
  for (int j = 0; j < n; ++j) {
    const L r = carried + (profile || j == 0 ? grad[j] : L(T(0)));
    adj.user_trans[j] = adj.user_trans[j] + r * radiance[j + 1];
    const L top_mode = r * w.coef_down[j];
    const L bottom_mode = r * w.coef_up[j];
    adj.coef_down[j] = adj.coef_down[j] + r * w.user_pos[j] * w.user_top[j];
    adj.coef_up[j] = adj.coef_up[j] + r * w.user_neg[j] * w.user_bottom[j];
    adj.user_pos[j] = adj.user_pos[j] + top_mode * w.user_top[j];
    adj.user_top[j] = adj.user_top[j] + top_mode * w.user_pos[j];
    adj.user_neg[j] = adj.user_neg[j] + bottom_mode * w.user_bottom[j];
    adj.user_bottom[j] = adj.user_bottom[j] + bottom_mode * w.user_neg[j];
    adj.user_source[j] = adj.user_source[j] + r;
    carried = r * w.user_trans[j];
  }
  const L surface = carried + (profile || n == 0 ? grad[n] : L(T(0)));
  const L reflection = stream_value * (user_reflectance + user_reflectance);
  surface_down_adj = surface_down_adj + surface * reflection;
  return surface * surface_down * stream_value * L(T(2));
}

// Thick layers (x = k tau' above the series' spread): the adjoint of the
// slope form of thermal_planck_integrals, with s = gain / (tau' k),
// S- = (B_top - s) / k, S+ = (B_top + s) / k, rise = tau' s:
//   top = S+ (1 - T) - rise T,  bottom = S- (1 - T) + rise,
//   pos = (S- + s mu)(1 - Q) - S- P_top - rise Q,
//   neg = (s mu + S+)(1 - Q) - (rise + S+) P_bottom - rise Q.
template <typename L>
TARNEL_HD TARNEL_INLINE PlanckIntegralsAdjoint<L> thick_planck_adjoint(
    const ThermalStreams<L>& streams, L tau, L k, L planck_top, L gain, L trans, L user_trans, L user_top,
    L user_bottom, const PlanckIntegrals<L>& adjoint, bool user) {
  using T = LaneScalar<L>;
  const L one = L(T(1));
  const L inv_k = one / k;
  const L inv_tau = one / tau;
  const L slope = gain * inv_tau * inv_k;
  const L minus = (planck_top - slope) * inv_k;
  const L plus = (planck_top + slope) * inv_k;
  const L rise = tau * slope;
  PlanckIntegralsAdjoint<L> a;
  a.trans = -(adjoint.top * (rise + plus) + adjoint.bottom * minus);
  L rise_adj = adjoint.bottom - adjoint.top * trans;
  L plus_adj = adjoint.top * (one - trans);
  L minus_adj = adjoint.bottom * (one - trans);
  L slope_adj = L(T(0));
  if (user) {
    const L escape = one - user_trans;
    const L pos = adjoint.along_user_pos;
    const L neg = adjoint.along_user_neg;
    minus_adj = minus_adj + pos * (escape - user_top);
    plus_adj = plus_adj + neg * (escape - user_bottom);
    slope_adj = (pos + neg) * streams.mu * escape;
    a.user_trans = -(pos * (minus + slope * streams.mu + rise) + neg * (slope * streams.mu + plus + rise));
    a.user_top = -(pos * minus);
    a.user_bottom = -(neg * (rise + plus));
    rise_adj = rise_adj - pos * user_trans - neg * (user_bottom + user_trans);
  }
  slope_adj = slope_adj + rise_adj * tau + (plus_adj - minus_adj) * inv_k;
  a.tau = rise_adj * slope - slope_adj * slope * inv_tau;
  a.planck_top = (plus_adj + minus_adj) * inv_k;
  a.eigenvalue = -(plus_adj * plus + minus_adj * minus + slope_adj * slope) * inv_k;
  a.gain = slope_adj * inv_tau * inv_k;
  return a;
}

// The derivatives of the thin forms' divided differences (ThinPlanckDifferences
// in thermal_2s.h) in their points: a divided difference's derivative in one
// of its points is the divided difference with that point repeated.
template <typename L>
struct ThinPlanckDerivatives {
  L top_gain_x = L(LaneScalar<L>(0));     // f[0, x, x, x], half of d f[0, x, x] / dx
  L bottom_gain_x = L(LaneScalar<L>(0));  // f[0, 0, x, x]
  L pos_source_y = L(LaneScalar<L>(0));   // f[0, a, y, y]
  L pos_gain_a = L(LaneScalar<L>(0));     // f[0, a, a, a, y], half of d f[0, a, a, y] / da
  L pos_gain_y = L(LaneScalar<L>(0));     // f[0, a, a, y, y]
  L neg_source_x = L(LaneScalar<L>(0));   // f[0, x, x, a]
  L neg_source_a = L(LaneScalar<L>(0));   // f[0, x, a, a]
  L neg_gain_x = L(LaneScalar<L>(0));     // f[0, 0, x, x, a]
  L neg_gain_a = L(LaneScalar<L>(0));     // f[0, 0, x, a, a]
};

template <typename L>
struct ThinPlanckExpansion {
  ThinPlanckDifferences<L> values;
  ThinPlanckDerivatives<L> derivatives;
};

// The derivatives in thin_planck_sets order (the flux rows' two, or all).
template <typename L, int Count>
TARNEL_HD TARNEL_INLINE ThinPlanckDerivatives<L> thin_planck_derivatives(const L (&f)[Count]) {
  ThinPlanckDerivatives<L> d;
  d.top_gain_x = f[3];
  d.bottom_gain_x = f[4];
  if constexpr (Count > thin_planck_sets::kUserValues) {
    d.pos_source_y = f[9];
    d.pos_gain_a = f[10];
    d.pos_gain_y = f[11];
    d.neg_source_x = f[12];
    d.neg_source_a = f[13];
    d.neg_gain_x = f[14];
    d.neg_gain_a = f[15];
  }
  return d;
}

// Each derivative on its own (exp_difference), for points of any spread.
template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckDerivatives<L> thin_planck_derivatives_apart(const ThermalStreams<L>& streams,
                                                                              const ThermalLayer<L>& layer,
                                                                              const PlanckForms<L>& forms) {
  const L x = layer.tau * layer.eigenvalue;
  const L a = layer.tau * streams.inv_mu;
  const L y = a + x;
  ThinPlanckDerivatives<L> d;
  if (forms.some_thin) {
    d.top_gain_x = exp_difference<L>(0, x, x, x);
    d.bottom_gain_x = exp_difference<L>(0, 0, x, x);
  }
  if (forms.some_user_thin) {
    d.pos_source_y = exp_difference<L>(0, a, y, y);
    d.pos_gain_a = exp_difference<L>(0, a, a, a, y);
    d.pos_gain_y = exp_difference<L>(0, a, a, y, y);
    d.neg_source_x = exp_difference<L>(0, x, x, a);
    d.neg_source_a = exp_difference<L>(0, x, a, a);
    d.neg_gain_x = exp_difference<L>(0, 0, x, x, a);
    d.neg_gain_a = exp_difference<L>(0, 0, x, a, a);
  }
  return d;
}

// a where `where` holds, b elsewhere, derivative by derivative.
template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckDerivatives<L> select_thin(const LaneMask<L>& where,
                                                             const ThinPlanckDerivatives<L>& a,
                                                             const ThinPlanckDerivatives<L>& b) {
  ThinPlanckDerivatives<L> out;
  out.top_gain_x = select<L>(where, a.top_gain_x, b.top_gain_x);
  out.bottom_gain_x = select<L>(where, a.bottom_gain_x, b.bottom_gain_x);
  out.pos_source_y = select<L>(where, a.pos_source_y, b.pos_source_y);
  out.pos_gain_a = select<L>(where, a.pos_gain_a, b.pos_gain_a);
  out.pos_gain_y = select<L>(where, a.pos_gain_y, b.pos_gain_y);
  out.neg_source_x = select<L>(where, a.neg_source_x, b.neg_source_x);
  out.neg_source_a = select<L>(where, a.neg_source_a, b.neg_source_a);
  out.neg_gain_x = select<L>(where, a.neg_gain_x, b.neg_gain_x);
  out.neg_gain_a = select<L>(where, a.neg_gain_a, b.neg_gain_a);
  return out;
}

template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckExpansion<L> select_thin(const LaneMask<L>& where, const ThinPlanckExpansion<L>& a,
                                                           const ThinPlanckExpansion<L>& b) {
  return {select_thin(where, a.values, b.values), select_thin(where, a.derivatives, b.derivatives)};
}

// As the forward's thin_planck_differences, with the derivatives: all
// sixteen differences where the user direction counts.
template <typename L>
TARNEL_HD TARNEL_INLINE ThinPlanckExpansion<L> thin_planck_expansion(const ThermalStreams<L>& streams,
                                                                    const ThermalLayer<L>& layer,
                                                                    const PlanckForms<L>& forms) {
  using namespace thin_planck_sets;
  return thin_planck_lanes<L, ThinPlanckExpansion<L>, kFluxDerivativeSets, kFluxDerivatives, kSets, kDifferences>(
      streams, layer, forms,
      [](const auto& f) { return ThinPlanckExpansion<L>{thin_planck_values(f), thin_planck_derivatives(f)}; },
      [&] {
        return ThinPlanckExpansion<L>{thin_planck_differences_apart(streams, layer, forms),
                                      thin_planck_derivatives_apart(streams, layer, forms)};
      });
}

// Thin layers: the adjoint of the divided-difference form, with x = k tau',
// E = -exp(-z)[0, x] and f[...] the divided differences of exp(-z):
//   top = tau' (B_top E + gain f[0, x, x]),  bottom = tau' (B_top E + gain f[0, 0, x]).
template <typename L>
TARNEL_HD TARNEL_INLINE PlanckIntegralsAdjoint<L> thin_planck_adjoint(L tau, L k, L planck_top, L gain,
                                                                     const ThinPlanckExpansion<L>& e,
                                                                     const PlanckIntegrals<L>& adjoint) {
  const L escape = e.values.escape;
  const L f011 = e.values.top_gain;
  const L f001 = e.values.bottom_gain;
  const L f0111 = e.derivatives.top_gain_x;
  const L f0011 = e.derivatives.bottom_gain_x;
  const L top = adjoint.top;
  const L bottom = adjoint.bottom;
  PlanckIntegralsAdjoint<L> a;
  a.planck_top = (top + bottom) * tau * escape;
  a.gain = tau * (top * f011 + bottom * f001);
  a.tau = top * (planck_top * escape + gain * f011) + bottom * (planck_top * escape + gain * f001);
  const L x_adj = tau * (top * (gain * (f0111 + f0111) - planck_top * f011) +
                         bottom * (gain * f0011 - planck_top * f011));
  a.tau = a.tau + x_adj * k;
  a.eigenvalue = x_adj * tau;
  return a;
}

// Thin along the user direction, with a = tau' / mu and y = a + x:
//   pos = a tau' (B_top f[0, a, y] - gain f[0, a, a, y]),
//   neg = a tau' ((B_top + gain) f[0, x, a] + gain f[0, 0, x, a]).
// Adds to a (planck_top, gain, tau, eigenvalue).
template <typename L>
TARNEL_HD TARNEL_INLINE void thin_user_planck_adjoint(const ThermalStreams<L>& streams, L tau, L k, L planck_top,
                                                      L gain, const ThinPlanckExpansion<L>& e,
                                                      const PlanckIntegrals<L>& adjoint,
                                                      PlanckIntegralsAdjoint<L>& a) {
  const L u = tau * streams.inv_mu;
  const L weight = u * tau;
  const ThinPlanckDifferences<L>& f = e.values;
  const ThinPlanckDerivatives<L>& df = e.derivatives;
  const L p1 = f.pos_source;
  const L p2 = f.pos_gain;  // also dp1/du at fixed y
  const L n1 = f.neg_source;
  const L n2 = f.neg_gain;
  const L pos = adjoint.along_user_pos;
  const L neg = adjoint.along_user_neg;
  const L emitted = planck_top + gain;
  a.planck_top = a.planck_top + weight * (pos * p1 + neg * n1);
  a.gain = a.gain + weight * (neg * (n1 + n2) - pos * p2);
  const L weight_adj = pos * (planck_top * p1 - gain * p2) + neg * (emitted * n1 + gain * n2);
  const L pos_inner = pos * weight;
  const L neg_inner = neg * weight;
  // y moves with both u and x.
  const L y_adj = pos_inner * (planck_top * df.pos_source_y - gain * df.pos_gain_y);
  const L u_adj = y_adj + pos_inner * (planck_top * p2 - gain * (df.pos_gain_a + df.pos_gain_a)) +
                  neg_inner * (emitted * df.neg_source_a + gain * df.neg_gain_a);
  const L x_adj = y_adj + neg_inner * (emitted * df.neg_source_x + gain * df.neg_gain_x);
  // weight = tau'^2 / mu.
  a.tau = a.tau + weight_adj * (u + u) + u_adj * streams.inv_mu + x_adj * k;
  a.eigenvalue = a.eigenvalue + x_adj * tau;
}

// a where `where` holds, b elsewhere, field by field.
template <typename L>
TARNEL_HD TARNEL_INLINE PlanckIntegralsAdjoint<L> select_adjoint(const LaneMask<L>& where,
                                                                 const PlanckIntegralsAdjoint<L>& a,
                                                                 const PlanckIntegralsAdjoint<L>& b) {
  PlanckIntegralsAdjoint<L> out;
  out.tau = select<L>(where, a.tau, b.tau);
  out.eigenvalue = select<L>(where, a.eigenvalue, b.eigenvalue);
  out.planck_top = select<L>(where, a.planck_top, b.planck_top);
  out.gain = select<L>(where, a.gain, b.gain);
  out.trans = select<L>(where, a.trans, b.trans);
  out.user_trans = select<L>(where, a.user_trans, b.user_trans);
  out.user_top = select<L>(where, a.user_top, b.user_top);
  out.user_bottom = select<L>(where, a.user_bottom, b.user_bottom);
  return out;
}

// Adjoint of thermal_planck_integrals: each lane differentiates the form the
// forward row took there (slope form for thick layers and thick user paths,
// divided differences elsewhere).
template <typename L>
TARNEL_HD TARNEL_INLINE PlanckIntegralsAdjoint<L> thermal_planck_integrals_adjoint(
    const ThermalStreams<L>& streams, const ThermalLayer<L>& layer, L planck_top, L planck_bottom, L trans,
    L user_trans, L user_top, L user_bottom, const PlanckForms<L>& forms, const ThinPlanckExpansion<L>& thin,
    const PlanckIntegrals<L>& adjoint) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L tau = layer.tau;
  const L k = layer.eigenvalue;
  const L gain = planck_bottom - planck_top;
  const auto thick = forms.thick;
  const auto user_thick = forms.user_thick;
  PlanckIntegralsAdjoint<L> a;
  if (forms.some_thick) {
    PlanckIntegrals<L> thick_adjoint = adjoint;
    thick_adjoint.along_user_pos = select<L>(user_thick, adjoint.along_user_pos, zero);
    thick_adjoint.along_user_neg = select<L>(user_thick, adjoint.along_user_neg, zero);
    const bool user = forms.some_user_thick;
    a = select_adjoint(thick,
                       thick_planck_adjoint(streams, tau, k, planck_top, gain, trans, user_trans, user_top,
                                            user_bottom, thick_adjoint, user),
                       a);
  }
  if (forms.some_thin) {
    a = select_adjoint(thick, a, thin_planck_adjoint(tau, k, planck_top, gain, thin, adjoint));
  }
  if (forms.some_user_thin) {
    PlanckIntegrals<L> thin_adjoint;
    thin_adjoint.along_user_pos = select<L>(user_thick, zero, adjoint.along_user_pos);
    thin_adjoint.along_user_neg = select<L>(user_thick, zero, adjoint.along_user_neg);
    thin_user_planck_adjoint(streams, tau, k, planck_top, gain, thin, thin_adjoint, a);
  }
  return a;
}

// Adjoint of thermal_planck_source for layer j: with the weight s = k
// (the eigenvalue, thermal_2s.h), the particular
// solution is X times s times the integrals, the user source
// s (U+ pos + U- neg). Adds to the arrays' cotangents, to the layer's and to
// the Planck values'. A layer within the cut-off has none.
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_planck_source_adjoint(const ThermalStreams<L>& streams,
                                                           const ThermalLayer<L>& layer, L planck_top,
                                                           L planck_bottom, L thermal_tcutoff, int j, bool radiance,
                                                           const ThermalArrays<L>& w, const ThermalArrays<L>& adj,
                                                           ThermalLayer<L>& layer_adj, L& planck_top_adj,
                                                           L& planck_bottom_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const auto live = Lane<L>::negate(thermal_tcutoff >= layer.tau);
  if (!any_lane<L>(live)) {
    return;
  }
  auto add = [&](L& slot, const L& value) { slot = slot + select<L>(live, value, zero); };
  const L vd = w.vec_down[j];
  const L vu = w.vec_up[j];
  const L weight = layer.eigenvalue;
  // The forward's forms, and the thin forms' divided differences with their
  // derivatives, evaluated once for the integrals and their adjoint.
  const PlanckForms<L> forms = thermal_planck_forms(streams, layer, radiance);
  const ThinPlanckExpansion<L> thin = thin_planck_expansion(streams, layer, forms);
  const PlanckIntegrals<L> integrals =
      thermal_planck_integrals(streams, layer, planck_top, planck_bottom, w.trans[j], w.user_trans[j],
                               w.user_top[j], w.user_bottom[j], forms, thin.values);
  const L top = integrals.top * weight;
  const L bottom = integrals.bottom * weight;
  const L top_adj = vu * adj.part_dn_top[j] + vd * adj.part_up_top[j];
  const L bottom_adj = vd * adj.part_dn_bottom[j] + vu * adj.part_up_bottom[j];
  L vd_adj = adj.part_up_top[j] * top + adj.part_dn_bottom[j] * bottom;
  L vu_adj = adj.part_dn_top[j] * top + adj.part_up_bottom[j] * bottom;
  L weight_adj = top_adj * integrals.top + bottom_adj * integrals.bottom;
  PlanckIntegrals<L> integrals_adj;
  integrals_adj.top = top_adj * weight;
  integrals_adj.bottom = bottom_adj * weight;
  if (radiance) {
    const L source_adj = adj.user_source[j];
    weight_adj = weight_adj + source_adj * (w.user_pos[j] * integrals.along_user_pos +
                                            w.user_neg[j] * integrals.along_user_neg);
    add(adj.user_pos[j], source_adj * weight * integrals.along_user_pos);
    add(adj.user_neg[j], source_adj * weight * integrals.along_user_neg);
    integrals_adj.along_user_pos = source_adj * weight * w.user_pos[j];
    integrals_adj.along_user_neg = source_adj * weight * w.user_neg[j];
  }
  add(layer_adj.eigenvalue, weight_adj);
  add(adj.vec_down[j], vd_adj);
  add(adj.vec_up[j], vu_adj);
  const PlanckIntegralsAdjoint<L> a =
      thermal_planck_integrals_adjoint(streams, layer, planck_top, planck_bottom, w.trans[j], w.user_trans[j],
                                       w.user_top[j], w.user_bottom[j], forms, thin, integrals_adj);
  add(layer_adj.tau, a.tau);
  add(layer_adj.eigenvalue, a.eigenvalue);
  add(planck_top_adj, a.planck_top - a.gain);
  add(planck_bottom_adj, a.gain);
  add(adj.trans[j], a.trans);
  if (radiance) {
    add(adj.user_trans[j], a.user_trans);
    add(adj.user_top[j], a.user_top);
    add(adj.user_bottom[j], a.user_bottom);
  }
}

// The divided differences the user-path integrals' derivatives take, with
// y = a + x: f[0, y, y], f[x, a], f[x, x, a] and f[x, a, a]. Where every
// lane's points lie near 0 they come from one shared series: with d = a - x,
// f[x, S] = exp(-x) f[0, S - x] and exp(-x) is the layer's transmittance T.
template <typename L>
struct UserPathDerivatives {
  L top_y;      // f[0, y, y]
  L bottom;     // f[x, a]
  L bottom_xx;  // f[x, x, a]
  L bottom_aa;  // f[x, a, a]
};

template <typename L>
TARNEL_HD TARNEL_INLINE UserPathDerivatives<L> user_path_derivatives(L x, L a, L trans) {
  using T = LaneScalar<L>;
  const L y = a + x;
  if (any_lane<L>(y > L(near_zero_reach<T>()))) {
    return UserPathDerivatives<L>{exp_difference<L>(0, y, y), exp_difference<L>(x, a), exp_difference<L>(x, x, a),
                                  exp_difference<L>(x, a, a)};
  }
  enum { Y, D };
  enum { y1, yy, d1, dd };
  static constexpr ExpChainLink links[] = {{-1, Y}, {y1, Y}, {-1, D}, {d1, D}};
  static constexpr ExpChainDifference wanted[] = {{yy, 2}, {d1, 1}, {d1, 2}, {dd, 2}};
  const L points[] = {y, a - x};
  L f[4];
  exp_differences_near_zero<4, 4>(points, links, wanted, f);
  return UserPathDerivatives<L>{f[0], trans * f[1], trans * f[2], trans * f[3]};
}

// Adjoint of thermal_layer_solution for layer j, into the layer's cotangents:
// T = exp(-k tau'), X = ((1 + h) / 2, (1 - h) / 2), Q = exp(-q tau') and, with
// x = k tau', a = q tau', P_top = -q tau' exp(-z)[0, a + x] (whose tau'
// derivative is q T Q) and P_bottom = -q tau' exp(-z)[x, a].
template <typename L>
TARNEL_HD TARNEL_INLINE void thermal_layer_solution_adjoint(const ThermalStreams<L>& streams,
                                                            const ThermalLayer<L>& layer, int j, bool radiance,
                                                            const ThermalArrays<L>& w, const ThermalArrays<L>& adj,
                                                            ThermalLayer<L>& la) {
  using T = LaneScalar<L>;
  const L half = L(T(0.5));
  const L tau = layer.tau;
  const L k = layer.eigenvalue;
  const L trans = w.trans[j];
  L vd_adj = adj.vec_down[j];
  L vu_adj = adj.vec_up[j];
  if (radiance) {
    const L q = streams.inv_mu;
    const L vd = w.vec_down[j];
    const L vu = w.vec_up[j];
    // U+- = w'/2 (X_down + X_up) +- (X_up - X_down) c/2 3w'g' mu.
    const L mean_adj = adj.user_pos[j] + adj.user_neg[j];
    const L anisotropy_adj = adj.user_pos[j] - adj.user_neg[j];
    const L sum_adj = half * layer.omega * mean_adj;
    const L spin = half * streams.c * streams.mu;
    const L gap_adj = anisotropy_adj * spin * layer.asymm_term;
    la.omega = la.omega + half * (vd + vu) * mean_adj;
    la.asymm_term = la.asymm_term + anisotropy_adj * (vu - vd) * spin;
    vd_adj = vd_adj + sum_adj - gap_adj;
    vu_adj = vu_adj + sum_adj + gap_adj;
    const L x = tau * k;
    const L a = tau * q;
    const L weight = q * tau;
    const L top_adj = adj.user_top[j];
    const L bottom_adj = adj.user_bottom[j];
    const UserPathDerivatives<L> f = user_path_derivatives(x, a, trans);
    const L f_top = f.top_y;
    const L f_xx = f.bottom_xx;
    const L f_aa = f.bottom_aa;
    const L f_xa = f.bottom;
    la.tau = la.tau + top_adj * q * trans * w.user_trans[j] - bottom_adj * q * (f_xa + x * f_xx + a * f_aa) -
             adj.user_trans[j] * q * w.user_trans[j];
    la.eigenvalue = la.eigenvalue - (top_adj * f_top + bottom_adj * f_xx) * weight * tau;
  }
  la.tau = la.tau - adj.trans[j] * k * trans;
  la.eigenvalue = la.eigenvalue - adj.trans[j] * tau * trans;
  la.eigen_ratio = la.eigen_ratio + (vd_adj - vu_adj) * half;
}

// Adjoint of thermal_layer_optics: h = (1 - w') / (c k),
// k^2 = (c^2 A - 1)(w' - 1) / c^2 and A = 3 w' g', into the cotangents of the
// scaled layer (tau', w', g').
template <typename L>
TARNEL_HD TARNEL_INLINE ScaledLayer<L> thermal_layer_optics_adjoint(const ThermalStreams<L>& streams,
                                                                   const ThermalLayer<L>& layer,
                                                                   const ScaledLayer<L>& scaled,
                                                                   const ThermalLayer<L>& la) {
  using T = LaneScalar<L>;
  const L one = L(T(1));
  const L inv_k = one / layer.eigenvalue;
  const L k_adj = la.eigenvalue - la.eigen_ratio * layer.eigen_ratio * inv_k;
  const L half_k_adj = k_adj * (L(T(0.5)) * inv_k);
  const L asymm_term_adj = la.asymm_term + half_k_adj * (scaled.omega - one);
  ScaledLayer<L> out;
  out.tau = la.tau;
  // (c^2 A - 1) / c^2 = A - 1 / c^2.
  out.omega = la.omega - la.eigen_ratio * streams.inv_c * inv_k +
              half_k_adj * (layer.asymm_term - streams.inv_c * streams.inv_c) +
              asymm_term_adj * L(T(3)) * scaled.asymm;
  out.asymm = asymm_term_adj * L(T(3)) * scaled.omega;
  return out;
}

// The cotangent of the surface emission where only the surface emits
// (thermal_surface_only): F_up = 2 pi c eps B_s and mean = eps B_s / 2 at every level.
template <typename L>
TARNEL_HD TARNEL_INLINE L thermal_surface_only_adjoint(int n, L stream_value, const ThermalRowOptions& options,
                                                       const ThermalCotangent<L>& g) {
  using T = LaneScalar<L>;
  L sum = L(T(0));
  if (!options.fluxes || !options.upwelling) {
    return sum;
  }
  const L flux_scale = stream_value * L(T(6.283185307179586));
  for (int l = 0; l <= n; ++l) {
    const int at = l * g.stride;
    L flux = g.up[at];
    if (g.net != nullptr) {
      flux = flux + g.net[at];
    }
    sum = sum + flux_scale * flux;
    if (g.mean != nullptr) {
      sum = sum + L(T(0.5)) * g.mean[at];
    }
  }
  return sum;
}

// The adjoint of the row's outputs: the level fluxes' and the user
// radiance's cotangents carried to the levels' up and down fluxes (held in
// adj's solver scratch), then to the two-stream system. Returns the
// cotangent of the user-direction reflectance.
template <typename L>
TARNEL_HD L thermal_outputs_adjoint(int n, L c, L thermal_tcutoff, const L* tau, const L* omega, const L* scaling,
                                    L rho_u, const ThermalRowOptions& options, const ThermalCotangent<L>& g,
                                    const ThermalArrays<L>& w, const TwoStreamLevels<L>& levels,
                                    const ThermalArrays<L>& adj, const TwoStreamAdjoint<L>& system_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  L* up_adj = adj.solver_scratch;
  L* down_adj = up_adj + (n + 1);
  L* radiance = down_adj + (n + 1);
  for (int l = 0; l <= n; ++l) {
    up_adj[l] = zero;
    down_adj[l] = zero;
  }
  if (options.fluxes) {
    thermal_level_fluxes_adjoint(n, c, thermal_tcutoff, tau, omega, scaling, options, g, up_adj, down_adj);
  }
  L rho_u_adj = zero;
  if (options.radiance) {
    rho_u_adj = thermal_user_radiance_adjoint(n, c, rho_u, levels.down(n), w, g.radiance, options.profile,
                                              radiance, adj, down_adj[n]);
  }
  for (int l = 0; l <= n; ++l) {
    two_stream_levels_adjoint(levels, l, down_adj[l], up_adj[l], system_adj);
  }
  return rho_u_adj;
}

// Each layer's inputs' cotangents (tau, omega, asymm, scaling, packed by
// layer blocks into grad) and its Planck values' (added into grad's planck
// block), from the cotangents of its solutions and source.
template <typename L>
TARNEL_HD void thermal_layer_cotangents(int n, const ThermalStreams<L>& streams, const L* tau, const L* omega,
                                        const L* asymm, const L* scaling, const L* planck, L thermal_tcutoff,
                                        bool radiance, const ThermalArrays<L>& w, const ThermalArrays<L>& adj,
                                        L* grad) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  L* grad_planck = grad + 4 * n;
  for (int j = 0; j < n; ++j) {
    const ScaledLayer<L> scaled = scale_layer(tau[j], omega[j], asymm[j], scaling[j]);
    const ThermalLayer<L> layer = thermal_layer_eigen(streams, scaled);
    ThermalLayer<L> layer_adj{zero, zero, zero, zero, zero};  // the layer's cotangents
    thermal_planck_source_adjoint(streams, layer, planck[j], planck[j + 1], thermal_tcutoff, j, radiance, w, adj,
                                  layer_adj, grad_planck[j], grad_planck[j + 1]);
    thermal_layer_solution_adjoint(streams, layer, j, radiance, w, adj, layer_adj);
    const LayerInputsAdjoint<L> inputs = scale_layer_adjoint(
        tau[j], omega[j], asymm[j], scaling[j], thermal_layer_optics_adjoint(streams, layer, scaled, layer_adj));
    grad[j] = inputs.tau;
    grad[n + j] = inputs.omega;
    grad[2 * n + j] = inputs.asymm;
    grad[3 * n + j] = inputs.scaling;
  }
}

// The backward row: the cotangents of the inputs (packed as
// thermal_2s_backward_width: tau, omega, asymm, scaling, planck, surfbb,
// emissivity, albedo, brdf_f, ubrdf_f) from the cotangent g of the forward
// row of thermal_2s_row with the same options. Where the forward row takes a
// branch the gradient is that of the branch taken: a transparent column
// (every scaled thickness 0) depends on the surface emission alone, a layer
// within the cut-off emits nothing and passes the fluxes of the level below
// to its top, and a clamped scaled albedo or asymmetry is a constant.
template <typename L>
TARNEL_HD void thermal_2s_backward_row(int nlay, L stream_value, L user_stream, L thermal_tcutoff, const L* tau,
                                       const L* omega, const L* asymm, const L* scaling, const L* planck,
                                       const L* surfbb, const L* emissivity, const L* albedo, const L* brdf_f,
                                       const L* ubrdf_f, const ThermalCotangent<L>& g,
                                       const ThermalRowOptions& options, bool use_brdf, L* grad, char* workspace) {
  using T = LaneScalar<L>;
  const int n = nlay;
  const L zero = L(T(0));
  const int width = static_cast<int>(thermal_2s_backward_width(n));
  for (int v = 0; v < width; ++v) {
    grad[v] = zero;
  }
  L* grad_surface = grad + 5 * n + 1;  // surfbb, emissivity, albedo, brdf_f, ubrdf_f
  const L surface_emission = surfbb[0] * emissivity[0];
  const auto transparent = thermal_column_is_transparent(n, tau, omega, scaling);
  const L surface_only_adj = thermal_surface_only_adjoint(n, stream_value, options, g);
  if (!any_lane<L>(Lane<L>::negate(transparent))) {
    grad_surface[0] = surface_only_adj * emissivity[0];
    grad_surface[1] = surface_only_adj * surfbb[0];
    return;
  }

  // The forward row, step by step.
  const ThermalArrays<L> w(n, workspace);
  L* solver_scratch = w.solver_scratch;  // the forward's, then the transposed solver's
  const ThermalArrays<L> adj(n, reinterpret_cast<char*>(solver_scratch + solve_bvp_backward_scratch(n)));
  for (L* a = adj.trans; a != adj.solver_scratch; ++a) {
    *a = zero;
  }
  const L c = stream_value;
  const ThermalStreams<L> streams{c, c * c, L(T(1)) / c, user_stream, L(T(1)) / user_stream};
  thermal_layers(n, streams, tau, omega, asymm, scaling, planck, thermal_tcutoff, options.radiance, w);
  const L rho_s = use_brdf ? brdf_f[0] : albedo[0];
  const L rho_u = use_brdf ? ubrdf_f[0] : albedo[0];
  solve_bvp_row(n, rho_s, surface_emission, L(T(2)), c, w.vec_down, w.vec_up, w.trans, w.part_dn_top,
                w.part_up_top, w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up, solver_scratch);
  const TwoStreamLevels<L> levels{n, w.vec_down, w.vec_up, w.trans, w.part_dn_top, w.part_up_top,
                                  w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up};

  // Its adjoint, from the outputs back.
  const TwoStreamAdjoint<L> system_adj{adj.vec_down,       adj.vec_up,         adj.trans,
                                       adj.part_dn_top,    adj.part_up_top,    adj.part_dn_bottom,
                                       adj.part_up_bottom, adj.coef_down,      adj.coef_up};
  const L rho_u_adj = thermal_outputs_adjoint(n, c, thermal_tcutoff, tau, omega, scaling, rho_u, options, g, w,
                                              levels, adj, system_adj);
  const BvpSurfaceAdjoint<L> surface =
      solve_bvp_backward_row(rho_s, surface_emission, L(T(2)), c, levels, system_adj, solver_scratch);
  thermal_layer_cotangents(n, streams, tau, omega, asymm, scaling, planck, thermal_tcutoff, options.radiance, w,
                           adj, grad);
  grad_surface[0] = surface.surface_source * emissivity[0];
  grad_surface[1] = surface.surface_source * surfbb[0];
  if (use_brdf) {
    grad_surface[3] = surface.albedo;
    grad_surface[4] = rho_u_adj;
  } else {
    grad_surface[2] = surface.albedo + rho_u_adj;
  }
  if constexpr (!kScalarLane<L>) {
    if (any_lane<L>(transparent)) {
      for (int v = 0; v < width; ++v) {
        put_where(transparent, grad[v], zero);
      }
      put_where(transparent, grad_surface[0], surface_only_adj * emissivity[0]);
      put_where(transparent, grad_surface[1], surface_only_adj * surfbb[0]);
    }
  }
}

// The cotangent of a packed forward row (radiance block, then with
// return_fluxes the four flux blocks).
template <typename L>
TARNEL_HD ThermalCotangent<L> packed_cotangent(int nlay, bool return_profile, bool return_fluxes, const L* grad_out) {
  const int count = return_profile ? nlay + 1 : 1;
  const L* fluxes = grad_out + count;
  const int levels = nlay + 1;
  if (!return_fluxes) {
    return ThermalCotangent<L>{grad_out, nullptr, nullptr, nullptr, nullptr, 1};
  }
  return ThermalCotangent<L>{grad_out, fluxes, fluxes + levels, fluxes + 2 * levels, fluxes + 3 * levels, 1};
}

// ---- row models of the thermal two-stream backward backends (rows/row_model.h) -------------

// The radiance (packed) row and the flux row (Fluxes: the cotangent of the
// (up, down) pairs).
template <bool Fluxes>
struct Thermal2sBackwardRowsOf
    : BackwardRowModel<Thermal2sBackwardRowsOf<Fluxes>, Thermal2sParams, Thermal2sBackwardOperands>,
      TwoStreamDoubleRows<Thermal2sBackwardOperands, Thermal2sRowsOf<Fluxes>> {
  using Params = Thermal2sParams;
  using Operands = Thermal2sBackwardOperands;
  static constexpr const char* kCpuName =
      Fluxes ? "tarnel_thermal_2s_flux_backward_cpu" : "tarnel_thermal_2s_backward_cpu";
  static constexpr const char* kCudaName =
      Fluxes ? "tarnel_thermal_2s_flux_backward_cuda" : "tarnel_thermal_2s_backward_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_2s_backward_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return thermal_2s_backward_width(nlay); }
  TARNEL_HD static int64_t cotangent_length(int nlay, const Params& p) {
    return Fluxes ? 2 * (int64_t(nlay) + 1) : two_stream_width(nlay, p.return_profile, p.return_fluxes);
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    const L* grad_out = row.template in<L>(O::grad_out);
    const ThermalCotangent<L> g =
        Fluxes ? ThermalCotangent<L>{nullptr, grad_out, grad_out + 1, nullptr, nullptr, 2}
               : packed_cotangent(nlay, p.return_profile, p.return_fluxes, grad_out);
    const ThermalRowOptions options{!Fluxes && p.return_profile, Fluxes || p.return_fluxes, p.do_upwelling,
                                    p.do_dnwelling, !Fluxes};
    thermal_2s_backward_row<L>(nlay, broadcast<L>(p.stream_value), broadcast<L>(p.user_stream),
                               broadcast<L>(p.thermal_tcutoff), row.template in<L>(O::tau),
                               row.template in<L>(O::omega), row.template in<L>(O::asymm),
                               row.template in<L>(O::scaling), row.template in<L>(O::planck),
                               row.template in<L>(O::surfbb), row.template in<L>(O::emissivity),
                               row.template in<L>(O::albedo), row.template in<L>(O::brdf_f),
                               row.template in<L>(O::ubrdf_f), g, options, p.use_brdf, row.template out<L>(),
                               workspace);
  }
};

using Thermal2sBackwardRows = Thermal2sBackwardRowsOf<false>;
using Thermal2sFluxBackwardRows = Thermal2sBackwardRowsOf<true>;

TARNEL_ROWS_END

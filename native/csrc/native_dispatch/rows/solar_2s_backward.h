// Reverse-mode gradient of the solar two-stream rows (solar_2s.h): the
// cotangents of a row's layers and surface from the cotangent of its output.
// Nothing is kept from the forward call: the backward row runs the forward
// steps again (their own functions) and then the adjoint of each step in
// reverse order, one Fourier term at a time. Every quantity x of the forward
// row has its cotangent x_adj = dL/dx here. The gradient at a branch is that
// of the branch taken: none through a clamped albedo or asymmetry, through
// the beam past its cut-off or a transmittance cut off to 0, nor through the
// layers of a row without depth (the surface-only limit); the series' own
// derivatives where a secant gap takes the series.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/dual.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solve_bvp_backward.h"
#include "native_dispatch/rows/two_stream_optics_backward.h"

TARNEL_ROWS_BEGIN

// Values per row of the packed cotangents: tau, omega, asymm, scaling (nlay
// each), then albedo, flux_factor, brdf_f0 (2), brdf_f (2), ubrdf_f (2),
// slterm_isotropic, slterm_f0 (2).
constexpr int kSolarSurfaceGradients = 11;
TARNEL_HD inline int64_t solar_2s_backward_width(int nlay) {
  return 4 * static_cast<int64_t>(nlay) + kSolarSurfaceGradients;
}

template <typename L>
struct SolarGradients {
  L *tau, *omega, *asymm, *scaling;
  L *albedo, *flux_factor, *brdf_f0, *brdf_f, *ubrdf_f, *slterm_isotropic, *slterm_f0;

  // The surface block at `surface`, the layers (if any) at `layers`.
  TARNEL_HD SolarGradients(int n, L* layers, L* surface)
      : tau(layers), omega(layers + n), asymm(layers + 2 * n), scaling(layers + 3 * n), albedo(surface),
        flux_factor(surface + 1), brdf_f0(surface + 2), brdf_f(surface + 4), ubrdf_f(surface + 6),
        slterm_isotropic(surface + 8), slterm_f0(surface + 9) {}
};

// Per-layer arrays of the backward row, after the forward row's.
constexpr int kSolarAdjointArrays = 27;

// Scratch of the backward row: room for the forward row's arrays, the
// adjoint arrays, the user intensities at the levels, the output cotangent
// and the transposed solve's scratch.
TARNEL_HD inline int64_t solar_2s_backward_workspace(int nlay, int64_t output_width) {
  const int64_t m = clamped_layers(nlay);
  return solar_2s_workspace(nlay) + kSolarAdjointArrays * m + (m + 1) + output_width + solve_bvp_backward_scratch(m);
}

template <typename L>
struct SolarAdjoints {
  // of the layer optics and the beam, summed over the Fourier terms
  L *tau_s, *omega_s, *a3g, *avg_secant, *beam_top, *beam_layer, *user_trans, *user_beam;
  // of one Fourier term's quantities
  L *trans, *vec_down, *vec_up, *part_dn_top, *part_up_top, *part_dn_bottom, *part_up_bottom, *coef_down, *coef_up;
  L *user_pos, *user_neg, *user_top, *user_bottom, *secant_gap, *gamma_plus, *gamma_minus;
  // forward values the adjoint reads: each layer's eigenvalue and norm; the
  // cotangent of the slant depth to each layer's bottom
  L *eigenvalue, *norm, *slant_adj;
  L* intensity;  // user radiance of one term at the levels, nlay + 1
  L* output;     // the output row's cotangent
  L* solver_scratch;

  TARNEL_HD SolarAdjoints(int n, int output_width, char* workspace) {
    L* next = reinterpret_cast<L*>(workspace);
    L** arrays[] = {&tau_s,          &omega_s,   &a3g,        &avg_secant,  &beam_top,      &beam_layer,
                    &user_trans,     &user_beam, &trans,      &vec_down,    &vec_up,        &part_dn_top,
                    &part_up_top,    &part_dn_bottom, &part_up_bottom, &coef_down, &coef_up, &user_pos,
                    &user_neg,       &user_top,  &user_bottom, &secant_gap, &gamma_plus,    &gamma_minus,
                    &eigenvalue,     &norm,      &slant_adj};
    for (L** array : arrays) {
      *array = next;
      next += n;
    }
    intensity = next;
    output = next + n + 1;
    solver_scratch = output + output_width;
  }

  // The cotangents of the solved row's arrays, as the transposed solve takes them.
  TARNEL_HD TwoStreamAdjoint<L> two_stream() const {
    return {vec_down, vec_up, trans, part_dn_top, part_up_top, part_dn_bottom, part_up_bottom, coef_down, coef_up};
  }

  TARNEL_HD static void clear(L* const* arrays, int count, int n) {
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < n; ++k) {
        arrays[i][k] = L(LaneScalar<L>(0));
      }
    }
  }
  TARNEL_HD void clear_row(int n) const {
    L* const arrays[] = {tau_s, omega_s, a3g, avg_secant, beam_top, beam_layer, user_trans, user_beam, slant_adj};
    clear(arrays, 9, n);
  }
  TARNEL_HD void clear_term(int n) const {
    L* const arrays[] = {trans,     vec_down,    vec_up,     part_dn_top, part_up_top, part_dn_bottom,
                         part_up_bottom, coef_down, coef_up, user_pos,    user_neg,    user_top,
                         user_bottom, secant_gap, gamma_plus, gamma_minus};
    clear(arrays, 16, n);
  }
};

// target += value where `where` holds.
template <typename L>
TARNEL_HD TARNEL_INLINE void add_where(const LaneMask<L>& where, L& target, const L& value) {
  target = target + select<L>(where, value, L(LaneScalar<L>(0)));
}

// ---- delta-M scaling -------------------------------------------------------------------------

// The layers' cotangents from those of tau', w' and a3g = 3 w' g'.
template <typename L>
TARNEL_HD void solar_scale_layers_backward(int n, const SolarRowInputs<L>& in, const SolarAdjoints<L>& a,
                                           const SolarGradients<L>& g) {
  using T = LaneScalar<L>;
  for (int k = 0; k < n; ++k) {
    const ScaledLayer<L> layer = scale_layer(in.tau[k], in.omega[k], in.asymm[k], in.scaling[k]);
    const L omega_s_adj = a.omega_s[k] + L(T(3)) * layer.asymm * a.a3g[k];
    const L asymm_s_adj = L(T(3)) * layer.omega * a.a3g[k];
    const LayerInputsAdjoint<L> inputs =
        scale_layer_adjoint(in.tau[k], in.omega[k], in.asymm[k], in.scaling[k],
                            ScaledLayer<L>{a.tau_s[k], omega_s_adj, asymm_s_adj});
    g.tau[k] = inputs.tau;
    g.omega[k] = inputs.omega;
    g.asymm[k] = inputs.asymm;
    g.scaling[k] = inputs.scaling;
  }
}

// ---- the direct beam -------------------------------------------------------------------------

// Adjoint of solar_direct_beam. Per lit layer: q B_top (1 - B Q) / (q + S),
// B = exp(-(s_k - s_{k-1})), B_top = exp(-s_{k-1}), S = (s_k - s_{k-1}) / tau'
// (a constant 1 / mu0 in a plane-parallel beam); Q = exp(-q tau') in every
// layer; the beam at the ground exp(-s_{n-1}). The slant depths s_k are sums
// of the layers' tau' above (tau' / mu0, or weighted by the Chapman factors).
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_direct_beam_backward(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s,
                                          const SolarArrays<L>& w, const DirectBeam<L>& beam, L beam_surface_adj,
                                          const SolarAdjoints<L>& a) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L q = s.user_secant;
  const L inv_mu0 = L(T(1)) / s.x0;
  for (int k = 0; k < n; ++k) {
    const LaneMask<L> lit = beam.lit(k);
    const L secant = w.avg_secant[k];
    L trans_adj = a.user_trans[k];
    L layer_adj = a.beam_layer[k];
    L top_adj = a.beam_top[k];
    L secant_adj = a.avg_secant[k];
    if (Kind == SolarRowKind::radiance && any_lane<L>(lit)) {
      const L sum = q + secant;
      const LaneMask<L> beam_path = Lane<L>::both(lit, sum != zero);
      const L c = a.user_beam[k] * q / select<L>(sum != zero, sum, L(T(1)));
      // 1 - B Q, or -expm1(-(q + S) tau') on a short path (which reads the path).
      const L path = sum * w.tau_s[k];
      const LaneMask<L> short_beam = path < L(short_path<T>());
      const LaneMask<L> plain = Lane<L>::both(beam_path, Lane<L>::negate(short_beam));
      add_where(plain, layer_adj, -(c * w.user_trans[k] * w.beam_top[k]));
      add_where(plain, trans_adj, -(c * w.beam_layer[k] * w.beam_top[k]));
      add_where(beam_path, top_adj, c * absorbed_fraction(path, w.beam_layer[k] * w.user_trans[k]));
      add_where(beam_path, secant_adj, -(a.user_beam[k] * w.user_beam[k]) / select<L>(sum != zero, sum, L(T(1))));
      const LaneMask<L> thin = Lane<L>::both(beam_path, short_beam);
      if (any_lane<L>(thin)) {
        const L remaining = lane_exp(-path) * c * w.beam_top[k];
        add_where(thin, secant_adj, remaining * w.tau_s[k]);
        add_where(thin, a.tau_s[k], remaining * sum);
      }
    }
    if (Kind == SolarRowKind::radiance) {
      a.tau_s[k] = a.tau_s[k] - trans_adj * w.user_trans[k] * q;
    }
    if (!any_lane<L>(lit)) {
      continue;
    }
    L slant_layer_adj = -(layer_adj * w.beam_layer[k]);
    if (!s.plane_parallel_chapman) {
      const LaneMask<L> deep = w.tau_s[k] != zero;
      const L tau_safe = select<L>(deep, w.tau_s[k], L(T(1)));
      add_where(deep, slant_layer_adj, secant_adj / tau_safe);
      add_where(Lane<L>::both(lit, deep), a.tau_s[k], -(secant_adj * secant) / tau_safe);
    }
    add_where(lit, a.slant_adj[k], slant_layer_adj);
    if (k > 0) {
      add_where(lit, a.slant_adj[k - 1], -slant_layer_adj - top_adj * w.beam_top[k]);
    }
  }
  a.slant_adj[n - 1] = a.slant_adj[n - 1] - beam_surface_adj * beam.surface;
  if (s.plane_parallel_chapman) {
    L below = zero;  // sum of the slant cotangents at and below layer k
    for (int k = n - 1; k >= 0; --k) {
      below = below + a.slant_adj[k];
      a.tau_s[k] = a.tau_s[k] + below * inv_mu0;
    }
  } else {
    for (int j = 0; j < n; ++j) {
      L sum = zero;
      for (int k = j; k < n; ++k) {
        sum = sum + L(in.chapman[static_cast<int64_t>(j) * n + k]) * a.slant_adj[k];
      }
      a.tau_s[j] = a.tau_s[j] + sum;
    }
  }
}

// ---- surface -----------------------------------------------------------------------------------

// Adjoint of solar_surface_terms: the reflectances pass their cotangents to
// the albedo or the BRDF terms, the source (mu0 F T rho / (pi delta) and
// F leaving / delta) to those, F and the beam at the ground.
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_surface_terms_backward(int m, L beam_surface, const SolarRowInputs<L>& in,
                                            const SolarRowSettings<L>& s, const SolarSurfaceTerms<L>& adj,
                                            const SolarGradients<L>& g, L& beam_surface_adj) {
  using T = LaneScalar<L>;
  const L mu0 = s.x0;
  const L F = in.flux_factor;
  const L fourier_delta = m == 0 ? L(T(1)) : L(T(2));
  if (s.use_brdf) {
    const L c = mu0 / fourier_delta / L(pi<T>());
    g.brdf_f[m] = g.brdf_f[m] + adj.reflectance;
    g.flux_factor[0] = g.flux_factor[0] + adj.source * c * beam_surface * in.brdf_f0[m];
    beam_surface_adj = beam_surface_adj + adj.source * c * F * in.brdf_f0[m];
    g.brdf_f0[m] = g.brdf_f0[m] + adj.source * c * F * beam_surface;
    if (Kind == SolarRowKind::radiance) {
      g.ubrdf_f[m] = g.ubrdf_f[m] + adj.user_reflectance;
    }
  } else if (m == 0) {
    const L c = mu0 / L(pi<T>());
    g.albedo[0] = g.albedo[0] + adj.reflectance + adj.user_reflectance + adj.source * c * F * beam_surface;
    g.flux_factor[0] = g.flux_factor[0] + adj.source * c * beam_surface * in.albedo;
    beam_surface_adj = beam_surface_adj + adj.source * c * F * in.albedo;
  }
  if (s.use_surface_leaving) {
    const L leaving = m == 0 ? (s.sl_isotropic ? in.slterm_isotropic[0] : in.slterm_f0[0]) : in.slterm_f0[1];
    g.flux_factor[0] = g.flux_factor[0] + adj.source * leaving / fourier_delta;
    L& target = m == 0 ? (s.sl_isotropic ? g.slterm_isotropic[0] : g.slterm_f0[0]) : g.slterm_f0[1];
    target = target + adj.source * F / fourier_delta;
  }
}

// ---- one layer of one Fourier term -----------------------------------------------------------

// Cotangents of a layer's eigenvalue and norm, gathered from the steps that use them.
template <typename L>
struct SolarModeAdjoint {
  L eigenvalue;
  L norm;
};

// Adjoint of the beam source's weights (solar_beam_weights), given their
// cotangents.
template <typename L>
TARNEL_HD void solar_beam_weights_backward(const FourierTerm<L>& term, int k, L norm, L beam_scale,
                                           const SolarBeamWeights<L>& weight, L plus_adj, L minus_adj,
                                           const SolarArrays<L>& w, const SolarAdjoints<L>& a,
                                           SolarModeAdjoint<L>& mode_adj, L& beam_scale_adj, L& vd_adj,
                                           L& vu_adj) {
  mode_adj.norm = mode_adj.norm - (plus_adj * weight.plus + minus_adj * weight.minus) / norm;
  if (term.m == 0) {
    const L sum = (plus_adj + minus_adj) / norm;
    const L anisotropy_adj = (plus_adj - minus_adj) / norm;
    a.omega_s[k] = a.omega_s[k] + sum * beam_scale;
    beam_scale_adj = beam_scale_adj + sum * w.omega_s[k];
    const L spread = w.vec_down[k] - w.vec_up[k];
    const L c = term.px0x * beam_scale;
    a.a3g[k] = a.a3g[k] + anisotropy_adj * c * spread;
    vd_adj = vd_adj + anisotropy_adj * c * w.a3g[k];
    vu_adj = vu_adj - anisotropy_adj * c * w.a3g[k];
    beam_scale_adj = beam_scale_adj + anisotropy_adj * term.px0x * w.a3g[k] * spread;
  } else {
    const L sum = (plus_adj + minus_adj) * term.px0x / norm;
    a.a3g[k] = a.a3g[k] + sum * beam_scale;
    beam_scale_adj = beam_scale_adj + sum * w.a3g[k];
  }
}

// Adjoint of the layer's beam integrals I_t and I_b (solar_beam_integrals),
// given their cotangents and that of the stored gap.
template <typename L>
TARNEL_HD void solar_beam_integrals_backward(int k, L lambda, const SolarBeamIntegrals<L>& integral,
                                             const LaneMask<L>& lit, L top_integral_adj, L bottom_integral_adj,
                                             L gap_adj, const SolarArrays<L>& w, const SolarAdjoints<L>& a,
                                             SolarModeAdjoint<L>& mode_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  // I_t = (1 - T B) / p, p = S + lambda; on a short path -expm1(-p tau') / p,
  // which reads the path instead of the transmittances.
  const L sum = w.avg_secant[k] + lambda;
  const L t = top_integral_adj / sum;
  const L top_path = sum * w.tau_s[k];
  const LaneMask<L> short_top = top_path < L(short_path<T>());
  L trans_adj = select<L>(short_top, zero, -(t * w.beam_layer[k]));
  L layer_adj = select<L>(short_top, zero, -(t * w.trans[k]));
  L secant_adj = -(t * integral.top);
  if (any_lane<L>(short_top)) {
    const L remaining = lane_exp(-top_path);
    secant_adj = secant_adj + select<L>(short_top, t * w.tau_s[k] * remaining, zero);
    add_where(Lane<L>::both(lit, short_top), a.tau_s[k], top_integral_adj * remaining);
  }
  mode_adj.eigenvalue = mode_adj.eigenvalue + secant_adj;
  // I_b = (T - B) / gap; where |gap tau'| is short B expm1(gap tau') / gap;
  // B times the series in (tau', gap) where gap nearly vanishes.
  const LaneMask<L> series = Lane<L>::both(lit, secant_series(integral.gap));
  const L b = bottom_integral_adj / integral.gap;
  const L gap_depth = integral.gap * w.tau_s[k];
  const LaneMask<L> shallow = lane_magnitude(gap_depth) < L(short_path<T>());
  const LaneMask<L> difference = Lane<L>::negate(Lane<L>::either(series, shallow));
  trans_adj = trans_adj + select<L>(difference, b, zero);
  layer_adj = layer_adj - select<L>(difference, b, zero);
  gap_adj = gap_adj - select<L>(series, zero, b * integral.bottom);
  const LaneMask<L> grown = Lane<L>::both(lit, Lane<L>::both(shallow, Lane<L>::negate(series)));
  if (any_lane<L>(grown)) {
    const L growth = short_expm1(gap_depth);
    const L factor = growth + L(T(1));
    layer_adj = layer_adj + select<L>(grown, b * growth, zero);
    add_where(grown, a.tau_s[k], bottom_integral_adj * w.beam_layer[k] * factor);
    gap_adj = gap_adj + select<L>(grown, b * w.beam_layer[k] * w.tau_s[k] * factor, zero);
  }
  if (any_lane<L>(series)) {
    using D = Dual<L, 2>;
    const D d = layer_difference_series(D::variable(w.tau_s[k], 0), D::variable(integral.gap, 1));
    layer_adj = layer_adj + select<L>(series, bottom_integral_adj * d.v, zero);
    add_where(series, a.tau_s[k], bottom_integral_adj * w.beam_layer[k] * d.d[0]);
    gap_adj = gap_adj + select<L>(series, bottom_integral_adj * w.beam_layer[k] * d.d[1], zero);
  }
  // gap = S - lambda
  a.trans[k] = a.trans[k] + trans_adj;
  a.beam_layer[k] = a.beam_layer[k] + select<L>(lit, layer_adj, zero);
  a.avg_secant[k] = a.avg_secant[k] + select<L>(lit, secant_adj + gap_adj, zero);
  mode_adj.eigenvalue = mode_adj.eigenvalue - gap_adj;
}

// Adjoint of solar_beam_particular in lit layers: bottom = I_b gamma+ B_top,
// top = I_t gamma- B_top, then the parts X top and X bottom; with the
// cotangents that the user radiance gave the stored gap and weights.
template <typename L>
TARNEL_HD void solar_beam_particular_backward(const FourierTerm<L>& term, int k, const LaneMask<L>& lit,
                                              L beam_scale, const SolarArrays<L>& w, const SolarAdjoints<L>& a,
                                              SolarModeAdjoint<L>& mode_adj, L& beam_scale_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L lambda = a.eigenvalue[k];
  const L norm = a.norm[k];
  const SolarBeamIntegrals<L> integral = solar_beam_integrals(k, lambda, w);
  const SolarBeamWeights<L> weight = solar_beam_weights(term, k, norm, beam_scale, w);
  const L vd = w.vec_down[k], vu = w.vec_up[k], bt = w.beam_top[k];
  const L top = integral.top * weight.minus * bt;
  const L bottom = integral.bottom * weight.plus * bt;
  // Unlit layers have no particular solution: nothing passes back.
  const L dn_top = select<L>(lit, a.part_dn_top[k], zero), up_top = select<L>(lit, a.part_up_top[k], zero);
  const L dn_bottom = select<L>(lit, a.part_dn_bottom[k], zero), up_bottom = select<L>(lit, a.part_up_bottom[k], zero);
  const L top_adj = vu * dn_top + vd * up_top;
  const L bottom_adj = vd * dn_bottom + vu * up_bottom;
  L vd_adj = top * up_top + bottom * dn_bottom;
  L vu_adj = top * dn_top + bottom * up_bottom;
  const L plus_adj = bottom_adj * integral.bottom * bt + select<L>(lit, a.gamma_plus[k], zero);
  const L minus_adj = top_adj * integral.top * bt + select<L>(lit, a.gamma_minus[k], zero);
  a.beam_top[k] = a.beam_top[k] + select<L>(lit, bottom_adj * integral.bottom * weight.plus +
                                                     top_adj * integral.top * weight.minus, zero);
  const L bottom_integral_adj = bottom_adj * weight.plus * bt;
  const L top_integral_adj = top_adj * weight.minus * bt;
  const L gap_adj = select<L>(lit, a.secant_gap[k], zero);

  solar_beam_weights_backward(term, k, norm, beam_scale, weight, plus_adj, minus_adj, w, a, mode_adj,
                              beam_scale_adj, vd_adj, vu_adj);
  a.vec_down[k] = a.vec_down[k] + vd_adj;
  a.vec_up[k] = a.vec_up[k] + vu_adj;
  solar_beam_integrals_backward(k, lambda, integral, lit, top_integral_adj, bottom_integral_adj, gap_adj, w, a,
                                mode_adj);
}

// Adjoint of solar_user_multipliers: the modes' scattering into the user
// direction and their integrals along the user path.
template <typename L>
TARNEL_HD void solar_user_multipliers_backward(int m, int k, const SolarRowSettings<L>& s, const SolarArrays<L>& w,
                                               const SolarAdjoints<L>& a, SolarModeAdjoint<L>& mode_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L half = L(T(0.5));
  const L q = s.user_secant;
  const L lambda = a.eigenvalue[k];
  if (m == 0) {
    // U+- = w'/2 +- (X_up - X_down) x g3 mu / 2
    const L anisotropy_adj = a.user_pos[k] - a.user_neg[k];
    const L c = s.stream_value * half * s.user_stream;
    a.omega_s[k] = a.omega_s[k] + half * (a.user_pos[k] + a.user_neg[k]);
    a.vec_up[k] = a.vec_up[k] + anisotropy_adj * c * w.a3g[k];
    a.vec_down[k] = a.vec_down[k] - anisotropy_adj * c * w.a3g[k];
    a.a3g[k] = a.a3g[k] + anisotropy_adj * c * (w.vec_up[k] - w.vec_down[k]);
  } else {
    a.a3g[k] = a.a3g[k] + (a.user_pos[k] + a.user_neg[k]) * s.px11 * L(T(-0.5)) * s.ulp;
  }
  // top mode q (1 - T Q) / (q + lambda)
  const L t = a.user_top[k] * q / (q + lambda);
  a.trans[k] = a.trans[k] - t * w.user_trans[k];
  a.user_trans[k] = a.user_trans[k] - t * w.trans[k];
  mode_adj.eigenvalue = mode_adj.eigenvalue - a.user_top[k] * w.user_top[k] / (q + lambda);
  // bottom mode q (T - Q) / (q - lambda), or q Q times the series in (tau', q - lambda)
  const L gap = q - lambda;
  const LaneMask<L> series = secant_series(gap);
  const L b = a.user_bottom[k] * q / gap;
  a.trans[k] = a.trans[k] + select<L>(series, zero, b);
  a.user_trans[k] = a.user_trans[k] - select<L>(series, zero, b);
  mode_adj.eigenvalue = mode_adj.eigenvalue + select<L>(series, zero, a.user_bottom[k] * w.user_bottom[k] / gap);
  if (any_lane<L>(series)) {
    using D = Dual<L, 2>;
    const D d = layer_difference_series(D::variable(w.tau_s[k], 0), D::variable(gap, 1));
    const L c = a.user_bottom[k] * q;
    add_where(series, a.user_trans[k], c * d.v);
    add_where(series, a.tau_s[k], c * w.user_trans[k] * d.d[0]);
    add_where(series, mode_adj.eigenvalue, -(c * w.user_trans[k] * d.d[1]));
  }
}

// Adjoint of solar_layer_solution: lambda = sqrt(p q), T = exp(-tau' lambda),
// X_down,up = (1 +- v) / 2 with v = -p / lambda, norm = (X_down^2 - X_up^2) x.
template <typename L>
TARNEL_HD void solar_layer_solution_backward(const FourierTerm<L>& term, int k, L x, L inv_x,
                                             SolarModeAdjoint<L> mode_adj, const SolarArrays<L>& w,
                                             const SolarAdjoints<L>& a) {
  using T = LaneScalar<L>;
  const L two = L(T(2));
  const L lambda = a.eigenvalue[k];
  const L vd_adj = a.vec_down[k] + mode_adj.norm * two * w.vec_down[k] * x;
  const L vu_adj = a.vec_up[k] - mode_adj.norm * two * w.vec_up[k] * x;
  const L ratio_adj = (vd_adj - vu_adj) * L(T(0.5));
  const SolarModeFactors<L> f = solar_mode_factors(term, k, inv_x, w);
  L p_adj = -ratio_adj / lambda;
  L lambda_adj = mode_adj.eigenvalue + ratio_adj * f.p / (lambda * lambda);
  // A transmittance cut off to 0 passes nothing.
  lambda_adj = lambda_adj - a.trans[k] * w.trans[k] * w.tau_s[k];
  a.tau_s[k] = a.tau_s[k] - a.trans[k] * w.trans[k] * lambda;
  p_adj = p_adj + lambda_adj * f.q / (two * lambda);
  const L q_adj = lambda_adj * f.p / (two * lambda);
  if (term.m == 0) {
    a.omega_s[k] = a.omega_s[k] + p_adj * inv_x;
    a.a3g[k] = a.a3g[k] + q_adj * term.pxsq * inv_x;
  } else {
    a.a3g[k] = a.a3g[k] + p_adj * term.pxsq * inv_x;
  }
}

// ---- levels and the user direction -----------------------------------------------------------

// Adjoint of solar_level_fluxes at level l: the cotangents of the two-stream
// intensities there, with F's and the beam's shares added.
template <typename L>
struct LevelAdjoint {
  L down;
  L up;
};

template <typename L>
TARNEL_HD LevelAdjoint<L> solar_level_fluxes_backward(int l, int n, const SolarRowSettings<L>& s, L flux_factor,
                                                      L fourier_delta, L beam, const SolarFluxOut<L>& out_adj,
                                                      L& flux_factor_adj, L& beam_adj) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L diffuse = s.stream_value * L(T(6.283185307179586)) * fourier_delta;
  const L half = L(T(0.5)) * fourier_delta;
  const bool packed = out_adj.net != nullptr;
  const L net_adj = packed ? out_adj.at(out_adj.net, l) : zero;
  const L mean_adj = packed ? out_adj.at(out_adj.mean, l) : zero;
  LevelAdjoint<L> adj{zero, zero};
  if (s.do_upwelling) {
    adj.up = diffuse * (out_adj.at(out_adj.up, l) + net_adj) + half * mean_adj;
  }
  if (s.do_dnwelling) {
    // down = diffuse I_dn + F B mu0; mean adds I_dn / 2 and F B / (4 pi)
    const L down_adj = out_adj.at(out_adj.down, l) - net_adj;
    adj.down = diffuse * down_adj + half * mean_adj;
    const L beam_weight = down_adj * s.x0 + mean_adj / L(T(12.566370614359172));
    flux_factor_adj = flux_factor_adj + beam_weight * beam;
    beam_adj = beam_adj + beam_weight * flux_factor;
  }
  return adj;
}

// Adjoint of solar_user_layer: returns the cotangent of the intensity below
// the layer (`below`), the layer's own shares added to the adjoint arrays.
template <typename L>
TARNEL_HD L solar_user_layer_backward(int k, L adj, L below, const LaneMask<L>& lit, L secant,
                                      const SolarArrays<L>& w, const SolarAdjoints<L>& a) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  a.user_trans[k] = a.user_trans[k] + adj * below;
  a.coef_down[k] = a.coef_down[k] + adj * w.user_pos[k] * w.user_top[k];
  a.user_pos[k] = a.user_pos[k] + adj * w.coef_down[k] * w.user_top[k];
  a.user_top[k] = a.user_top[k] + adj * w.coef_down[k] * w.user_pos[k];
  a.coef_up[k] = a.coef_up[k] + adj * w.user_neg[k] * w.user_bottom[k];
  a.user_neg[k] = a.user_neg[k] + adj * w.coef_up[k] * w.user_bottom[k];
  a.user_bottom[k] = a.user_bottom[k] + adj * w.coef_up[k] * w.user_neg[k];
  if (any_lane<L>(lit)) {
    const SolarUserBeam<L> along = solar_user_beam(k, lit, secant, w);
    const L g = select<L>(lit, adj, zero);
    const L minus_adj = g * w.user_neg[k] * w.gamma_minus[k];
    const L plus_adj = g * w.user_pos[k] * w.gamma_plus[k];
    add_where(lit, a.user_neg[k], g * along.minus * w.gamma_minus[k]);
    add_where(lit, a.gamma_minus[k], g * along.minus * w.user_neg[k]);
    add_where(lit, a.user_pos[k], g * along.plus * w.gamma_plus[k]);
    add_where(lit, a.gamma_plus[k], g * along.plus * w.user_pos[k]);
    const L bt = w.beam_top[k], b = w.beam_layer[k], gap = w.secant_gap[k];
    // minus = (q B_user - B_top B P_bottom) / (2 S - gap)
    const L denominator = L(T(2)) * w.avg_secant[k] - gap;
    const L md = minus_adj / denominator;
    const L denominator_adj = -(md * along.minus);
    add_where(lit, a.user_beam[k], md);
    add_where(lit, a.beam_top[k], -(md * b * w.user_bottom[k]));
    add_where(lit, a.beam_layer[k], -(md * bt * w.user_bottom[k]));
    add_where(lit, a.user_bottom[k], -(md * bt * b));
    add_where(lit, a.avg_secant[k], L(T(2)) * denominator_adj);
    add_where(lit, a.secant_gap[k], -denominator_adj);
    // plus = (P_top B_top - q B_user) / gap, or the series times q B_top
    const LaneMask<L> series = Lane<L>::both(lit, secant_series(gap));
    const LaneMask<L> closed = Lane<L>::both(lit, Lane<L>::negate(series));
    const L pd = plus_adj / gap;
    add_where(closed, a.user_top[k], pd * bt);
    add_where(closed, a.beam_top[k], pd * w.user_top[k]);
    add_where(closed, a.user_beam[k], -pd);
    add_where(closed, a.secant_gap[k], -(pd * along.plus));
    if (any_lane<L>(series)) {
      using D = Dual<L, 4>;
      const D d = solar_user_beam_series(D::variable(gap, 0), D::variable(w.avg_secant[k] + secant, 1),
                                         D::variable(w.tau_s[k], 2), D::variable(w.user_trans[k] * b, 3));
      const L f = plus_adj * secant * bt;
      add_where(series, a.beam_top[k], plus_adj * d.v * secant);
      add_where(series, a.secant_gap[k], f * d.d[0]);
      add_where(series, a.avg_secant[k], f * d.d[1]);
      add_where(series, a.tau_s[k], f * d.d[2]);
      add_where(series, a.user_trans[k], f * d.d[3] * b);
      add_where(series, a.beam_layer[k], f * d.d[3] * w.user_trans[k]);
    }
  }
  return adj * w.user_trans[k];
}

// Adjoint of solar_user_radiance: the user intensities of the term are
// rebuilt level by level (solar_user_layer), then their cotangents run from
// the top down. Adds to the cotangents of the downward intensity at the
// ground and of the user reflectance.
template <typename L>
TARNEL_HD void solar_user_radiance_backward(int n, const FourierTerm<L>& term, L user_reflectance, L surface_down,
                                            const DirectBeam<L>& beam, const SolarRowSettings<L>& s,
                                            const SolarArrays<L>& w, const SolarAdjoints<L>& a,
                                            const L* radiance_adj, L& surface_down_adj, L& user_reflectance_adj) {
  const L term_weight = term.delta * term.weight;
  const L surface_weight = term.surface_factor * s.stream_value;
  a.intensity[n] = surface_down * surface_weight * user_reflectance;
  for (int k = n - 1; k >= 0; --k) {
    a.intensity[k] =
        solar_user_layer(k, a.intensity[k + 1], beam.lit(k), s.user_secant, w.coef_down[k], w.coef_up[k], w);
  }
  L adj = term_weight * radiance_adj[0];
  for (int k = 0; k < n; ++k) {
    adj = solar_user_layer_backward(k, adj, a.intensity[k + 1], beam.lit(k), s.user_secant, w, a);
    if (s.return_profile) {
      adj = adj + term_weight * radiance_adj[k + 1];
    }
  }
  surface_down_adj = surface_down_adj + adj * surface_weight * user_reflectance;
  user_reflectance_adj = user_reflectance_adj + adj * surface_down * surface_weight;
}

// ---- one Fourier term ------------------------------------------------------------------------

// Runs Fourier term m forward (the forward row's steps), then its adjoint in
// reverse: user radiance, level fluxes, the boundary-value problem by its
// transpose, the surface, and each layer's particular solution, user
// multipliers and homogeneous solution.
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_term_backward(int m, int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s,
                                   const DirectBeam<L>& beam, const SolarArrays<L>& w, const SolarAdjoints<L>& a,
                                   const L* radiance_adj, const SolarFluxOut<L>& flux_adj, bool return_fluxes,
                                   const SolarGradients<L>& g, L& beam_surface_adj) {
  using T = LaneScalar<L>;
  constexpr bool kRadiance = Kind == SolarRowKind::radiance;
  const L zero = L(T(0));
  const L x = s.stream_value;
  const L inv_x = L(T(1)) / x;
  const L beam_scale = beam_source_scale(in.flux_factor);
  const FourierTerm<L> term = solar_fourier_term(m, in, s);
  const SolarSurfaceTerms<L> surface = solar_solve_term<L, Kind>(term, n, in, s, beam, w, a.eigenvalue, a.norm);
  const TwoStreamLevels<L> levels = solar_levels(n, w);

  a.clear_term(n);
  SolarSurfaceTerms<L> surface_adj{zero, zero, zero};
  L surface_down_adj = zero;
  if constexpr (kRadiance) {
    solar_user_radiance_backward(n, term, surface.user_reflectance, levels.down(n), beam, s, w, a, radiance_adj,
                                 surface_down_adj, surface_adj.user_reflectance);
  }
  const bool fluxes = m == 0 && return_fluxes;
  for (int l = 0; l <= n; ++l) {
    LevelAdjoint<L> level{zero, zero};
    if (fluxes) {
      L beam_adj = zero;
      level = solar_level_fluxes_backward(l, n, s, in.flux_factor, term.delta, l < n ? w.beam_top[l] : beam.surface,
                                          flux_adj, g.flux_factor[0], beam_adj);
      L& target = l < n ? a.beam_top[l] : beam_surface_adj;
      target = target + beam_adj;
    }
    if (l == n) {
      level.down = level.down + surface_down_adj;
    }
    if (fluxes || l == n) {
      two_stream_levels_adjoint(levels, l, level.down, level.up, a.two_stream());
    }
  }
  const BvpSurfaceAdjoint<L> solve_adj = solve_bvp_backward_row(surface.reflectance, surface.source,
                                                                term.surface_factor, x, levels, a.two_stream(),
                                                                a.solver_scratch);
  surface_adj.reflectance = solve_adj.albedo;
  surface_adj.source = solve_adj.surface_source;
  solar_surface_terms_backward<L, Kind>(m, beam.surface, in, s, surface_adj, g, beam_surface_adj);

  L beam_scale_adj = zero;
  for (int k = 0; k < n; ++k) {
    SolarModeAdjoint<L> mode_adj{zero, zero};
    const LaneMask<L> lit = beam.lit(k);
    if (any_lane<L>(lit)) {
      solar_beam_particular_backward(term, k, lit, beam_scale, w, a, mode_adj, beam_scale_adj);
    }
    if constexpr (kRadiance) {
      solar_user_multipliers_backward(m, k, s, w, a, mode_adj);
    }
    solar_layer_solution_backward(term, k, x, inv_x, mode_adj, w, a);
  }
  g.flux_factor[0] = g.flux_factor[0] + beam_scale_adj / L(T(12.566370614359172));
}

// ---- the row ---------------------------------------------------------------------------------

// Adjoint of solar_repeat_empty_levels: a level that repeats the one below
// passes its cotangent down to it.
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_repeat_empty_levels_backward(int n, const L* tau_s, bool profile, L* radiance_adj,
                                                  const SolarFluxOut<L>& flux_adj, bool return_fluxes) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  for (int k = 0; k < n; ++k) {
    const LaneMask<L> empty = tau_s[k] == zero;
    if (!any_lane<L>(empty)) {
      continue;
    }
    const auto pass_down = [&](L* block, int stride) {
      L& here = block[k * stride];
      L& below = block[(k + 1) * stride];
      below = below + select<L>(empty, here, zero);
      here = select<L>(empty, zero, here);
    };
    if (Kind == SolarRowKind::radiance && profile) {
      pass_down(radiance_adj, 1);
    }
    if (return_fluxes) {
      pass_down(flux_adj.up, flux_adj.stride);
      pass_down(flux_adj.down, flux_adj.stride);
      if (flux_adj.net != nullptr) {
        pass_down(flux_adj.net, flux_adj.stride);
        pass_down(flux_adj.mean, flux_adj.stride);
      }
    }
  }
}

// Adjoint of solar_surface_only: every level holds the same fluxes, so their
// cotangents add up; written to the surface block `g`.
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_surface_only_backward(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s,
                                           const SolarFluxOut<L>& flux_adj, bool return_fluxes,
                                           const SolarGradients<L>& g) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  for (int i = 0; i < kSolarSurfaceGradients; ++i) {
    g.albedo[i] = zero;
  }
  if (!return_fluxes) {
    return;
  }
  L up = zero, down = zero, mean = zero;
  for (int l = 0; l <= n; ++l) {
    const L net = flux_adj.net != nullptr ? flux_adj.at(flux_adj.net, l) : zero;
    up = up + flux_adj.at(flux_adj.up, l) + net;
    down = down + flux_adj.at(flux_adj.down, l) - net;
    mean = mean + (flux_adj.mean != nullptr ? flux_adj.at(flux_adj.mean, l) : zero);
  }
  SolarSurfaceTerms<L> adj{zero, zero, zero};
  if (s.do_upwelling) {
    adj.source = s.stream_value * L(T(6.283185307179586)) * up + L(T(0.5)) * mean;
  }
  if (s.do_dnwelling) {
    g.flux_factor[0] = s.x0 * down + mean / L(T(12.566370614359172));
  }
  L beam_surface_adj = zero;  // the beam reaches the ground whole, whatever the layers
  solar_surface_terms_backward<L, Kind>(0, L(T(1)), in, s, adj, g, beam_surface_adj);
}

// The backward row of solar_2s_core: grad_out is the output row's cotangent
// (the forward row's layout), grad the packed cotangents
// (solar_2s_backward_width). Rows without depth take the surface-only
// limit's gradient, with none for their layers.
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_2s_backward_core(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s,
                                      bool return_fluxes, const L* grad_out, L* grad, char* workspace) {
  using T = LaneScalar<L>;
  constexpr bool kRadiance = Kind == SolarRowKind::radiance;
  const L zero = L(T(0));
  SolarArrays<L> w(n, Kind, workspace);
  // The output cotangent, laid out as the forward row's output.
  const int levels = n + 1;
  const int radiance_values = kRadiance ? (s.return_profile ? levels : 1) : 0;
  const int width = kRadiance ? radiance_values + (return_fluxes ? 4 * levels : 0) : 2 * levels;
  const SolarAdjoints<L> a(clamped_layers(n), width,
                           workspace + solar_2s_workspace(n) * static_cast<int64_t>(sizeof(L)));
  for (int i = 0; i < width; ++i) {
    a.output[i] = grad_out[i];
  }
  L* fluxes = a.output + radiance_values;
  const SolarFluxOut<L> flux_adj =
      kRadiance ? SolarFluxOut<L>{fluxes, fluxes + levels, fluxes + 2 * levels, fluxes + 3 * levels, 1}
                : SolarFluxOut<L>{fluxes, fluxes + 1, nullptr, nullptr, 2};

  const SolarGradients<L> g(n, grad, grad + 4 * n);
  for (int i = 0; i < kSolarSurfaceGradients; ++i) {
    g.albedo[i] = zero;
  }
  const LaneMask<L> all_empty = solar_scale_layers(n, in, w);
  if (any_lane<L>(Lane<L>::negate(all_empty))) {
    a.clear_row(n);
    solar_repeat_empty_levels_backward<L, Kind>(n, w.tau_s, s.return_profile, a.output, flux_adj, return_fluxes);
    const DirectBeam<L> beam = solar_direct_beam<L, Kind>(n, in, s, w);
    L beam_surface_adj = zero;
    for (int m = 0; m < (kRadiance ? 2 : 1); ++m) {
      if (m == 1 && !s.azimuth_term) {
        continue;  // a term without weight adds nothing (solar_2s_core)
      }
      solar_term_backward<L, Kind>(m, n, in, s, beam, w, a, a.output, flux_adj, return_fluxes, g,
                                   beam_surface_adj);
    }
    solar_direct_beam_backward<L, Kind>(n, in, s, w, beam, beam_surface_adj, a);
    solar_scale_layers_backward(n, in, a, g);
  }
  if (any_lane<L>(all_empty)) {
    L surface_only[kSolarSurfaceGradients];
    const SolarGradients<L> limit(n, grad, surface_only);
    for (int i = 0; i < width; ++i) {
      a.output[i] = grad_out[i];
    }
    solar_surface_only_backward<L, Kind>(n, in, s, flux_adj, return_fluxes, limit);
    for (int i = 0; i < kSolarSurfaceGradients; ++i) {
      g.albedo[i] = select<L>(all_empty, surface_only[i], g.albedo[i]);
    }
    for (int i = 0; i < 4 * n; ++i) {
      grad[i] = select<L>(all_empty, zero, grad[i]);
    }
  }
}

// Operands: the forward row's inputs, then the output cotangent (the forward
// row's width, read in place). Radiance selects solar_2s_row's layout, else
// solar_2s_flux_row's.
template <bool Radiance>
struct Solar2sBackwardRowsOf : RowModel<Solar2sParams, Solar2sBackwardOperands>,
                               TwoStreamDoubleRows<Solar2sBackwardOperands, Solar2sRowsOf<Radiance>> {
  static constexpr const char* kCpuName =
      Radiance ? "tarnel_solar_2s_backward_cpu" : "tarnel_solar_2s_flux_backward_cpu";
  static constexpr const char* kCudaName =
      Radiance ? "tarnel_solar_2s_backward_cuda" : "tarnel_solar_2s_flux_backward_cuda";
  TARNEL_HD static int64_t output_width(int nlay, const Params& p) {
    return Radiance ? two_stream_width(nlay, p.return_profile, p.return_fluxes) : 2 * (static_cast<int64_t>(nlay) + 1);
  }
  TARNEL_HD static int64_t workspace(int nlay, const Params& p) {
    return solar_2s_backward_workspace(nlay, output_width(nlay, p));
  }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return solar_2s_backward_width(nlay); }
  TARNEL_HD static int64_t operand_length(int k, int nlay, const Params& p) {
    return k == Operands::grad_out ? output_width(nlay, p)
           : Operands::shape(k) == OperandShape::layers ? RowModel::operand_length(k, nlay, p)
           : k == Operands::albedo || k == Operands::flux_factor
               ? 1
               : solar_surface_length<Operands>(k, p, Radiance);
  }
  // The forward call has checked the values already.
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row&, int, const Params&) {
    return RowFault{};
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    constexpr SolarRowKind kKind = Radiance ? SolarRowKind::radiance : SolarRowKind::flux;
    const SolarRowInputs<L> in =
        solar_row_inputs<L, O>(row, p, row.template in<L>(O::tau), row.template in<L>(O::omega),
                               row.template in<L>(O::asymm), row.template in<L>(O::scaling));
    solar_2s_backward_core<L, kKind>(nlay, in, solar_row_settings<L>(p), Radiance ? p.return_fluxes : true,
                                     row.template in<L>(O::grad_out), row.template out<L>(), workspace);
  }
};

using Solar2sBackwardRows = Solar2sBackwardRowsOf<true>;
using Solar2sFluxBackwardRows = Solar2sBackwardRowsOf<false>;

TARNEL_ROWS_END

// Solar two-stream rows: diffuse radiance along a user direction (two azimuthal
// Fourier terms) and level fluxes (Fourier term 0), for a pseudo-spherical or
// plane-parallel direct beam, with delta-M scaling and a Lambertian or BRDF
// surface with optional surface-leaving light.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/solve_bvp.h"
#include "native_dispatch/rows/domain.h"
#include "native_dispatch/rows/exp_differences.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/two_stream_optics.h"
#if defined(CPU_CAPABILITY)
#include "native_dispatch/vectorized/lanes.h"
#endif

TARNEL_ROWS_BEGIN

// Where the average secant and an eigenvalue (or the user secant and an
// eigenvalue) nearly coincide, closed forms divide by their difference and
// are replaced by series.
template <typename T>
TARNEL_HD constexpr T secant_series_threshold() { return T(0.001); }

// The rows take the exponentials of their own type (transmittance,
// lane_exp): the float radiance is taken from each layer's own differences
// (solar_user_radiance_from_ends), where an ulp of an exponential stays
// about an ulp of the result.

// |x| of every row, written as a select so that it reads the same over lanes.
template <typename L>
TARNEL_HD TARNEL_INLINE L solar_abs(const L& x) {
  return select<L>(x < L(LaneScalar<L>(0)), -x, x);
}

// The lanes whose secant gap is small enough for the series.
template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> secant_series(const L& gap) {
  return solar_abs(gap) < L(secant_series_threshold<LaneScalar<L>>());
}

// Series in eps of ((a - b exp(eps delta)) / (y - eps) - (a - b) / y) / eps,
// terms eps^0 .. eps^order, times sm; for |y| < small the expansion about
// y = 0 of the same quantity. At most ten terms. L is the lane type
// (common.h); order is the same for every row, |y| < small is each row's own.
template <typename L>
TARNEL_HD L taylor_series_2(int order, L small, L eps, L y, L delta, L a, L b, L sm) {
  using T = LaneScalar<L>;
  constexpr int kMaxTerms = 10;
  L c[kMaxTerms + 2];  // delta^k / k!
  c[0] = L(T(1));
  for (int k = 1; k < kMaxTerms + 2; ++k) {
    c[k] = c[k - 1] * delta / L(T(k));
  }
  const LaneMask<L> away = solar_abs(y) >= small;
  L far = L(T(0));
  if (any_lane<L>(away)) {
    const int m = order + 1;
    if (m < 1) {
      far = (a * L(T(0)) - b * L(T(0))) * sm / y;
    } else {
      const L inv_y = L(T(1)) / y;
      L p[kMaxTerms + 2];
      p[0] = L(T(1));
      for (int j = 1; j <= m; ++j) {
        p[j] = p[j - 1] * inv_y;
      }
      L sum = L(T(0));
      L eps_power = L(T(1));
      for (int k = 1; k <= m; ++k) {
        L q = L(T(0));  // q_{k+1} = sum over j <= k of c_{k-j} p_j
        for (int j = 0; j <= k; ++j) {
          q = q + c[k - j] * p[j];
        }
        sum = sum + eps_power * (a * p[k] - b * q);
        eps_power = eps_power * eps;
      }
      far = sum * sm * inv_y;
    }
  }
  L near = L(T(0));
  if (any_lane<L>(Lane<L>::negate(away))) {
    const int m = order + 2;
    if (m > 1) {
      const L e = eps - y;
      L u = L(T(1));  // u_0
      L e_power = L(T(1));
      L sum = L(T(0));
      for (int k = 2; k <= m; ++k) {
        sum = sum + c[k] * u;
        // u_{j} = e^j - u_{j-1} y, with u_1 = e - y
        e_power = e_power * e;
        u = e_power - u * y;
      }
      near = sum * a * sm;
    }
  }
  return select<L>(away, far, near);
}

// d + d^2/2 g + d^3/6 g^2 + d^4/24 g^3: the series of (exp(-d x) - exp(-d (x + g))) / g
// over exp(-d x), for |g| below the threshold.
template <typename L>
TARNEL_HD L layer_difference_series(L d, L g) {
  using T = LaneScalar<L>;
  const L h = d * d * L(T(0.5));
  const L c = h * d / L(T(3));
  return d * c * L(T(0.25)) * (g * g * g) + c * (g * g) + g * h + d;
}

// The user path's gamma+ integral over q B_top as a series in gap = S - lambda,
// where the closed form would divide by it: secant_sum = S + q, product = Q B.
template <typename L>
TARNEL_HD TARNEL_INLINE L solar_user_beam_series(L gap, L secant_sum, L tau, L product) {
  using T = LaneScalar<L>;
  const L one = L(T(1));
  return taylor_series_2<L>(3, L(secant_series_threshold<T>()), gap, secant_sum, tau, one, product, one);
}

// Inputs of one solar row (or of the rows of a lane), whichever iterator or
// cube they come from. The call-wide tables are read as the rows' scalars.
template <typename L>
struct SolarRowInputs {
  using T = LaneScalar<L>;
  const L* tau;
  const L* omega;
  const L* asymm;
  const L* scaling;
  L albedo;
  L flux_factor;
  const L* brdf_f0;           // two Fourier values
  const L* brdf_f;            // two Fourier values
  const L* ubrdf_f;           // two Fourier values (radiance only)
  const L* slterm_isotropic;  // one value
  const L* slterm_f0;         // two Fourier values
  const T* chapman;           // n x n slant-path factors, [j][k] at j n + k
  const T* pxsq;
  const T* px0x;
};

// The call's settings, the same in every lane.
template <typename L>
struct SolarRowSettings {
  L stream_value;
  L x0;
  L user_stream;
  L user_secant;
  L azmfac;
  L px11;
  L ulp;
  bool azimuth_term;  // azmfac != 0 in the rows' type: Fourier term 1 has a weight
  bool return_profile;
  bool do_upwelling;
  bool do_dnwelling;
  bool use_brdf;
  bool use_surface_leaving;
  bool sl_isotropic;
  bool plane_parallel_chapman;
};

// Where the level fluxes go: blocks of a packed radiance row (stride 1, with
// net flux and mean intensity) or (up, down) pairs (stride 2, without them).
template <typename L>
struct SolarFluxOut {
  L* up;
  L* down;
  L* net;   // may be null
  L* mean;  // may be null
  int stride;

  TARNEL_HD L& at(L* block, int level) const { return block[level * stride]; }
};

enum class SolarRowKind { radiance, flux };

// The basis a term's layers are solved in: the homogeneous modes with the
// beam's Green's-function particular solution (the double radiance rows and
// every backward row), or SplitModeBasis with the classical particular
// solution (the forward flux rows and the float radiance rows), in which near
// conservative scattering nothing grows as 1 / v to cancel and float rows
// keep their precision without double.
enum class SolarBasis { modes, split };

// The radiance rows' basis: float rows take the split basis, in which they
// keep float's precision near conservative scattering; double rows the modes.
template <typename L>
inline constexpr SolarBasis kSolarRadianceBasis =
    std::is_same_v<LaneScalar<L>, float> ? SolarBasis::split : SolarBasis::modes;

// Per-layer arrays of a row: the flux row needs the first nineteen.
constexpr int kSolarFluxArrays = 19;
constexpr int kSolarRadianceArrays = 35;

TARNEL_HD inline int64_t solar_2s_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kSolarRadianceArrays * m + solve_bvp_scratch(m);
}

TARNEL_HD inline int64_t solar_2s_flux_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kSolarFluxArrays * m + solve_bvp_scratch(m);
}

// The workspace counts lanes: a value of T per row, W of them per vector lane.
template <typename L>
struct SolarArrays {
  // shared by both rows
  L *tau_s, *omega_s, *a3g, *beam_top, *avg_secant, *beam_layer, *trans, *vec_down, *vec_up;
  L *part_dn_top, *part_up_top, *part_dn_bottom, *part_up_bottom, *coef_down, *coef_up;
  // the second solution's ends (SplitModeBasis, the flux rows)
  L *second_top_down, *second_top_up, *second_bottom_down, *second_bottom_up;
  // radiance row only
  L *user_trans, *user_beam, *user_pos, *user_neg, *user_bottom, *user_top, *secant_gap, *gamma_plus, *gamma_minus;
  // where the radiance row is solved in the split basis: lambda, v, 1 - T,
  // G = (1 - T^2) / (2 v), 1 - Q and I(0) - I(tau) of each layer
  L *mode_eigenvalue, *mode_ratio, *mode_opened, *mode_spread, *user_seen, *change_down, *change_up;
  L* solver_scratch;

  TARNEL_HD SolarArrays(int n, SolarRowKind kind, char* workspace) {
    L* next = reinterpret_cast<L*>(workspace);
    L** shared[] = {&tau_s,       &omega_s,     &a3g,            &beam_top,       &avg_secant,
                    &beam_layer,  &trans,       &vec_down,       &vec_up,         &part_dn_top,
                    &part_up_top, &part_dn_bottom, &part_up_bottom, &coef_down,   &coef_up,
                    &second_top_down, &second_top_up, &second_bottom_down, &second_bottom_up};
    for (L** array : shared) {
      *array = next;
      next += n;
    }
    L** radiance[] = {&user_trans,      &user_beam,  &user_pos,    &user_neg,    &user_bottom,
                      &user_top,        &secant_gap, &gamma_plus,  &gamma_minus, &mode_eigenvalue,
                      &mode_ratio,      &mode_opened, &mode_spread, &user_seen,   &change_down,
                      &change_up};
    for (L** array : radiance) {
      *array = kind == SolarRowKind::radiance ? next : nullptr;
      next += kind == SolarRowKind::radiance ? n : 0;
    }
    solver_scratch = next;
  }
};

template <typename L>
TARNEL_HD TARNEL_INLINE SplitModeBasis<L> solar_split_basis(const SolarArrays<L>& w) {
  return {w.vec_down,      w.vec_up,        w.trans, w.second_top_down, w.second_top_up, w.second_bottom_down,
          w.second_bottom_up};
}

// F / (4 pi): the beam's source per unit of single scattering.
template <typename L>
TARNEL_HD L beam_source_scale(L flux_factor) {
  return flux_factor / L(LaneScalar<L>(12.566370614359172));
}

// Fourier term m of the azimuthal expansion: its weight in the radiance,
// 2 - delta_m0, the factor of the surface reflection in the boundary
// condition, and the Legendre products of the stream (pxsq[m]) and of beam
// and stream (px0x[m]), read once for all layers.
template <typename L>
struct FourierTerm {
  int m;
  L weight;
  L delta;
  L surface_factor;
  L pxsq;
  L px0x;
};

template <typename L>
TARNEL_HD TARNEL_INLINE FourierTerm<L> solar_fourier_term(int m, const SolarRowInputs<L>& in,
                                                          const SolarRowSettings<L>& s) {
  using T = LaneScalar<L>;
  return {m, m == 0 ? L(T(1)) : s.azmfac, m == 0 ? L(T(1)) : L(T(2)), m == 0 ? L(T(2)) : L(T(1)), L(in.pxsq[m]),
          L(in.px0x[m])};
}

// The surface of Fourier term m: reflectance of the two streams, its source
// (reflected direct beam mu0 F T_surface rho / pi and the surface-leaving
// light) and the reflectance into the user direction.
template <typename L>
struct SolarSurfaceTerms {
  L reflectance;
  L source;
  L user_reflectance;
};

template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE SolarSurfaceTerms<L> solar_surface_terms(int m, L beam_surface, const SolarRowInputs<L>& in,
                                                                 const SolarRowSettings<L>& s) {
  using T = LaneScalar<L>;
  const L mu0 = s.x0;
  const L F = in.flux_factor;
  const L fourier_delta = m == 0 ? L(T(1)) : L(T(2));
  SolarSurfaceTerms<L> surface;
  if (s.use_brdf) {
    surface.reflectance = in.brdf_f[m];
    surface.source = ((mu0 * F / fourier_delta) / L(pi<T>())) * beam_surface * in.brdf_f0[m];
    surface.user_reflectance = Kind == SolarRowKind::radiance ? in.ubrdf_f[m] : L(T(0));
  } else {
    surface.reflectance = m == 0 ? in.albedo : L(T(0));
    surface.source = m == 0 ? (mu0 * F / L(pi<T>())) * beam_surface * in.albedo : L(T(0));
    surface.user_reflectance = surface.reflectance;
  }
  if (s.use_surface_leaving) {
    const L leaving = m == 0 ? (s.sl_isotropic ? in.slterm_isotropic[0] : in.slterm_f0[0]) : in.slterm_f0[1];
    surface.source = surface.source + (F / fourier_delta) * leaving;
  }
  return surface;
}

// The Fourier terms add into the outputs, which start at zero.
template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_clear_outputs(int n, bool profile, L* radiance, const SolarFluxOut<L>& flux,
                                                 bool return_fluxes) {
  const L zero = L(LaneScalar<L>(0));
  if constexpr (Kind == SolarRowKind::radiance) {
    const int count = profile ? n + 1 : 1;
    for (int l = 0; l < count; ++l) {
      radiance[l] = zero;
    }
  }
  if (return_fluxes) {
    for (int l = 0; l <= n; ++l) {
      flux.at(flux.up, l) = zero;
      flux.at(flux.down, l) = zero;
      if (flux.net != nullptr) {
        flux.at(flux.net, l) = zero;
        flux.at(flux.mean, l) = zero;
      }
    }
  }
}

// Delta-M scaling of every layer; holds in the rows none of whose layers has
// any depth left.
template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> solar_scale_layers(int n, const SolarRowInputs<L>& in, const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  LaneMask<L> all_empty = L(T(0)) == L(T(0));
  for (int k = 0; k < n; ++k) {
    const ScaledLayer<L> layer = scale_layer(in.tau[k], in.omega[k], in.asymm[k], in.scaling[k]);
    w.tau_s[k] = layer.tau;
    w.omega_s[k] = layer.omega;
    w.a3g[k] = L(T(3)) * layer.omega * layer.asymm;
    all_empty = Lane<L>::both(all_empty, layer.tau == L(T(0)));
  }
  return all_empty;
}

// Nothing attenuates or scatters: the beam reaches the ground whole and what
// the surface sends up (reflected beam, surface-leaving light) comes out
// unchanged, the limit of the general solution for vanishing depth. Written
// in the rows where `where` holds; their radiance is 0.
template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_surface_only(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s,
                                                L* radiance, const SolarFluxOut<L>& flux, bool return_fluxes,
                                                const LaneMask<L>& where) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  if constexpr (Kind == SolarRowKind::radiance) {
    const int count = s.return_profile ? n + 1 : 1;
    for (int l = 0; l < count; ++l) {
      radiance[l] = select<L>(where, zero, radiance[l]);
    }
  }
  if (!return_fluxes) {
    return;
  }
  const L two_pi = L(T(6.283185307179586));
  const SolarSurfaceTerms<L> surface = solar_surface_terms<L, Kind>(0, L(T(1)), in, s);
  const L up = s.do_upwelling ? s.stream_value * two_pi * surface.source : zero;
  const L down = s.do_dnwelling ? s.x0 * in.flux_factor : zero;
  const L beam_mean = beam_source_scale(in.flux_factor);
  const L mean = (s.do_upwelling ? L(T(0.5)) * surface.source : zero) + (s.do_dnwelling ? beam_mean : zero);
  for (int l = 0; l <= n; ++l) {
    flux.at(flux.up, l) = select<L>(where, up, flux.at(flux.up, l));
    flux.at(flux.down, l) = select<L>(where, down, flux.at(flux.down, l));
    if (flux.net != nullptr) {
      flux.at(flux.net, l) = select<L>(where, up - down, flux.at(flux.net, l));
      flux.at(flux.mean, l) = select<L>(where, mean, flux.at(flux.mean, l));
    }
  }
}

// How far the direct beam reaches: the layers it lights (a count, held as a
// value of the rows' type so that every lane has its own) and its
// transmittance to the ground.
template <typename L>
struct DirectBeam {
  L layers;
  L surface;

  // Layer k is lit.
  TARNEL_HD LaneMask<L> lit(int k) const { return L(LaneScalar<L>(k)) < layers; }
};

// Direct beam: slant depth s_k to the bottom of each layer, top down (tau' / mu0,
// or the Chapman factors of a curved atmosphere); per layer the beam at its top
// exp(-s_{k-1}), across it exp(-(s_k - s_{k-1})) and the average secant
// S = (s_k - s_{k-1}) / tau'. Below the layer where it passes the cut-off the beam is gone.
template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE DirectBeam<L> solar_direct_beam(int n, const SolarRowInputs<L>& in,
                                                        const SolarRowSettings<L>& s, const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L secant = s.user_secant;
  const L inv_mu0 = L(T(1)) / s.x0;
  DirectBeam<L> beam{L(T(n)), zero};
  L depth = zero;
  L slant_above = zero;
  L slant = zero;
  for (int k = 0; k < n; ++k) {
    depth = depth + w.tau_s[k];
    if (s.plane_parallel_chapman) {
      slant = depth * inv_mu0;
    } else {
      slant = zero;
      for (int j = 0; j <= k; ++j) {
        slant = slant + L(in.chapman[static_cast<int64_t>(j) * n + k]) * w.tau_s[j];
      }
    }
    if constexpr (Kind == SolarRowKind::radiance) {
      w.user_trans[k] = transmittance(secant * w.tau_s[k]);
      if constexpr (kSolarRadianceBasis<L> == SolarBasis::split) {
        w.user_seen[k] = absorbed_fraction(secant * w.tau_s[k], w.user_trans[k]);
      }
    }
    const LaneMask<L> lit = beam.lit(k);
    L avg_secant = zero, beam_top = zero, beam_layer = zero, user_beam = zero;
    if (any_lane<L>(lit)) {
      const L layer_slant = slant - slant_above;
      avg_secant = s.plane_parallel_chapman
                       ? inv_mu0
                       : select<L>(w.tau_s[k] != zero, layer_slant / w.tau_s[k], zero);
      beam_top = k == 0 ? L(T(1)) : lane_exp(-slant_above);
      beam_layer = transmittance(layer_slant);
      if constexpr (Kind == SolarRowKind::radiance) {
        // The beam integrated along the user path: q B_top (1 - B Q) / (q + S),
        // 1 - B Q without the cancellation of a thin layer.
        const L secant_sum = secant + avg_secant;
        user_beam = select<L>(secant_sum != zero,
                              absorbed_fraction(secant_sum * w.tau_s[k], beam_layer * w.user_trans[k]) * secant *
                                  beam_top / secant_sum,
                              zero);
      }
      beam.layers = select<L>(Lane<L>::both(lit, slant > L(exp_cutoff<T>())), L(T(k + 1)), beam.layers);
    }
    w.avg_secant[k] = select<L>(lit, avg_secant, zero);
    w.beam_top[k] = select<L>(lit, beam_top, zero);
    w.beam_layer[k] = select<L>(lit, beam_layer, zero);
    if constexpr (Kind == SolarRowKind::radiance) {
      w.user_beam[k] = select<L>(lit, user_beam, zero);
    }
    slant_above = slant;
  }
  beam.surface = transmittance(slant);
  return beam;
}

// Eigenvalue and normalisation of layer k's homogeneous solution.
template <typename L>
struct SolarLayerMode {
  L eigenvalue;
  L norm;
  L ratio;  // v
};

// Fourier term m of the two-stream equations at stream x: lambda^2 = p q with,
// for m = 0, p = (w' - 1) / x and q = (3 w' g' P_0 - 1) / x, for m = 1,
// p = (3 w' g' P_1 - 1) / x and q = -1 / x (P_m = pxsq[m], the squared Legendre
// function at x). Eigenvector ((1 + v) / 2, (1 - v) / 2), v = -p / lambda;
// norm (X_down^2 - X_up^2) x.
template <typename L>
struct SolarModeFactors {
  L p;
  L q;
};

template <typename L>
TARNEL_HD TARNEL_INLINE SolarModeFactors<L> solar_mode_factors(const FourierTerm<L>& term, int k, L inv_x,
                                                               const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L asymm_term = w.a3g[k];
  return {term.m == 0 ? (w.omega_s[k] - L(T(1))) * inv_x : (term.pxsq * asymm_term - L(T(1))) * inv_x,
          term.m == 0 ? (term.pxsq * asymm_term - L(T(1))) * inv_x : -inv_x};
}

template <typename L>
TARNEL_HD TARNEL_INLINE SolarLayerMode<L> solar_layer_solution(const FourierTerm<L>& term, int k, L x, L inv_x,
                                                               const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const SolarModeFactors<L> f = solar_mode_factors(term, k, inv_x, w);
  SolarLayerMode<L> mode;
  mode.eigenvalue = lane_sqrt(f.p * f.q);
  w.trans[k] = transmittance(w.tau_s[k] * mode.eigenvalue);
  const L ratio = -f.p / mode.eigenvalue;
  mode.ratio = ratio;
  w.vec_down[k] = (ratio + L(T(1))) * L(T(0.5));
  w.vec_up[k] = (L(T(1)) - ratio) * L(T(0.5));
  mode.norm = (w.vec_down[k] * w.vec_down[k] - w.vec_up[k] * w.vec_up[k]) * x;
  return mode;
}

// The homogeneous modes seen along the user direction (secant q): their
// scattering into it, for m = 0 w'/2 +- 3/2 w' g' x mu (X_up - X_down), for
// m = 1 -P11 ulp 3 w' g' / 2, and their integrals along the user path,
// top mode q (1 - T Q) / (q + lambda), bottom mode q (T - Q) / (q - lambda).
template <typename L>
TARNEL_HD TARNEL_INLINE void solar_user_multipliers(int m, int k, L eigenvalue, const SolarRowSettings<L>& s,
                                                    const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L asymm_term = w.a3g[k];
  const L secant = s.user_secant;
  if (m == 0) {
    const L anisotropy = (w.vec_up[k] - w.vec_down[k]) * s.stream_value * L(T(0.5)) * asymm_term * s.user_stream;
    w.user_pos[k] = w.omega_s[k] * L(T(0.5)) + anisotropy;
    w.user_neg[k] = w.omega_s[k] * L(T(0.5)) - anisotropy;
  } else {
    w.user_pos[k] = w.user_neg[k] = s.px11 * L(T(-0.5)) * s.ulp * asymm_term;
  }
  // 1 - T Q and T - Q without the cancellation of a thin layer.
  const L top_path = (secant + eigenvalue) * w.tau_s[k];
  w.user_top[k] = absorbed_fraction(top_path, w.trans[k] * w.user_trans[k]) * secant / (secant + eigenvalue);
  const L gap = secant - eigenvalue;
  const LaneMask<L> series = secant_series(gap);
  L bottom = transmittance_difference(w.trans[k], w.user_trans[k], gap * w.tau_s[k]) * secant / gap;
  if (any_lane<L>(series)) {
    bottom = select<L>(series, w.user_trans[k] * layer_difference_series(w.tau_s[k], gap) * secant, bottom);
  }
  w.user_bottom[k] = bottom;
}

// The beam source F/(4 pi) B_top exp(-S t) integrated against the layer's
// modes: (T - B) / (S - lambda) at the bottom (a series where S and lambda
// nearly meet) and (1 - T B) / (S + lambda) at the top; gap = S - lambda.
template <typename L>
struct SolarBeamIntegrals {
  L gap;
  L bottom;
  L top;
};

template <typename L>
TARNEL_HD TARNEL_INLINE SolarBeamIntegrals<L> solar_beam_integrals(int k, L lambda, const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  SolarBeamIntegrals<L> in;
  in.gap = w.avg_secant[k] - lambda;
  const LaneMask<L> series = secant_series(in.gap);
  // T - B and 1 - T B without the cancellation of a thin layer.
  in.bottom = transmittance_difference(w.trans[k], w.beam_layer[k], in.gap * w.tau_s[k]) / in.gap;
  if (any_lane<L>(series)) {
    in.bottom = select<L>(series, w.beam_layer[k] * layer_difference_series(w.tau_s[k], in.gap), in.bottom);
  }
  const L secant_sum = w.avg_secant[k] + lambda;
  in.top = absorbed_fraction(secant_sum * w.tau_s[k], w.trans[k] * w.beam_layer[k]) / secant_sum;
  return in;
}

// Green's function weights of the beam source: gamma+- = (w' F/(4 pi)
// +- 3 w' g' P0x F/(4 pi) (X_down - X_up)) / norm (term 1: 3 w' g' P0x_1 F/(4 pi) / norm).
template <typename L>
struct SolarBeamWeights {
  L plus;
  L minus;
};

template <typename L>
TARNEL_HD TARNEL_INLINE SolarBeamWeights<L> solar_beam_weights(const FourierTerm<L>& term, int k, L norm,
                                                               L beam_scale, const SolarArrays<L>& w) {
  if (term.m == 0) {
    const L anisotropy = term.px0x * w.a3g[k] * (w.vec_down[k] - w.vec_up[k]) * beam_scale;
    return {(w.omega_s[k] * beam_scale + anisotropy) / norm, (w.omega_s[k] * beam_scale - anisotropy) / norm};
  }
  const L gamma = w.a3g[k] * term.px0x * beam_scale / norm;
  return {gamma, gamma};
}

// Particular solution of the beam source by the Green's function: the
// weights times the layer integrals. Unlit layers (`lit` fails) have none.
template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_beam_particular(const FourierTerm<L>& term, int k, const LaneMask<L>& lit,
                                                   const SolarLayerMode<L>& mode, L beam_scale,
                                                   const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  L gamma_plus = zero, gamma_minus = zero, gap = zero;
  L part_dn_top = zero, part_up_top = zero, part_dn_bottom = zero, part_up_bottom = zero;
  if (any_lane<L>(lit)) {
    const SolarBeamIntegrals<L> integral = solar_beam_integrals(k, mode.eigenvalue, w);
    const SolarBeamWeights<L> weight = solar_beam_weights(term, k, mode.norm, beam_scale, w);
    gap = integral.gap;
    gamma_plus = weight.plus;
    gamma_minus = weight.minus;
    const L bottom = integral.bottom * gamma_plus * w.beam_top[k];
    const L top = integral.top * gamma_minus * w.beam_top[k];
    part_dn_top = select<L>(lit, w.vec_up[k] * top, zero);
    part_up_top = select<L>(lit, w.vec_down[k] * top, zero);
    part_dn_bottom = select<L>(lit, w.vec_down[k] * bottom, zero);
    part_up_bottom = select<L>(lit, w.vec_up[k] * bottom, zero);
  }
  w.part_dn_top[k] = part_dn_top;
  w.part_up_top[k] = part_up_top;
  w.part_dn_bottom[k] = part_dn_bottom;
  w.part_up_bottom[k] = part_up_bottom;
  if constexpr (Kind == SolarRowKind::radiance) {
    w.secant_gap[k] = select<L>(lit, gap, zero);
    w.gamma_plus[k] = select<L>(lit, gamma_plus, zero);
    w.gamma_minus[k] = select<L>(lit, gamma_minus, zero);
  }
}

// Fourier term 0 at the levels: diffuse fluxes 2 pi x I, the direct beam
// mu0 F B added downward, mean intensities I / 2 and F/(4 pi) B.
template <typename L, typename Levels>
TARNEL_HD TARNEL_INLINE void solar_level_fluxes(int n, const SolarRowSettings<L>& s, L flux_factor, L fourier_delta,
                                                L beam_surface, const L* beam_top, const Levels& levels,
                                                const SolarFluxOut<L>& flux) {
  using T = LaneScalar<L>;
  const L two_pi = L(T(6.283185307179586));
  const L beam_scale = beam_source_scale(flux_factor);
  const L diffuse = s.stream_value * two_pi * fourier_delta;
  for (int l = 0; l <= n; ++l) {
    const L beam = l < n ? beam_top[l] : beam_surface;
    if (s.do_upwelling) {
      const L i_up = levels.up(l);
      flux.at(flux.up, l) = flux.at(flux.up, l) + diffuse * i_up;
      if (flux.net != nullptr) {
        flux.at(flux.net, l) = flux.at(flux.net, l) + diffuse * i_up;
        flux.at(flux.mean, l) = flux.at(flux.mean, l) + L(T(0.5)) * fourier_delta * i_up;
      }
    }
    if (s.do_dnwelling) {
      const L i_dn = levels.down(l);
      const L down = diffuse * i_dn + flux_factor * beam * s.x0;
      flux.at(flux.down, l) = flux.at(flux.down, l) + down;
      if (flux.net != nullptr) {
        flux.at(flux.net, l) = flux.at(flux.net, l) - down;
        flux.at(flux.mean, l) = flux.at(flux.mean, l) + (L(T(0.5)) * fourier_delta * i_dn + beam_scale * beam);
      }
    }
  }
}

// One layer of the user radiance, bottom to top: I_top = I_bottom Q + C_down U+ P_top
// + C_up U- P_bottom, plus in lit layers the beam's particular solution
// integrated along the user path, its gamma- part (q B_user - B_top B P_bottom) /
// (S + lambda) and its gamma+ part (P_top B_top - B_user) / (S - lambda)
// (a series where the secants nearly meet).
template <typename L>
struct SolarUserBeam {
  L minus;
  L plus;
};

// The particular solution's two parts integrated along the user path of lit
// layer k, each without its weight.
template <typename L>
TARNEL_HD TARNEL_INLINE SolarUserBeam<L> solar_user_beam(int k, const LaneMask<L>& lit, L secant,
                                                         const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L gap = w.secant_gap[k];
  SolarUserBeam<L> along;
  along.minus = (w.user_beam[k] - w.beam_top[k] * w.beam_layer[k] * w.user_bottom[k]) /
                (L(T(2)) * w.avg_secant[k] - gap);
  const LaneMask<L> series = secant_series(gap);
  along.plus = (w.user_top[k] * w.beam_top[k] - w.user_beam[k]) / gap;
  if (any_lane<L>(Lane<L>::both(lit, series))) {
    along.plus = select<L>(series, solar_user_beam_series(gap, w.avg_secant[k] + secant, w.tau_s[k],
                                                          w.user_trans[k] * w.beam_layer[k]) *
                                       secant * w.beam_top[k],
                           along.plus);
  }
  return along;
}

// The modes' constants are C_down and C_up.
template <typename L>
TARNEL_HD TARNEL_INLINE L solar_user_layer(int k, L intensity, const LaneMask<L>& lit, L secant, L coef_down,
                                           L coef_up, const SolarArrays<L>& w) {
  intensity = intensity * w.user_trans[k] + coef_down * w.user_pos[k] * w.user_top[k] +
              coef_up * w.user_neg[k] * w.user_bottom[k];
  if (any_lane<L>(lit)) {
    const SolarUserBeam<L> along = solar_user_beam(k, lit, secant, w);
    intensity = select<L>(lit,
                          intensity + along.minus * w.user_neg[k] * w.gamma_minus[k] +
                              along.plus * w.user_pos[k] * w.gamma_plus[k],
                          intensity);
  }
  return intensity;
}

// Two forms of a layer's response to a source exp(-s t): the classical one
// divides by s^2 - lambda^2 (large where s nears the eigenvalue), the
// Green's-function one by v (large near conservative scattering, where the
// eigenvalue is small and far from s). Each lane takes the one whose divisor
// loses less: the Green's-function form where |s^2 - lambda^2| < v s^2.
template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> near_resonance(const L& secant, const L& lambda, const L& ratio) {
  const L square = secant * secant;
  return solar_abs(square - lambda * lambda) < ratio * square;
}

// The radiance rows solved in the split basis take a layer's user-direction
// integral from its ends (solar_user_layer_from_ends), which divides by
// q^2 - lambda^2 (q the user secant); where that falls below this share of
// q^2 they take it from the modes instead.
constexpr double kUserResonance = 0.25;

template <typename L>
TARNEL_HD TARNEL_INLINE LaneMask<L> user_resonance(const L& secant, const L& lambda) {
  const L square = secant * secant;
  return solar_abs(square - lambda * lambda) < L(LaneScalar<L>(kUserResonance)) * square;
}

// The beam's particular solution in classical form for the flux rows. In
// u = I_down + I_up and d = I_down - I_up a layer's equations read
// u' = q d + s_u e, d' = p u + s_d e, with e = B_top exp(-S t) and, per unit
// of F / (4 pi), s_u = 6 w' g' P0x / x and s_d = 2 w' / x (term 1: s_u = 0,
// s_d = 6 w' g' P0x_1 / x). Their solution Z e has
// Z_u = (q s_d - S s_u) / (S^2 - lambda^2), Z_d = (p s_u - S s_d) / (S^2 - lambda^2):
// nothing divides by v. In a layer thin for the beam and the modes
// ((S + |p| + |q|) tau < 1) the solution is taken as Z e - exp(K t) Z B_top
// (K the layer's matrix), which is 0 at the top and O(tau) at the bottom, as
// the diffuse light of a thin column is: Z itself is O(1), and the solved
// constants would cancel it. At the bottom that is (B - exp(K tau)) Z B_top with
// exp(K tau) = [[cosh, q sh], [p sh, cosh]], cosh = 1 + (1 - T)^2 / (2 T),
// sh = (1 - T)(1 + T) / (2 T lambda). Lanes near resonance take the
// Green's-function form (solar_beam_particular), as do the lanes in `green`
// (the radiance rows' layers where the user secant nears the eigenvalue,
// whose radiance is taken from the modes). opened is 1 - T.
template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_beam_classical(const FourierTerm<L>& term, int k, const LaneMask<L>& lit,
                                                  const LaneMask<L>& green, const SolarLayerMode<L>& mode, L opened,
                                                  L inv_x, L beam_scale, const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L half = L(T(0.5));
  L part_dn_top = zero, part_up_top = zero, part_dn_bottom = zero, part_up_bottom = zero;
  const L secant = w.avg_secant[k];
  const L lambda = mode.eigenvalue;
  const LaneMask<L> resonant = Lane<L>::both(lit, Lane<L>::either(near_resonance(secant, lambda, mode.ratio), green));
  // Where every lit lane takes the Green's-function form (Fourier term 1 of
  // a weakly scattering layer, v near 1, as a rule), the classical one is
  // not computed.
  const LaneMask<L> classical = Lane<L>::both(lit, Lane<L>::negate(resonant));
  if (any_lane<L>(classical)) {
    const SolarModeFactors<L> f = solar_mode_factors(term, k, inv_x, w);
    const L scale = L(T(2)) * beam_scale * inv_x;
    const L anisotropic = scale * term.px0x * w.a3g[k];
    const L s_u = term.m == 0 ? anisotropic : zero;
    const L s_d = term.m == 0 ? scale * w.omega_s[k] : anisotropic;
    const L inv_det = L(T(1)) / (secant * secant - lambda * lambda);
    const L z_u = (f.q * s_d - secant * s_u) * inv_det;
    const L z_d = (f.p * s_u - secant * s_d) * inv_det;
    const L top = select<L>(lit, w.beam_top[k], zero);
    const L bottom = top * w.beam_layer[k];
    part_dn_top = (z_u + z_d) * half * top;
    part_up_top = (z_u - z_d) * half * top;
    part_dn_bottom = (z_u + z_d) * half * bottom;
    part_up_bottom = (z_u - z_d) * half * bottom;
    const L tau = w.tau_s[k];
    const LaneMask<L> thin = Lane<L>::both(classical, (secant - f.p - f.q) * tau < L(T(1)));
    if (any_lane<L>(thin)) {
      const L trans = w.trans[k];
      const L inv_trans = L(T(1)) / trans;
      const L cosh_less_1 = opened * opened * half * inv_trans;
      const L sh = opened * (L(T(1)) + trans) * half * inv_trans / lambda;
      const L diagonal = -(absorbed_fraction(secant * tau, w.beam_layer[k]) + cosh_less_1);
      const L y_u = diagonal * z_u - f.q * sh * z_d;
      const L y_d = diagonal * z_d - f.p * sh * z_u;
      part_dn_top = select<L>(thin, zero, part_dn_top);
      part_up_top = select<L>(thin, zero, part_up_top);
      part_dn_bottom = select<L>(thin, (y_u + y_d) * half * top, part_dn_bottom);
      part_up_bottom = select<L>(thin, (y_u - y_d) * half * top, part_up_bottom);
    }
  }
  if (any_lane<L>(resonant)) {
    solar_beam_particular<L, Kind>(term, k, resonant, mode, beam_scale, w);
    part_dn_top = select<L>(resonant, w.part_dn_top[k], part_dn_top);
    part_up_top = select<L>(resonant, w.part_up_top[k], part_up_top);
    part_dn_bottom = select<L>(resonant, w.part_dn_bottom[k], part_dn_bottom);
    part_up_bottom = select<L>(resonant, w.part_up_bottom[k], part_up_bottom);
  }
  w.part_dn_top[k] = select<L>(lit, part_dn_top, zero);
  w.part_up_top[k] = select<L>(lit, part_up_top, zero);
  w.part_dn_bottom[k] = select<L>(lit, part_dn_bottom, zero);
  w.part_up_bottom[k] = select<L>(lit, part_up_bottom, zero);
}

// Diffuse radiance of one Fourier term along the user direction, from the
// surface's reflection f x rho_user I_down(surface) up, added with weight
// (2 - delta_m0) times the term's weight.
template <typename L>
TARNEL_HD TARNEL_INLINE void solar_user_radiance(int n, const FourierTerm<L>& term, L user_reflectance, L surface_down,
                                                 const DirectBeam<L>& beam, const SolarRowSettings<L>& s,
                                                 const SolarArrays<L>& w, L* radiance) {
  const L term_weight = term.delta * term.weight;
  L intensity = surface_down * term.surface_factor * user_reflectance * s.stream_value;
  if (s.return_profile) {
    radiance[n] = radiance[n] + term_weight * intensity;
  }
  for (int k = n - 1; k >= 0; --k) {
    intensity = solar_user_layer(k, intensity, beam.lit(k), s.user_secant, w.coef_down[k], w.coef_up[k], w);
    if (s.return_profile) {
      radiance[k] = radiance[k] + term_weight * intensity;
    }
  }
  if (!s.return_profile) {
    radiance[0] = radiance[0] + term_weight * intensity;
  }
}


// Below this v the split basis takes the second mode apart from the first.
constexpr double kSplitModeRatio = 0.5;

// Fourier term m of every layer (homogeneous and particular solutions, and in
// the radiance row the user multipliers), then its boundary-value problem;
// returns the term's surface. eigenvalue and norm, where given, receive each
// layer's. In the split basis coef_down and coef_up receive C_1 and C_2.
template <typename L, SolarRowKind Kind, SolarBasis Basis = SolarBasis::modes>
TARNEL_HD TARNEL_INLINE SolarSurfaceTerms<L> solar_solve_term(const FourierTerm<L>& term, int n,
                                                              const SolarRowInputs<L>& in,
                                                              const SolarRowSettings<L>& s, const DirectBeam<L>& beam,
                                                              const SolarArrays<L>& w, L* eigenvalue = nullptr,
                                                              L* norm = nullptr) {
  using T = LaneScalar<L>;
  const L x = s.stream_value;
  const L inv_x = L(T(1)) / x;
  const L beam_scale = beam_source_scale(in.flux_factor);
  for (int k = 0; k < n; ++k) {
    const SolarLayerMode<L> mode = solar_layer_solution(term, k, x, inv_x, w);
    if (eigenvalue != nullptr) {
      eigenvalue[k] = mode.eigenvalue;
      norm[k] = mode.norm;
    }
    if constexpr (Basis == SolarBasis::split) {
      const L trans = w.trans[k];
      // 1 - T without the cancellation of a thin layer; G = (1 - T^2) / (2 v),
      // which only the lanes taken apart read.
      const L opened = absorbed_fraction(w.tau_s[k] * mode.eigenvalue, trans);
      const LaneMask<L> split = mode.ratio < L(T(kSplitModeRatio));
      const L spread = any_lane<L>(split) ? opened * (L(T(1)) + trans) * L(T(0.5)) / mode.ratio : L(T(0));
      const L held = (L(T(1)) + trans * trans) * L(T(0.5));
      w.second_top_down[k] = select<L>(split, -trans, w.vec_up[k] * trans);
      w.second_top_up[k] = select<L>(split, trans, w.vec_down[k] * trans);
      w.second_bottom_down[k] = select<L>(split, spread - held, w.vec_up[k]);
      w.second_bottom_up[k] = select<L>(split, spread + held, w.vec_down[k]);
      LaneMask<L> green = mode.eigenvalue < mode.eigenvalue;  // nowhere
      if constexpr (Kind == SolarRowKind::radiance) {
        w.mode_eigenvalue[k] = mode.eigenvalue;
        w.mode_ratio[k] = mode.ratio;
        w.mode_opened[k] = opened;
        w.mode_spread[k] = spread;
        green = user_resonance(s.user_secant, mode.eigenvalue);
        if (any_lane<L>(green)) {
          solar_user_multipliers(term.m, k, mode.eigenvalue, s, w);
        }
      }
      solar_beam_classical<L, Kind>(term, k, beam.lit(k), green, mode, opened, inv_x, beam_scale, w);
    } else {
      if constexpr (Kind == SolarRowKind::radiance) {
        solar_user_multipliers(term.m, k, mode.eigenvalue, s, w);
      }
      solar_beam_particular<L, Kind>(term, k, beam.lit(k), mode, beam_scale, w);
    }
  }
  const SolarSurfaceTerms<L> surface = solar_surface_terms<L, Kind>(term.m, beam.surface, in, s);
  if constexpr (Basis == SolarBasis::split) {
    solve_bvp_basis_row(n, surface.reflectance, surface.source, term.surface_factor, x, solar_split_basis(w),
                        w.part_dn_top, w.part_up_top, w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up,
                        w.solver_scratch);
  } else {
    solve_bvp_row(n, surface.reflectance, surface.source, term.surface_factor, x, w.vec_down, w.vec_up, w.trans,
                  w.part_dn_top, w.part_up_top, w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up,
                  w.solver_scratch);
  }
  return surface;
}

template <typename L>
TARNEL_HD TARNEL_INLINE BasisLevels<L, SplitModeBasis<L>> solar_split_levels(int n, const SolarArrays<L>& w) {
  return {n, solar_split_basis(w), w.part_dn_top, w.part_up_top, w.part_dn_bottom, w.part_up_bottom,
          w.coef_down, w.coef_up};
}

template <typename L>
TARNEL_HD TARNEL_INLINE TwoStreamLevels<L> solar_levels(int n, const SolarArrays<L>& w) {
  return {n, w.vec_down, w.vec_up, w.trans, w.part_dn_top, w.part_up_top, w.part_dn_bottom, w.part_up_bottom,
          w.coef_down, w.coef_up};
}

// Levels around an empty layer repeat the level below it.
template <typename L, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_repeat_empty_levels(int n, const L* tau_s, bool profile, L* radiance,
                                                       const SolarFluxOut<L>& flux, bool return_fluxes) {
  for (int k = n - 1; k >= 0; --k) {
    const LaneMask<L> empty = tau_s[k] == L(LaneScalar<L>(0));
    if (!any_lane<L>(empty)) {
      continue;
    }
    if (Kind == SolarRowKind::radiance && profile) {
      radiance[k] = select<L>(empty, radiance[k + 1], radiance[k]);
    }
    if (return_fluxes) {
      flux.at(flux.up, k) = select<L>(empty, flux.at(flux.up, k + 1), flux.at(flux.up, k));
      flux.at(flux.down, k) = select<L>(empty, flux.at(flux.down, k + 1), flux.at(flux.down, k));
      if (flux.net != nullptr) {
        flux.at(flux.net, k) = select<L>(empty, flux.at(flux.net, k + 1), flux.at(flux.net, k));
        flux.at(flux.mean, k) = select<L>(empty, flux.at(flux.mean, k + 1), flux.at(flux.mean, k));
      }
    }
  }
}

// One layer of the user radiance from the intensities at its ends. In
// u = I_down + I_up and d = I_down - I_up the layer's equations read
// Y' = K Y + s e, K = [[0, q], [p, 0]] (solar_beam_classical), and its
// scattering into the user direction (secant eta) is J = alpha u + beta d:
// for m = 0 alpha = w'/2 and beta = -3/2 w' g' x mu, for m = 1
// alpha = -P11 ulp 3 w' g' / 2 and beta = 0. exp(-eta t) Y' integrated by
// parts over the layer gives, with M = int exp(-eta t) Y dt,
//   (eta - K) M = Y(0) - Q Y(tau) + s B_top (1 - B Q) / (eta + S),
// and the layer adds eta (alpha, beta) . M, which is
//   (alpha (eta r_u + q r_d) + beta (p r_u + eta r_d)) / (eta^2 - lambda^2)
// with r = eta (Y(0) - Q Y(tau)) + s user_beam. Nothing in it grows as 1 / v
// or 1 / (S - lambda): near conservative scattering it is as exact as the
// ends are. Where eta nears lambda (user_resonance) the layer is taken from
// the modes, whose constants the split basis gives as
// C_up = C_2 / v, C_down = C_1 - T C_up where it took them apart.
template <typename L>
struct SolarLayerEnds {
  L sum;   // u
  L diff;  // d
};

template <typename L, typename Levels>
TARNEL_HD TARNEL_INLINE SolarLayerEnds<L> solar_level_streams(const Levels& levels, int l) {
  const L down = levels.down(l);
  const L up = levels.up(l);
  return {down + up, down - up};
}

// I(0) - I(tau) of layer k, downward and upward, from the solutions' own
// differences across it (1 - T times a mode; (1 - T)^2 / 2 and G for the
// second split solution), which stay exact however thin the layer: the
// difference of its end values would keep only their rounding.
template <typename L>
TARNEL_HD TARNEL_INLINE void solar_split_layer_change(int k, const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L half = L(T(0.5));
  const L opened = w.mode_opened[k];
  const L ratio = w.mode_ratio[k];
  const LaneMask<L> split = ratio < L(T(kSplitModeRatio));
  const L bend = opened * opened * half;
  const L spread = w.mode_spread[k];
  const L second_down = select<L>(split, bend - spread, -opened * w.vec_up[k]);
  const L second_up = select<L>(split, -bend - spread, -opened * w.vec_down[k]);
  const L first = w.coef_down[k] * opened;
  w.change_down[k] = first * w.vec_down[k] + w.coef_up[k] * second_down + (w.part_dn_top[k] - w.part_dn_bottom[k]);
  w.change_up[k] = first * w.vec_up[k] + w.coef_up[k] * second_up + (w.part_up_top[k] - w.part_up_bottom[k]);
}

template <typename L>
TARNEL_HD TARNEL_INLINE L solar_user_layer_from_ends(const FourierTerm<L>& term, int k, L intensity,
                                                     const LaneMask<L>& lit, const SolarLayerEnds<L>& bottom,
                                                     L inv_x, L source_scale, const SolarRowSettings<L>& s,
                                                     const SolarArrays<L>& w) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L eta = s.user_secant;
  const L lambda = w.mode_eigenvalue[k];
  const L path = w.user_trans[k];
  const SolarModeFactors<L> f = solar_mode_factors(term, k, inv_x, w);
  const L anisotropic = source_scale * term.px0x * w.a3g[k];
  const L s_u = term.m == 0 ? anisotropic : zero;
  const L s_d = term.m == 0 ? source_scale * w.omega_s[k] : anisotropic;
  // Y(0) - Q Y(tau) = (Y(0) - Y(tau)) + (1 - Q) Y(tau)
  const SolarLayerEnds<L> change{w.change_down[k] + w.change_up[k], w.change_down[k] - w.change_up[k]};
  const L seen = w.user_seen[k];
  const L r_u = eta * (change.sum + seen * bottom.sum) + s_u * w.user_beam[k];
  const L r_d = eta * (change.diff + seen * bottom.diff) + s_d * w.user_beam[k];
  const L alpha = term.m == 0 ? w.omega_s[k] * L(T(0.5)) : s.px11 * L(T(-0.5)) * s.ulp * w.a3g[k];
  const L beta = term.m == 0 ? -(s.stream_value * L(T(0.5)) * w.a3g[k] * s.user_stream) : zero;
  const L added = (alpha * (eta * r_u + f.q * r_d) + beta * (f.p * r_u + eta * r_d)) / (eta * eta - lambda * lambda);
  L next = intensity * path + added;
  const LaneMask<L> resonant = user_resonance(eta, lambda);
  if (any_lane<L>(resonant)) {
    const L ratio = w.mode_ratio[k];
    const LaneMask<L> split = ratio < L(T(kSplitModeRatio));
    const L coef_up = select<L>(split, w.coef_up[k] / ratio, w.coef_up[k]);
    const L coef_down = select<L>(split, w.coef_down[k] - w.trans[k] * coef_up, w.coef_down[k]);
    next = select<L>(resonant, solar_user_layer(k, intensity, lit, eta, coef_down, coef_up, w), next);
  }
  return next;
}

// Diffuse radiance of one Fourier term along the user direction in a row
// solved in the split basis, layer by layer from the surface up
// (solar_user_radiance's weights and order).
template <typename L, typename Levels>
TARNEL_HD TARNEL_INLINE void solar_user_radiance_from_ends(int n, const FourierTerm<L>& term, L user_reflectance,
                                                           const Levels& levels, const DirectBeam<L>& beam,
                                                           L flux_factor, const SolarRowSettings<L>& s,
                                                           const SolarArrays<L>& w, L* radiance) {
  using T = LaneScalar<L>;
  const L term_weight = term.delta * term.weight;
  const L inv_x = L(T(1)) / s.stream_value;
  const L source_scale = L(T(2)) * beam_source_scale(flux_factor) * inv_x;
  // No diffuse light enters at the top: the downward light at the ground is
  // what the layers add to it on the way down, which keeps its precision
  // where the column is thin and the upward light O(1) (a bright surface).
  L surface_down = L(T(0));
  for (int k = 0; k < n; ++k) {
    solar_split_layer_change(k, w);
    surface_down = surface_down - w.change_down[k];
  }
  SolarLayerEnds<L> bottom = solar_level_streams<L>(levels, n);
  L intensity = surface_down * term.surface_factor * user_reflectance * s.stream_value;
  if (s.return_profile) {
    radiance[n] = radiance[n] + term_weight * intensity;
  }
  for (int k = n - 1; k >= 0; --k) {
    intensity = solar_user_layer_from_ends(term, k, intensity, beam.lit(k), bottom, inv_x, source_scale, s, w);
    bottom = solar_level_streams<L>(levels, k);
    if (s.return_profile) {
      radiance[k] = radiance[k] + term_weight * intensity;
    }
  }
  if (!s.return_profile) {
    radiance[0] = radiance[0] + term_weight * intensity;
  }
}

// Steps shared by both rows. Kind selects what the radiance row adds: the
// user-direction quantities, the radiance and Fourier term 1.
template <typename L, SolarRowKind Kind>
TARNEL_HD void solar_2s_core(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s,
                             L* radiance, SolarFluxOut<L> flux, bool return_fluxes, char* workspace) {
  constexpr bool kRadiance = Kind == SolarRowKind::radiance;
  solar_clear_outputs<L, Kind>(n, s.return_profile, radiance, flux, return_fluxes);
  SolarArrays<L> w(n, Kind, workspace);
  // Rows without depth (every row without layers) take the surface-only
  // limit: alone, at once; beside rows with depth, over what those compute.
  const LaneMask<L> all_empty = solar_scale_layers(n, in, w);
  if (!any_lane<L>(Lane<L>::negate(all_empty))) {
    solar_surface_only<L, Kind>(n, in, s, radiance, flux, return_fluxes, all_empty);
    return;
  }

  const DirectBeam<L> beam = solar_direct_beam<L, Kind>(n, in, s, w);
  const int fourier_terms = kRadiance ? 2 : 1;
  for (int m = 0; m < fourier_terms; ++m) {
    if (m == 1 && !s.azimuth_term) {
      // A term without weight is skipped: it adds nothing and would spread a
      // NaN of its own (an imaginary Fourier-1 eigenvalue) into the radiance.
      continue;
    }
    const FourierTerm<L> term = solar_fourier_term(m, in, s);
    if constexpr (kRadiance && kSolarRadianceBasis<L> == SolarBasis::split) {
      const SolarSurfaceTerms<L> surface = solar_solve_term<L, Kind, SolarBasis::split>(term, n, in, s, beam, w);
      const BasisLevels<L, SplitModeBasis<L>> levels = solar_split_levels(n, w);
      if (m == 0 && return_fluxes) {
        solar_level_fluxes(n, s, in.flux_factor, term.delta, beam.surface, w.beam_top, levels, flux);
      }
      solar_user_radiance_from_ends(n, term, surface.user_reflectance, levels, beam, in.flux_factor, s, w, radiance);
    } else if constexpr (kRadiance) {
      const SolarSurfaceTerms<L> surface = solar_solve_term<L, Kind>(term, n, in, s, beam, w);
      const TwoStreamLevels<L> levels = solar_levels(n, w);
      if (m == 0 && return_fluxes) {
        solar_level_fluxes(n, s, in.flux_factor, term.delta, beam.surface, w.beam_top, levels, flux);
      }
      solar_user_radiance(n, term, surface.user_reflectance, levels.down(n), beam, s, w, radiance);
    } else {
      solar_solve_term<L, Kind, SolarBasis::split>(term, n, in, s, beam, w);
      solar_level_fluxes(n, s, in.flux_factor, term.delta, beam.surface, w.beam_top, solar_split_levels(n, w), flux);
    }
  }
  solar_repeat_empty_levels<L, Kind>(n, w.tau_s, s.return_profile, radiance, flux, return_fluxes);
  if (any_lane<L>(all_empty)) {
    solar_surface_only<L, Kind>(n, in, s, radiance, flux, return_fluxes, all_empty);
  }
}

template <typename L>
TARNEL_HD SolarRowSettings<L> solar_settings(double stream_value, double x0, double user_stream, double user_secant,
                                            double azmfac, double px11, double ulp, bool return_profile,
                                            bool do_upwelling, bool do_dnwelling, bool use_brdf,
                                            bool use_surface_leaving, bool sl_isotropic,
                                            bool plane_parallel_chapman) {
  using T = LaneScalar<L>;
  return {broadcast<L>(stream_value), broadcast<L>(x0),     broadcast<L>(user_stream), broadcast<L>(user_secant),
          broadcast<L>(azmfac),       broadcast<L>(px11),   broadcast<L>(ulp),         static_cast<T>(azmfac) != T(0),
          return_profile,             do_upwelling,         do_dnwelling,              use_brdf,
          use_surface_leaving,        sl_isotropic,         plane_parallel_chapman};
}

// The radiance row: radiance block (top or every level), then with
// return_fluxes the upward, downward, net flux and mean intensity blocks.
template <typename L>
TARNEL_HD void solar_2s_row(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s, bool return_fluxes,
                            L* out, char* workspace) {
  L* fluxes = out + (s.return_profile ? n + 1 : 1);
  const int levels = n + 1;
  const SolarFluxOut<L> flux{fluxes, fluxes + levels, fluxes + 2 * levels, fluxes + 3 * levels, 1};
  solar_2s_core<L, SolarRowKind::radiance>(n, in, s, out, flux, return_fluxes, workspace);
}

// The flux row: (upward, downward) pairs at levels 0..n.
template <typename L>
TARNEL_HD void solar_2s_flux_row(int n, const SolarRowInputs<L>& in, const SolarRowSettings<L>& s, L* out,
                                 char* workspace) {
  const SolarFluxOut<L> flux{out, out + 1, nullptr, nullptr, 2};
  solar_2s_core<L, SolarRowKind::flux>(n, in, s, nullptr, flux, true, workspace);
}

// The inputs of a solar row: its layers and surface from the row's operands
// (Operands: Solar2sOperands or Solar2sPropOperands), the tables from the record.
template <typename L, typename Operands, typename Row, typename Params>
TARNEL_HD SolarRowInputs<L> solar_row_inputs(const Row& row, const Params& p, const L* tau, const L* omega,
                                             const L* asymm, const L* scaling) {
  using O = Operands;
  using T = LaneScalar<L>;
  return {tau,
          omega,
          asymm,
          scaling,
          row.template in<L>(O::albedo)[0],
          row.template in<L>(O::flux_factor)[0],
          row.template in<L>(O::brdf_f0),
          row.template in<L>(O::brdf_f),
          row.template in<L>(O::ubrdf_f),
          row.template in<L>(O::slterm_isotropic),
          row.template in<L>(O::slterm_f0),
          static_cast<const T*>(p.chapman),
          static_cast<const T*>(p.pxsq),
          static_cast<const T*>(p.px0x)};
}

template <typename L, typename Row>
TARNEL_HD SolarRowInputs<L> solar_row_inputs(const Row& row, const Solar2sParams& p) {
  using O = Solar2sOperands;
  return solar_row_inputs<L, O>(row, p, row.template in<L>(O::tau), row.template in<L>(O::omega),
                                row.template in<L>(O::asymm), row.template in<L>(O::scaling));
}

template <typename L>
TARNEL_HD SolarRowSettings<L> solar_row_settings(const Solar2sParams& p) {
  return solar_settings<L>(p.stream_value, p.x0, p.user_stream, p.user_secant, p.azmfac, p.px11, p.ulp,
                           p.return_profile, p.do_upwelling, p.do_dnwelling, p.use_brdf, p.use_surface_leaving,
                           p.sl_isotropic, p.plane_parallel_chapman);
}

// Property cube rows: the layers are unpacked ahead of the flux row's scratch.
TARNEL_HD inline int64_t solar_2s_prop_flux_workspace(int nlay) {
  return 4 * static_cast<int64_t>(nlay) + solar_2s_flux_workspace(nlay);
}

// Values per row of the surface operands that a solar row reads (the vector
// rows gather just these): two Fourier values of each table in use, none of
// a table switched off, whose placeholder is never read.
template <typename O, typename Params>
TARNEL_HD int64_t solar_surface_length(int k, const Params& p, bool radiance) {
  if (k == O::brdf_f0 || k == O::brdf_f) {
    return p.use_brdf ? 2 : 0;
  }
  if (k == O::ubrdf_f) {
    return p.use_brdf && radiance ? 2 : 0;
  }
  if (k == O::slterm_isotropic) {
    return p.use_surface_leaving && p.sl_isotropic ? 1 : 0;
  }
  if (k == O::slterm_f0) {
    return p.use_surface_leaving ? 2 : 0;
  }
  return -1;
}

// ---- row models of the solar two-stream backends (rows/row_model.h) ------------------------

// The radiance row (Radiance) and the flux row of the solar_2s iterator. A
// row leaves the models' domain where an eigenvalue of Fourier term 0 or,
// where the radiance row weights it, of term 1 is not real. Float rows
// solve in SolarBasis::split and run in double only where a near
// conservative layer is thick.
template <bool Radiance>
struct Solar2sRowsOf
    : RowModel<Solar2sParams, Solar2sOperands>,
      TwoStreamDoubleRows<Solar2sOperands, Solar2sRowsOf<Radiance>, DoubleRowDepth::split> {
  static constexpr const char* kCpuName = Radiance ? "tarnel_solar_2s_cpu" : "tarnel_solar_2s_flux_cpu";
  static constexpr const char* kCudaName = Radiance ? "tarnel_solar_2s_cuda" : "tarnel_solar_2s_flux_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) {
    return Radiance ? solar_2s_workspace(nlay) : solar_2s_flux_workspace(nlay);
  }
  TARNEL_HD static int64_t width(int nlay, const Params& p) {
    return Radiance ? two_stream_width(nlay, p.return_profile, p.return_fluxes) : 2 * (static_cast<int64_t>(nlay) + 1);
  }
  TARNEL_HD static int64_t operand_length(int k, int nlay, const Params& p) {
    return Operands::shape(k) == OperandShape::layers ? RowModel::operand_length(k, nlay, p)
           : k == Operands::albedo || k == Operands::flux_factor
               ? 1
               : solar_surface_length<Operands>(k, p, Radiance);
  }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    using O = Operands;
    const T* pxsq = static_cast<const T*>(p.pxsq);
    return two_stream_row_fault<T>(nlay, row.template in<T>(O::tau), row.template in<T>(O::omega),
                                   row.template in<T>(O::asymm), row.template in<T>(O::scaling), 1, pxsq[0],
                                   pxsq[1], Radiance && static_cast<T>(p.azmfac) != T(0));
  }
  template <typename L, typename Row>
  static LaneMask<L> screen(const Row& row, int nlay, const Params& p) {
    using O = Operands;
    using T = LaneScalar<L>;
    const T* pxsq = static_cast<const T*>(p.pxsq);
    return two_stream_screen<L>(nlay, row.template in<L>(O::tau), row.template in<L>(O::omega),
                                row.template in<L>(O::asymm), row.template in<L>(O::scaling), 1, pxsq[0], pxsq[1],
                                Radiance && static_cast<T>(p.azmfac) != T(0));
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    if constexpr (Radiance) {
      solar_2s_row<L>(nlay, solar_row_inputs<L>(row, p), solar_row_settings<L>(p), p.return_fluxes,
                      row.template out<L>(), workspace);
    } else {
      solar_2s_flux_row<L>(nlay, solar_row_inputs<L>(row, p), solar_row_settings<L>(p), row.template out<L>(),
                           workspace);
    }
  }
};

using Solar2sRows = Solar2sRowsOf<true>;
using Solar2sFluxRows = Solar2sRowsOf<false>;

struct Solar2sPropFluxRows
    : RowModel<Solar2sPropParams, Solar2sPropOperands>,
      TwoStreamCubeDoubleRows<Solar2sPropOperands, Solar2sPropFluxRows, DoubleRowDepth::split> {
  static constexpr const char* kCpuName = "tarnel_solar_2s_prop_flux_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_2s_prop_flux_cuda";
  // nlay * nprop fits in an int (the cube row's length), so each factor does.
  TARNEL_HD static int layers(int, const Params& p) { return static_cast<int>(p.nlay); }
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_2s_prop_flux_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return 2 * (static_cast<int64_t>(nlay) + 1); }
  // The cube row holds nprop channels of every layer.
  TARNEL_HD static int64_t operand_length(int k, int nlay, const Params& p) {
    return k == Operands::prop ? static_cast<int64_t>(nlay) * p.nprop
           : k == Operands::albedo || k == Operands::flux_factor
               ? 1
               : solar_surface_length<Operands>(k, p, false);
  }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    const int nprop = static_cast<int>(p.nprop);
    const T* cube = row.template in<T>(Operands::prop);
    return two_stream_row_fault<T>(nlay, cube, cube + 1, cube + 2, nprop >= 4 ? cube + 3 : nullptr, nprop,
                                   static_cast<const T*>(p.pxsq)[0], T(0), false);
  }
  template <typename L, typename Row>
  static LaneMask<L> screen(const Row& row, int nlay, const Params& p) {
    const int nprop = static_cast<int>(p.nprop);
    const L* cube = row.template in<L>(Operands::prop);
    return two_stream_screen<L>(nlay, cube, cube + 1, cube + 2, nprop >= 4 ? cube + 3 : nullptr, nprop,
                                static_cast<const LaneScalar<L>*>(p.pxsq)[0], 0, false);
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    L* tau = reinterpret_cast<L*>(workspace);
    L* omega = tau + nlay;
    L* asymm = omega + nlay;
    L* scaling = asymm + nlay;
    unpack_prop_row(nlay, static_cast<int>(p.nprop), p.reverse_layers, row.template in<L>(Operands::prop), tau,
                    omega, asymm, scaling);
    const SolarRowInputs<L> in = solar_row_inputs<L, Operands>(row, p, tau, omega, asymm, scaling);
    const SolarRowSettings<L> s = solar_settings<L>(p.stream_value, p.x0, p.user_stream, p.user_secant, p.azmfac,
                                                    p.px11, p.ulp, false, p.do_upwelling, p.do_dnwelling,
                                                    p.use_brdf, p.use_surface_leaving, p.sl_isotropic,
                                                    p.plane_parallel_chapman);
    solar_2s_flux_row<L>(nlay, in, s, row.template out<L>(), reinterpret_cast<char*>(scaling + nlay));
  }
};

TARNEL_ROWS_END

// Solar two-stream rows: diffuse radiance along a user direction (two azimuthal
// Fourier terms) and level fluxes (Fourier term 0), for a pseudo-spherical or
// plane-parallel direct beam, with delta-M scaling and a Lambertian or BRDF
// surface with optional surface-leaving light.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/solve_bvp.h"
#include "native_dispatch/rows/domain.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/rows/two_stream_optics.h"

TARNEL_ROWS_BEGIN

// Where the average secant and an eigenvalue (or the user secant and an
// eigenvalue) nearly coincide, closed forms divide by their difference and
// are replaced by series.
template <typename T>
TARNEL_HD constexpr T secant_series_threshold() { return T(0.001); }

// Series in eps of ((a - b exp(eps delta)) / (y - eps) - (a - b) / y) / eps,
// terms eps^0 .. eps^order, times sm; for |y| < small the expansion about
// y = 0 of the same quantity. At most ten terms.
template <typename T>
TARNEL_HD T taylor_series_2(int order, T small, T eps, T y, T delta, T a, T b, T sm) {
  constexpr int kMaxTerms = 10;
  T c[kMaxTerms + 2];  // delta^k / k!
  c[0] = T(1);
  for (int k = 1; k < kMaxTerms + 2; ++k) {
    c[k] = c[k - 1] * delta / T(k);
  }
  if ((y < T(0) ? -y : y) >= small) {
    const int m = order + 1;
    if (m < 1) {
      return (a * T(0) - b * T(0)) * sm / y;
    }
    const T inv_y = T(1) / y;
    T p[kMaxTerms + 2];
    p[0] = T(1);
    for (int j = 1; j <= m; ++j) {
      p[j] = p[j - 1] * inv_y;
    }
    T sum = T(0);
    T eps_power = T(1);
    for (int k = 1; k <= m; ++k) {
      T q = T(0);  // q_{k+1} = sum over j <= k of c_{k-j} p_j
      for (int j = 0; j <= k; ++j) {
        q = q + c[k - j] * p[j];
      }
      sum = sum + eps_power * (a * p[k] - b * q);
      eps_power = eps_power * eps;
    }
    return sum * sm * inv_y;
  }
  const int m = order + 2;
  if (m <= 1) {
    return T(0);
  }
  const T e = eps - y;
  T u = T(1);  // u_0
  T e_power = T(1);
  T sum = T(0);
  for (int k = 2; k <= m; ++k) {
    sum = sum + c[k] * u;
    // u_{j} = e^j - u_{j-1} y, with u_1 = e - y
    e_power = e_power * e;
    u = e_power - u * y;
  }
  return sum * a * sm;
}

// d + d^2/2 g + d^3/6 g^2 + d^4/24 g^3: the series of (exp(-d x) - exp(-d (x + g))) / g
// over exp(-d x), for |g| below the threshold.
template <typename T>
TARNEL_HD T layer_difference_series(T d, T g) {
  const T h = d * d * T(0.5);
  const T c = h * d / T(3);
  return d * c * T(0.25) * (g * g * g) + c * (g * g) + g * h + d;
}

// Inputs of one solar row, whichever iterator or cube they come from.
template <typename T>
struct SolarRowInputs {
  const T* tau;
  const T* omega;
  const T* asymm;
  const T* scaling;
  T albedo;
  T flux_factor;
  const T* brdf_f0;           // two Fourier values
  const T* brdf_f;            // two Fourier values
  const T* ubrdf_f;           // two Fourier values (radiance only)
  const T* slterm_isotropic;  // one value
  const T* slterm_f0;         // two Fourier values
  const T* chapman;           // n x n slant-path factors, [j][k] at j n + k
  const T* pxsq;
  const T* px0x;
};

template <typename T>
struct SolarRowSettings {
  T stream_value;
  T x0;
  T user_stream;
  T user_secant;
  T azmfac;
  T px11;
  T ulp;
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
template <typename T>
struct SolarFluxOut {
  T* up;
  T* down;
  T* net;   // may be null
  T* mean;  // may be null
  int stride;

  TARNEL_HD T& at(T* block, int level) const { return block[level * stride]; }
};

enum class SolarRowKind { radiance, flux };

// Per-layer arrays of a row: the flux row needs the first fifteen.
constexpr int kSolarFluxArrays = 15;
constexpr int kSolarRadianceArrays = 24;

TARNEL_HD inline int64_t solar_2s_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kSolarRadianceArrays * m + solve_bvp_scratch(m);
}

TARNEL_HD inline int64_t solar_2s_flux_workspace(int nlay) {
  const int64_t m = clamped_layers(nlay);
  return kSolarFluxArrays * m + solve_bvp_scratch(m);
}

template <typename T>
struct SolarArrays {
  // shared by both rows
  T *tau_s, *omega_s, *a3g, *beam_top, *avg_secant, *beam_layer, *trans, *vec_down, *vec_up;
  T *part_dn_top, *part_up_top, *part_dn_bottom, *part_up_bottom, *coef_down, *coef_up;
  // radiance row only
  T *user_trans, *user_beam, *user_pos, *user_neg, *user_bottom, *user_top, *secant_gap, *gamma_plus, *gamma_minus;
  T* solver_scratch;

  TARNEL_HD SolarArrays(int n, SolarRowKind kind, char* workspace) {
    T* next = reinterpret_cast<T*>(workspace);
    T** shared[] = {&tau_s,       &omega_s,     &a3g,            &beam_top,       &avg_secant,
                    &beam_layer,  &trans,       &vec_down,       &vec_up,         &part_dn_top,
                    &part_up_top, &part_dn_bottom, &part_up_bottom, &coef_down,   &coef_up};
    for (T** array : shared) {
      *array = next;
      next += n;
    }
    T** radiance[] = {&user_trans, &user_beam,  &user_pos,   &user_neg,   &user_bottom,
                      &user_top,   &secant_gap, &gamma_plus, &gamma_minus};
    for (T** array : radiance) {
      *array = kind == SolarRowKind::radiance ? next : nullptr;
      next += kind == SolarRowKind::radiance ? n : 0;
    }
    solver_scratch = next;
  }
};

// F / (4 pi): the beam's source per unit of single scattering.
template <typename T>
TARNEL_HD T beam_source_scale(T flux_factor) { return flux_factor / T(12.566370614359172); }

// Fourier term m of the azimuthal expansion: its weight in the radiance,
// 2 - delta_m0, the factor of the surface reflection in the boundary
// condition, and the Legendre products of the stream (pxsq[m]) and of beam
// and stream (px0x[m]), read once for all layers.
template <typename T>
struct FourierTerm {
  int m;
  T weight;
  T delta;
  T surface_factor;
  T pxsq;
  T px0x;
};

// The surface of Fourier term m: reflectance of the two streams, its source
// (reflected direct beam mu0 F T_surface rho / pi and the surface-leaving
// light) and the reflectance into the user direction.
template <typename T>
struct SolarSurfaceTerms {
  T reflectance;
  T source;
  T user_reflectance;
};

template <typename T, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE SolarSurfaceTerms<T> solar_surface_terms(int m, T beam_surface, const SolarRowInputs<T>& in,
                                                                 const SolarRowSettings<T>& s) {
  const T mu0 = s.x0;
  const T F = in.flux_factor;
  const T fourier_delta = m == 0 ? T(1) : T(2);
  SolarSurfaceTerms<T> surface;
  if (s.use_brdf) {
    surface.reflectance = in.brdf_f[m];
    surface.source = ((mu0 * F / fourier_delta) / pi<T>()) * beam_surface * in.brdf_f0[m];
    surface.user_reflectance = Kind == SolarRowKind::radiance ? in.ubrdf_f[m] : T(0);
  } else {
    surface.reflectance = m == 0 ? in.albedo : T(0);
    surface.source = m == 0 ? (mu0 * F / pi<T>()) * beam_surface * in.albedo : T(0);
    surface.user_reflectance = surface.reflectance;
  }
  if (s.use_surface_leaving) {
    const T leaving = m == 0 ? (s.sl_isotropic ? in.slterm_isotropic[0] : in.slterm_f0[0]) : in.slterm_f0[1];
    surface.source = surface.source + (F / fourier_delta) * leaving;
  }
  return surface;
}

// The Fourier terms add into the outputs, which start at zero.
template <typename T, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_clear_outputs(int n, bool profile, T* radiance, const SolarFluxOut<T>& flux,
                                                 bool return_fluxes) {
  if constexpr (Kind == SolarRowKind::radiance) {
    const int count = profile ? n + 1 : 1;
    for (int l = 0; l < count; ++l) {
      radiance[l] = T(0);
    }
  }
  if (return_fluxes) {
    for (int l = 0; l <= n; ++l) {
      flux.at(flux.up, l) = T(0);
      flux.at(flux.down, l) = T(0);
      if (flux.net != nullptr) {
        flux.at(flux.net, l) = T(0);
        flux.at(flux.mean, l) = T(0);
      }
    }
  }
}

// Delta-M scaling of every layer; true when none of them has any depth left.
template <typename T>
TARNEL_HD TARNEL_INLINE bool solar_scale_layers(int n, const SolarRowInputs<T>& in, const SolarArrays<T>& w) {
  bool all_empty = true;
  for (int k = 0; k < n; ++k) {
    const ScaledLayer<T> layer = scale_layer(in.tau[k], in.omega[k], in.asymm[k], in.scaling[k]);
    w.tau_s[k] = layer.tau;
    w.omega_s[k] = layer.omega;
    w.a3g[k] = T(3) * layer.omega * layer.asymm;
    all_empty = all_empty && layer.tau == T(0);
  }
  return all_empty;
}

// Nothing attenuates or scatters: the beam reaches the ground whole and what
// the surface sends up (reflected beam, surface-leaving light) comes out
// unchanged, the limit of the general solution for vanishing depth.
template <typename T, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_surface_only(int n, const SolarRowInputs<T>& in, const SolarRowSettings<T>& s,
                                                const SolarFluxOut<T>& flux) {
  const T two_pi = T(6.283185307179586);
  const SolarSurfaceTerms<T> surface = solar_surface_terms<T, Kind>(0, T(1), in, s);
  const T up = s.do_upwelling ? s.stream_value * two_pi * surface.source : T(0);
  const T down = s.do_dnwelling ? s.x0 * in.flux_factor : T(0);
  const T beam_mean = beam_source_scale(in.flux_factor);
  for (int l = 0; l <= n; ++l) {
    flux.at(flux.up, l) = up;
    flux.at(flux.down, l) = down;
    if (flux.net != nullptr) {
      flux.at(flux.net, l) = up - down;
      flux.at(flux.mean, l) = (s.do_upwelling ? T(0.5) * surface.source : T(0)) + (s.do_dnwelling ? beam_mean : T(0));
    }
  }
}

// How far the direct beam reaches: the layers it lights and its transmittance to the ground.
template <typename T>
struct DirectBeam {
  int layers;
  T surface;
};

// Direct beam: slant depth s_k to the bottom of each layer, top down (tau' / mu0,
// or the Chapman factors of a curved atmosphere); per layer the beam at its top
// exp(-s_{k-1}), across it exp(-(s_k - s_{k-1})) and the average secant
// S = (s_k - s_{k-1}) / tau'. Below the layer where it passes the cut-off the beam is gone.
template <typename T, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE DirectBeam<T> solar_direct_beam(int n, const SolarRowInputs<T>& in,
                                                        const SolarRowSettings<T>& s, const SolarArrays<T>& w) {
  const T secant = s.user_secant;
  const T inv_mu0 = T(1) / s.x0;
  int beam_layers = n;
  T depth = T(0);
  T slant_above = T(0);
  T slant = T(0);
  for (int k = 0; k < n; ++k) {
    depth = depth + w.tau_s[k];
    if (s.plane_parallel_chapman) {
      slant = depth * inv_mu0;
    } else {
      slant = T(0);
      for (int j = 0; j <= k; ++j) {
        slant = slant + in.chapman[static_cast<int64_t>(j) * n + k] * w.tau_s[j];
      }
    }
    if constexpr (Kind == SolarRowKind::radiance) {
      w.user_trans[k] = transmittance(secant * w.tau_s[k]);
    }
    if (k < beam_layers) {
      const T layer_slant = slant - slant_above;
      w.avg_secant[k] = s.plane_parallel_chapman ? inv_mu0 : (w.tau_s[k] != T(0) ? layer_slant / w.tau_s[k] : T(0));
      w.beam_top[k] = k == 0 ? T(1) : row_exp(-slant_above);
      w.beam_layer[k] = transmittance(layer_slant);
      if constexpr (Kind == SolarRowKind::radiance) {
        // The beam integrated along the user path: q B_top (1 - B Q) / (q + S).
        const T secant_sum = secant + w.avg_secant[k];
        w.user_beam[k] = secant_sum != T(0)
                             ? (T(1) - w.beam_layer[k] * w.user_trans[k]) * secant * w.beam_top[k] / secant_sum
                             : T(0);
      }
      if (slant > exp_cutoff<T>()) {
        beam_layers = k + 1;
      }
    } else {
      w.beam_top[k] = w.avg_secant[k] = w.beam_layer[k] = T(0);
      if constexpr (Kind == SolarRowKind::radiance) {
        w.user_beam[k] = T(0);
      }
    }
    slant_above = slant;
  }
  return {beam_layers, transmittance(slant)};
}

// Eigenvalue and normalisation of layer k's homogeneous solution.
template <typename T>
struct SolarLayerMode {
  T eigenvalue;
  T norm;
};

// Fourier term m of the two-stream equations at stream x: lambda^2 = p q with,
// for m = 0, p = (w' - 1) / x and q = (3 w' g' P_0 - 1) / x, for m = 1,
// p = (3 w' g' P_1 - 1) / x and q = -1 / x (P_m = pxsq[m], the squared Legendre
// function at x). Eigenvector ((1 + v) / 2, (1 - v) / 2), v = -p / lambda;
// norm (X_down^2 - X_up^2) x.
template <typename T>
TARNEL_HD TARNEL_INLINE SolarLayerMode<T> solar_layer_solution(const FourierTerm<T>& term, int k, T x, T inv_x,
                                                               const SolarArrays<T>& w) {
  const T asymm_term = w.a3g[k];
  const T p = term.m == 0 ? (w.omega_s[k] - T(1)) * inv_x : (term.pxsq * asymm_term - T(1)) * inv_x;
  const T q = term.m == 0 ? (term.pxsq * asymm_term - T(1)) * inv_x : -inv_x;
  SolarLayerMode<T> mode;
  mode.eigenvalue = row_sqrt(p * q);
  w.trans[k] = transmittance(w.tau_s[k] * mode.eigenvalue);
  const T ratio = -p / mode.eigenvalue;
  w.vec_down[k] = (ratio + T(1)) * T(0.5);
  w.vec_up[k] = (T(1) - ratio) * T(0.5);
  mode.norm = (w.vec_down[k] * w.vec_down[k] - w.vec_up[k] * w.vec_up[k]) * x;
  return mode;
}

// The homogeneous modes seen along the user direction (secant q): their
// scattering into it, for m = 0 w'/2 +- 3/2 w' g' x mu (X_up - X_down), for
// m = 1 -P11 ulp 3 w' g' / 2, and their integrals along the user path,
// top mode q (1 - T Q) / (q + lambda), bottom mode q (T - Q) / (q - lambda).
template <typename T>
TARNEL_HD TARNEL_INLINE void solar_user_multipliers(int m, int k, T eigenvalue, const SolarRowSettings<T>& s,
                                                    const SolarArrays<T>& w) {
  const T asymm_term = w.a3g[k];
  const T secant = s.user_secant;
  if (m == 0) {
    const T anisotropy = (w.vec_up[k] - w.vec_down[k]) * s.stream_value * T(0.5) * asymm_term * s.user_stream;
    w.user_pos[k] = w.omega_s[k] * T(0.5) + anisotropy;
    w.user_neg[k] = w.omega_s[k] * T(0.5) - anisotropy;
  } else {
    w.user_pos[k] = w.user_neg[k] = s.px11 * T(-0.5) * s.ulp * asymm_term;
  }
  w.user_top[k] = (T(1) - w.trans[k] * w.user_trans[k]) * secant / (secant + eigenvalue);
  const T gap = secant - eigenvalue;
  w.user_bottom[k] = (gap < T(0) ? -gap : gap) < secant_series_threshold<T>()
                         ? w.user_trans[k] * layer_difference_series(w.tau_s[k], gap) * secant
                         : (w.trans[k] - w.user_trans[k]) * secant / gap;
}

// Particular solution of the beam source F/(4 pi) B_top exp(-S t) by the
// Green's function: gamma+- = (w' F/(4 pi) +- 3 w' g' P0x F/(4 pi) (X_down - X_up)) / norm
// (term 1: 3 w' g' P0x_1 F/(4 pi) / norm), times the layer integrals
// (T - B) / (S - lambda) at the bottom and (1 - T B) / (S + lambda) at the top.
template <typename T, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_beam_particular(const FourierTerm<T>& term, int k, bool lit,
                                                   const SolarLayerMode<T>& mode, T beam_scale,
                                                   const SolarArrays<T>& w) {
  const T lambda = mode.eigenvalue;
  T gamma_plus = T(0), gamma_minus = T(0), gap = T(0);
  if (lit) {
    gap = w.avg_secant[k] - lambda;
    const T bottom_integral = (gap < T(0) ? -gap : gap) < secant_series_threshold<T>()
                                  ? w.beam_layer[k] * layer_difference_series(w.tau_s[k], gap)
                                  : (w.trans[k] - w.beam_layer[k]) / gap;
    const T top_integral = (T(1) - w.trans[k] * w.beam_layer[k]) / (w.avg_secant[k] + lambda);
    if (term.m == 0) {
      const T anisotropy = term.px0x * w.a3g[k] * (w.vec_down[k] - w.vec_up[k]) * beam_scale;
      gamma_plus = (w.omega_s[k] * beam_scale + anisotropy) / mode.norm;
      gamma_minus = (w.omega_s[k] * beam_scale - anisotropy) / mode.norm;
    } else {
      gamma_plus = gamma_minus = w.a3g[k] * term.px0x * beam_scale / mode.norm;
    }
    const T bottom = bottom_integral * gamma_plus * w.beam_top[k];
    const T top = top_integral * gamma_minus * w.beam_top[k];
    w.part_dn_top[k] = w.vec_up[k] * top;
    w.part_up_top[k] = w.vec_down[k] * top;
    w.part_dn_bottom[k] = w.vec_down[k] * bottom;
    w.part_up_bottom[k] = w.vec_up[k] * bottom;
  } else {
    w.part_dn_top[k] = w.part_up_top[k] = w.part_dn_bottom[k] = w.part_up_bottom[k] = T(0);
  }
  if constexpr (Kind == SolarRowKind::radiance) {
    w.secant_gap[k] = gap;
    w.gamma_plus[k] = gamma_plus;
    w.gamma_minus[k] = gamma_minus;
  }
}

// Fourier term 0 at the levels: diffuse fluxes 2 pi x I, the direct beam
// mu0 F B added downward, mean intensities I / 2 and F/(4 pi) B.
template <typename T>
TARNEL_HD TARNEL_INLINE void solar_level_fluxes(int n, const SolarRowSettings<T>& s, T flux_factor, T fourier_delta,
                                                T beam_surface, const T* beam_top, const TwoStreamLevels<T>& levels,
                                                const SolarFluxOut<T>& flux) {
  const T two_pi = T(6.283185307179586);
  const T beam_scale = beam_source_scale(flux_factor);
  const T diffuse = s.stream_value * two_pi * fourier_delta;
  for (int l = 0; l <= n; ++l) {
    const T beam = l < n ? beam_top[l] : beam_surface;
    if (s.do_upwelling) {
      const T i_up = levels.up(l);
      flux.at(flux.up, l) = flux.at(flux.up, l) + diffuse * i_up;
      if (flux.net != nullptr) {
        flux.at(flux.net, l) = flux.at(flux.net, l) + diffuse * i_up;
        flux.at(flux.mean, l) = flux.at(flux.mean, l) + T(0.5) * fourier_delta * i_up;
      }
    }
    if (s.do_dnwelling) {
      const T i_dn = levels.down(l);
      const T down = diffuse * i_dn + flux_factor * beam * s.x0;
      flux.at(flux.down, l) = flux.at(flux.down, l) + down;
      if (flux.net != nullptr) {
        flux.at(flux.net, l) = flux.at(flux.net, l) - down;
        flux.at(flux.mean, l) = flux.at(flux.mean, l) + (T(0.5) * fourier_delta * i_dn + beam_scale * beam);
      }
    }
  }
}

// One layer of the user radiance, bottom to top: I_top = I_bottom Q + C_down U+ P_top
// + C_up U- P_bottom, plus in lit layers the beam's particular solution
// integrated along the user path, its gamma- part (q B_user - B_top B P_bottom) /
// (S + lambda) and its gamma+ part (P_top B_top - B_user) / (S - lambda)
// (a series where the secants nearly meet).
template <typename T>
TARNEL_HD TARNEL_INLINE T solar_user_layer(int k, T intensity, bool lit, T secant, const SolarArrays<T>& w) {
  intensity = intensity * w.user_trans[k] + w.coef_down[k] * w.user_pos[k] * w.user_top[k] +
              w.coef_up[k] * w.user_neg[k] * w.user_bottom[k];
  if (lit) {
    const T gap = w.secant_gap[k];
    const T along_minus = (w.user_beam[k] - w.beam_top[k] * w.beam_layer[k] * w.user_bottom[k]) /
                          (T(2) * w.avg_secant[k] - gap);
    const T along_plus =
        (gap < T(0) ? -gap : gap) >= secant_series_threshold<T>()
            ? (w.user_top[k] * w.beam_top[k] - w.user_beam[k]) / gap
            : taylor_series_2<T>(3, secant_series_threshold<T>(), gap, w.avg_secant[k] + secant, w.tau_s[k], T(1),
                                 w.user_trans[k] * w.beam_layer[k], T(1)) *
                  secant * w.beam_top[k];
    intensity = intensity + along_minus * w.user_neg[k] * w.gamma_minus[k] +
                along_plus * w.user_pos[k] * w.gamma_plus[k];
  }
  return intensity;
}

// Diffuse radiance of one Fourier term along the user direction, from the
// surface's reflection f x rho_user I_down(surface) up, added with weight
// (2 - delta_m0) times the term's weight.
template <typename T>
TARNEL_HD TARNEL_INLINE void solar_user_radiance(int n, const FourierTerm<T>& term, T user_reflectance, T surface_down,
                                                 int beam_layers, const SolarRowSettings<T>& s, const SolarArrays<T>& w,
                                                 T* radiance) {
  const T term_weight = term.delta * term.weight;
  T intensity = surface_down * term.surface_factor * user_reflectance * s.stream_value;
  if (s.return_profile) {
    radiance[n] = radiance[n] + term_weight * intensity;
  }
  for (int k = n - 1; k >= 0; --k) {
    intensity = solar_user_layer(k, intensity, k < beam_layers, s.user_secant, w);
    if (s.return_profile) {
      radiance[k] = radiance[k] + term_weight * intensity;
    }
  }
  if (!s.return_profile) {
    radiance[0] = radiance[0] + term_weight * intensity;
  }
}

// Levels around an empty layer repeat the level below it.
template <typename T, SolarRowKind Kind>
TARNEL_HD TARNEL_INLINE void solar_repeat_empty_levels(int n, const T* tau_s, bool profile, T* radiance,
                                                       const SolarFluxOut<T>& flux, bool return_fluxes) {
  for (int k = n - 1; k >= 0; --k) {
    if (tau_s[k] != T(0)) {
      continue;
    }
    if (Kind == SolarRowKind::radiance && profile) {
      radiance[k] = radiance[k + 1];
    }
    if (return_fluxes) {
      flux.at(flux.up, k) = flux.at(flux.up, k + 1);
      flux.at(flux.down, k) = flux.at(flux.down, k + 1);
      if (flux.net != nullptr) {
        flux.at(flux.net, k) = flux.at(flux.net, k + 1);
        flux.at(flux.mean, k) = flux.at(flux.mean, k + 1);
      }
    }
  }
}

// Steps shared by both rows. Kind selects what the radiance row adds: the
// user-direction quantities, the radiance and Fourier term 1.
template <typename T, SolarRowKind Kind>
TARNEL_HD void solar_2s_core(int n, const SolarRowInputs<T>& in, const SolarRowSettings<T>& s,
                             T* radiance, SolarFluxOut<T> flux, bool return_fluxes, char* workspace) {
  constexpr bool kRadiance = Kind == SolarRowKind::radiance;
  solar_clear_outputs<T, Kind>(n, s.return_profile, radiance, flux, return_fluxes);
  SolarArrays<T> w(n, Kind, workspace);
  const bool all_empty = solar_scale_layers(n, in, w);
  if (n < 1 || all_empty) {
    if (return_fluxes) {
      solar_surface_only<T, Kind>(n, in, s, flux);
    }
    return;
  }

  const DirectBeam<T> beam = solar_direct_beam<T, Kind>(n, in, s, w);
  const T x = s.stream_value;
  const T inv_x = T(1) / x;
  const T beam_scale = beam_source_scale(in.flux_factor);
  const int fourier_terms = kRadiance ? 2 : 1;
  for (int m = 0; m < fourier_terms; ++m) {
    const FourierTerm<T> term{m, m == 0 ? T(1) : s.azmfac, m == 0 ? T(1) : T(2), m == 0 ? T(2) : T(1),
                              in.pxsq[m], in.px0x[m]};
    if (term.weight == T(0)) {
      // A term without weight is skipped: it adds nothing and would spread a
      // NaN of its own (an imaginary Fourier-1 eigenvalue) into the radiance.
      continue;
    }
    for (int k = 0; k < n; ++k) {
      const SolarLayerMode<T> mode = solar_layer_solution(term, k, x, inv_x, w);
      if constexpr (kRadiance) {
        solar_user_multipliers(m, k, mode.eigenvalue, s, w);
      }
      solar_beam_particular<T, Kind>(term, k, k < beam.layers, mode, beam_scale, w);
    }

    const SolarSurfaceTerms<T> surface = solar_surface_terms<T, Kind>(m, beam.surface, in, s);
    solve_bvp_row(n, surface.reflectance, surface.source, term.surface_factor, x, w.vec_down, w.vec_up, w.trans,
                  w.part_dn_top, w.part_up_top, w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up,
                  w.solver_scratch);
    const TwoStreamLevels<T> levels{n, w.vec_down, w.vec_up, w.trans, w.part_dn_top, w.part_up_top,
                                    w.part_dn_bottom, w.part_up_bottom, w.coef_down, w.coef_up};
    if (m == 0 && return_fluxes) {
      solar_level_fluxes(n, s, in.flux_factor, term.delta, beam.surface, w.beam_top, levels, flux);
    }
    if constexpr (kRadiance) {
      solar_user_radiance(n, term, surface.user_reflectance, levels.down(n), beam.layers, s, w, radiance);
    }
  }
  solar_repeat_empty_levels<T, Kind>(n, w.tau_s, s.return_profile, radiance, flux, return_fluxes);
}

template <typename T>
TARNEL_HD SolarRowSettings<T> solar_settings(double stream_value, double x0, double user_stream, double user_secant,
                                            double azmfac, double px11, double ulp, bool return_profile,
                                            bool do_upwelling, bool do_dnwelling, bool use_brdf,
                                            bool use_surface_leaving, bool sl_isotropic,
                                            bool plane_parallel_chapman) {
  return {static_cast<T>(stream_value), static_cast<T>(x0), static_cast<T>(user_stream),
          static_cast<T>(user_secant), static_cast<T>(azmfac), static_cast<T>(px11), static_cast<T>(ulp),
          return_profile, do_upwelling, do_dnwelling, use_brdf, use_surface_leaving, sl_isotropic,
          plane_parallel_chapman};
}

// The radiance row: radiance block (top or every level), then with
// return_fluxes the upward, downward, net flux and mean intensity blocks.
template <typename T>
TARNEL_HD void solar_2s_row(int n, const SolarRowInputs<T>& in, const SolarRowSettings<T>& s, bool return_fluxes,
                            T* out, char* workspace) {
  T* fluxes = out + (s.return_profile ? n + 1 : 1);
  const int levels = n + 1;
  const SolarFluxOut<T> flux{fluxes, fluxes + levels, fluxes + 2 * levels, fluxes + 3 * levels, 1};
  solar_2s_core<T, SolarRowKind::radiance>(n, in, s, out, flux, return_fluxes, workspace);
}

// The flux row: (upward, downward) pairs at levels 0..n.
template <typename T>
TARNEL_HD void solar_2s_flux_row(int n, const SolarRowInputs<T>& in, const SolarRowSettings<T>& s, T* out,
                                 char* workspace) {
  const SolarFluxOut<T> flux{out, out + 1, nullptr, nullptr, 2};
  solar_2s_core<T, SolarRowKind::flux>(n, in, s, nullptr, flux, true, workspace);
}

// The inputs of a solar row: its layers and surface from the row's operands
// (Operands: Solar2sOperands or Solar2sPropOperands), the tables from the record.
template <typename T, typename Operands, typename Row, typename Params>
TARNEL_HD SolarRowInputs<T> solar_row_inputs(const Row& row, const Params& p, const T* tau, const T* omega,
                                             const T* asymm, const T* scaling) {
  using O = Operands;
  return {tau,
          omega,
          asymm,
          scaling,
          row.template in<T>(O::albedo)[0],
          row.template in<T>(O::flux_factor)[0],
          row.template in<T>(O::brdf_f0),
          row.template in<T>(O::brdf_f),
          row.template in<T>(O::ubrdf_f),
          row.template in<T>(O::slterm_isotropic),
          row.template in<T>(O::slterm_f0),
          static_cast<const T*>(p.chapman),
          static_cast<const T*>(p.pxsq),
          static_cast<const T*>(p.px0x)};
}

template <typename T, typename Row>
TARNEL_HD SolarRowInputs<T> solar_row_inputs(const Row& row, const Solar2sParams& p) {
  using O = Solar2sOperands;
  return solar_row_inputs<T, O>(row, p, row.template in<T>(O::tau), row.template in<T>(O::omega),
                                row.template in<T>(O::asymm), row.template in<T>(O::scaling));
}

template <typename T>
TARNEL_HD SolarRowSettings<T> solar_row_settings(const Solar2sParams& p) {
  return solar_settings<T>(p.stream_value, p.x0, p.user_stream, p.user_secant, p.azmfac, p.px11, p.ulp,
                           p.return_profile, p.do_upwelling, p.do_dnwelling, p.use_brdf, p.use_surface_leaving,
                           p.sl_isotropic, p.plane_parallel_chapman);
}

// Property cube rows: the layers are unpacked ahead of the flux row's scratch.
TARNEL_HD inline int64_t solar_2s_prop_flux_workspace(int nlay) {
  return 4 * static_cast<int64_t>(nlay) + solar_2s_flux_workspace(nlay);
}

// ---- row models of the solar two-stream backends (rows/row_model.h) ------------------------

// The radiance row (Radiance) and the flux row of the solar_2s iterator. A
// row leaves the models' domain where an eigenvalue of Fourier term 0 or,
// where the radiance row weights it, of term 1 is not real.
template <bool Radiance>
struct Solar2sRowsOf : RowModel<Solar2sParams, Solar2sOperands> {
  static constexpr const char* kCpuName = Radiance ? "tarnel_solar_2s_cpu" : "tarnel_solar_2s_flux_cpu";
  static constexpr const char* kCudaName = Radiance ? "tarnel_solar_2s_cuda" : "tarnel_solar_2s_flux_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) {
    return Radiance ? solar_2s_workspace(nlay) : solar_2s_flux_workspace(nlay);
  }
  TARNEL_HD static int64_t width(int nlay, const Params& p) {
    return Radiance ? two_stream_width(nlay, p.return_profile, p.return_fluxes) : 2 * (static_cast<int64_t>(nlay) + 1);
  }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    using O = Operands;
    const T* pxsq = static_cast<const T*>(p.pxsq);
    return two_stream_row_fault<T>(nlay, row.template in<T>(O::tau), row.template in<T>(O::omega),
                                   row.template in<T>(O::asymm), row.template in<T>(O::scaling), 1, pxsq[0],
                                   pxsq[1], Radiance && static_cast<T>(p.azmfac) != T(0));
  }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    if constexpr (Radiance) {
      solar_2s_row<T>(nlay, solar_row_inputs<T>(row, p), solar_row_settings<T>(p), p.return_fluxes,
                      row.template out<T>(), workspace);
    } else {
      solar_2s_flux_row<T>(nlay, solar_row_inputs<T>(row, p), solar_row_settings<T>(p), row.template out<T>(),
                           workspace);
    }
  }
};

using Solar2sRows = Solar2sRowsOf<true>;
using Solar2sFluxRows = Solar2sRowsOf<false>;

struct Solar2sPropFluxRows : RowModel<Solar2sPropParams, Solar2sPropOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_2s_prop_flux_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_2s_prop_flux_cuda";
  // nlay * nprop fits in an int (the cube row's length), so each factor does.
  TARNEL_HD static int layers(int, const Params& p) { return static_cast<int>(p.nlay); }
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_2s_prop_flux_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params&) { return 2 * (static_cast<int64_t>(nlay) + 1); }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    const int nprop = static_cast<int>(p.nprop);
    const T* cube = row.template in<T>(Operands::prop);
    return two_stream_row_fault<T>(nlay, cube, cube + 1, cube + 2, nprop >= 4 ? cube + 3 : nullptr, nprop,
                                   static_cast<const T*>(p.pxsq)[0], T(0), false);
  }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    T* tau = reinterpret_cast<T*>(workspace);
    T* omega = tau + nlay;
    T* asymm = omega + nlay;
    T* scaling = asymm + nlay;
    unpack_prop_row(nlay, static_cast<int>(p.nprop), p.reverse_layers, row.template in<T>(Operands::prop), tau,
                    omega, asymm, scaling);
    const SolarRowInputs<T> in = solar_row_inputs<T, Operands>(row, p, tau, omega, asymm, scaling);
    const SolarRowSettings<T> s = solar_settings<T>(p.stream_value, p.x0, p.user_stream, p.user_secant, p.azmfac,
                                                    p.px11, p.ulp, false, p.do_upwelling, p.do_dnwelling,
                                                    p.use_brdf, p.use_surface_leaving, p.sl_isotropic,
                                                    p.plane_parallel_chapman);
    solar_2s_flux_row<T>(nlay, in, s, row.template out<T>(), reinterpret_cast<char*>(scaling + nlay));
  }
};

TARNEL_ROWS_END

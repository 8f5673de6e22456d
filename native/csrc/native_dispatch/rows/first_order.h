// First-order rows: exact single scattering of the solar beam in spherical
// shells, thermal emission along a line of sight, and the flux corrections
// that two-stream flux models need for the surface-reflected beam and for
// thermal emission.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/domain.h"
#include "native_dispatch/rows/row_model.h"

TARNEL_ROWS_BEGIN

// Output columns of the first-order radiance rows: 1, 3, nlay + 1 or 3 (nlay + 1).
TARNEL_HD inline int64_t first_order_width(int64_t nlay, bool return_components, bool return_profile) {
  return (return_profile ? nlay + 1 : 1) * (return_components ? 3 : 1);
}

// Writes the output of a first-order radiance row from the atmospheric and
// surface parts at the top (profile off) or at every level (profile on).
template <typename T>
TARNEL_HD void write_first_order(int nlay, bool return_components, bool return_profile, int level, T atmosphere,
                                 T surface, T total, T* out) {
  const int stride = return_profile ? nlay + 1 : 1;
  out[level] = total;
  if (return_components) {
    out[stride + level] = atmosphere;
    out[2 * stride + level] = surface;
  }
}

// The adjoint of write_first_order at one level: the cotangents of the
// atmospheric and surface parts there (the total carries both). Without the
// profile only the top (level 0) is written.
template <typename L>
TARNEL_HD void read_first_order_cotangent(int nlay, bool return_components, bool return_profile, int level,
                                          const L* grad_out, L& atmosphere_adj, L& surface_adj) {
  if (!return_profile && level > 0) {
    atmosphere_adj = surface_adj = L(LaneScalar<L>(0));
    return;
  }
  const int stride = return_profile ? nlay + 1 : 1;
  atmosphere_adj = grad_out[level];
  surface_adj = grad_out[level];
  if (return_components) {
    atmosphere_adj = atmosphere_adj + grad_out[stride + level];
    surface_adj = surface_adj + grad_out[2 * stride + level];
  }
}

// ---- spherical solar first-order row -------------------------------------------------

TARNEL_HD inline int64_t solar_fo_workspace(int nlay, bool return_profile) {
  const int64_t m = clamped_layers(nlay);
  return m + (return_profile ? 2 * m : 0) + 8;
}

// Call-wide geometry of the spherical solar row, typed.
template <typename T>
struct SolarFoGeometry {
  int nfine;
  int ntrav_nl;
  const T* inv_layer_thickness;
  const T* sunpathsnl;
  const T* cota;
  const T* cotfine;
  const T* csqfine;
  const T* wfine;
  const T* xfine;
  const T* sunpathsfine;   // (ntrav_max, nfine, nlay)
  const int64_t* nfinedivs;
  const int64_t* ntraversefine;

  TARNEL_HD static SolarFoGeometry from(const SolarFoParams& p) {
    return {p.nfine,
            p.ntrav_nl,
            static_cast<const T*>(p.inv_layer_thickness),
            static_cast<const T*>(p.sunpathsnl),
            static_cast<const T*>(p.cota),
            static_cast<const T*>(p.cotfine),
            static_cast<const T*>(p.csqfine),
            static_cast<const T*>(p.wfine),
            static_cast<const T*>(p.xfine),
            static_cast<const T*>(p.sunpathsfine),
            static_cast<const int64_t*>(p.nfinedivs),
            static_cast<const int64_t*>(p.ntraversefine)};
  }
};

// A count read from an integer table of the caller: every value <= 0 means
// none. The entry has bounded it from above by the table's extent; it stays
// 64-bit, because narrowing first would turn -2^32 + 1 into 1.
TARNEL_HD inline int64_t table_count(int64_t value) { return value > 0 ? value : 0; }

// Beam attenuation along a path through the first `layers` layers, whose
// length in layer k is path[k * stride]; an empty path leaves the beam whole.
// The path is the call's (one table for every lane), the extinction the rows'.
template <typename L>
TARNEL_HD L beam_attenuation(int64_t layers, const L* extinction, const LaneScalar<L>* path, int64_t stride) {
  using T = LaneScalar<L>;
  if (layers < 1) {
    return L(T(1));
  }
  L depth = L(T(0));
  for (int64_t k = 0; k < layers; ++k) {
    depth = depth + extinction[k] * L(path[k * stride]);
  }
  return transmittance(depth);
}

// Extinction per unit height of each layer, (1 - w f) tau / dz.
template <typename L>
TARNEL_HD void solar_fo_extinction(int nlay, const SolarFoGeometry<LaneScalar<L>>& geo, const L* tau,
                                   const L* omega, const L* scaling, L* extinction) {
  using T = LaneScalar<L>;
  for (int n = 0; n < nlay; ++n) {
    extinction[n] = (L(T(1)) - omega[n] * scaling[n]) * tau[n] * L(geo.inv_layer_thickness[n]);
  }
}

// Transmittance of layer n along the line of sight: exp(-(1 - w f) tau) at
// nadir, cut off beyond exp_cutoff; slant exp(-(cota_n - cota_{n+1}) g) with
// g = extinction rayconv, without a cut-off.
template <typename L>
TARNEL_HD L solar_fo_layer_transmittance(int n, const SolarFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                                         const L& rayconv, const L* tau, const L* omega, const L* scaling,
                                         const L* extinction) {
  using T = LaneScalar<L>;
  if (do_nadir) {
    return transmittance((L(T(1)) - omega[n] * scaling[n]) * tau[n]);
  }
  return lane_exp(-(L(geo.cota[n] - geo.cota[n + 1]) * (extinction[n] * rayconv)));
}

// Single-scatter source of layer n seen from its top. Each fine point j gets
// the beam beta_j along its precomputed slant path, scatters E_n of it
// towards the line of sight, attenuated up to the layer top:
//   nadir: J = k sum_j exp(-x_j k) beta_j E_n w_j,   k the layer's extinction;
//   slant: J = g sum_j beta_j E_n csq_j exp(-(cota_n - cotfine_j) g) w_j,   g = k rayconv.
template <typename L>
TARNEL_HD L solar_fo_layer_source(int nlay, int n, const SolarFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                                  const L& rayconv, const L* extinction, const L& exact_scatter) {
  using T = LaneScalar<L>;
  const int64_t fine_stride = static_cast<int64_t>(geo.nfine) * nlay;
  const int64_t points = table_count(geo.nfinedivs[n]);
  L source = L(T(0));
  if (do_nadir) {
    for (int64_t j = 0; j < points; ++j) {
      const int64_t e = j * nlay + n;
      const L beam = beam_attenuation(table_count(geo.ntraversefine[e]), extinction, geo.sunpathsfine + e, fine_stride);
      const L factor = beam * exact_scatter;
      source = add_point(source, lane_sum_exp(-(L(geo.xfine[e]) * extinction[n])) * to_sum(factor) *
                                     table_sum<L>(geo.wfine[e]));
    }
    return source * extinction[n];
  }
  const L g = extinction[n] * rayconv;
  for (int64_t j = 0; j < points; ++j) {
    const int64_t e = j * nlay + n;
    const L beam = beam_attenuation(table_count(geo.ntraversefine[e]), extinction, geo.sunpathsfine + e, fine_stride);
    source = source + beam * exact_scatter * L(geo.csqfine[e]) * lane_exp(-(L(geo.cota[n] - geo.cotfine[e]) * g)) *
                          L(geo.wfine[e]);
  }
  return g * source;
}

// Upwelling single-scatter solar radiance in spherical shells: each layer's
// source (solar_fo_layer_source) is carried level by level to the top. The
// surface reflects the beam as a Lambertian reflector. L is the lane type
// (common.h); the geometry is the call's, so every lane reads the same table
// entries.
template <typename L>
TARNEL_HD void solar_fo_row(int nlay, const SolarFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                            bool return_components, bool return_profile, L mu0, L rayconv, const L* tau,
                            const L* omega, const L* scaling, const L* albedo, const L* flux_factor,
                            const L* exact_scatter, L* out, char* workspace) {
  using T = LaneScalar<L>;
  L* extinction = reinterpret_cast<L*>(workspace);
  L* atmosphere_profile = extinction + nlay;
  L* surface_profile = atmosphere_profile + nlay;
  solar_fo_extinction(nlay, geo, tau, omega, scaling, extinction);
  const L surface_beam = beam_attenuation(geo.ntrav_nl, extinction, geo.sunpathsnl, 1);
  L reflected = mu0 * L(T(4)) * albedo[0] * surface_beam;
  L scattered = L(T(0));

  for (int n = nlay - 1; n >= 0; --n) {
    const L source = solar_fo_layer_source(nlay, n, geo, do_nadir, rayconv, extinction, exact_scatter[n]);
    const L layer_trans = solar_fo_layer_transmittance(n, geo, do_nadir, rayconv, tau, omega, scaling, extinction);
    reflected = reflected * layer_trans;
    scattered = source + scattered * layer_trans;
    if (return_profile) {
      atmosphere_profile[n] = scattered;
      surface_profile[n] = reflected;
    }
  }

  const L scale = L(T(0.25)) * flux_factor[0] / L(pi<T>());
  if (!return_profile) {
    write_first_order(nlay, return_components, false, 0, scattered * scale, reflected * scale,
                      reflected * scale + scattered * scale, out);
    return;
  }
  for (int n = 0; n < nlay; ++n) {
    write_first_order(nlay, return_components, true, n, atmosphere_profile[n] * scale, surface_profile[n] * scale,
                      surface_profile[n] * scale + scale * atmosphere_profile[n], out);
  }
  const L surface = mu0 * L(T(4)) * albedo[0] * surface_beam * scale;
  write_first_order(nlay, return_components, true, nlay, L(T(0)), surface, surface, out);
}

// The layer optics of a first-order row against the models' domain.
template <typename T, typename Operands, typename Row>
TARNEL_HD RowFault first_order_fault(const Row& row, int nlay) {
  return first_order_row_fault<T>(nlay, row.template in<T>(Operands::tau), row.template in<T>(Operands::omega),
                                  row.template in<T>(Operands::scaling));
}

// A line-of-sight row also needs every layer of its table to have a positive
// thickness (thermal) or inverse thickness (solar).
template <typename T, typename Operands, typename Row>
TARNEL_HD RowFault line_of_sight_fault(const Row& row, int nlay, const void* thickness) {
  const RowFault fault = first_order_fault<T, Operands>(row, nlay);
  return fault ? fault : thickness_fault(nlay, static_cast<const T*>(thickness));
}

// ---- solar first-order flux correction -------------------------------------------------

// E1(x) for 0 < x <= 88: power series up to 1, continued fraction (modified
// Lentz) beyond. Over several lanes each branch runs while one of its lanes
// has not converged, and a lane that has keeps its value, so that a lane's
// result is the one it would get alone; lanes of the other branch take a
// harmless argument there. The continued fraction ends with exp(-x), which
// the caller has taken already (rounded once, lane_exp_once).
template <typename L>
TARNEL_HD L exponential_integral_e1(const L& x, const L& exp_minus_x) {
  using T = LaneScalar<L>;
  using M = LaneMask<L>;
  const T euler = T(0.5772156649015329);
  const T tolerance = T(1e-14);
  // Float cannot resolve 1e-14 of the sum: once a term is below 2^-25 of it
  // (under half an ulp), it and every later term (each at most a quarter of
  // the one before, for x <= 1) leave the sum unchanged, so float stops there
  // with the bits the 1e-14 test gives.
  const T series_tolerance = sizeof(T) == sizeof(float) ? T(0x1p-25) : tolerance;
  const int max_iterations = 100;
  const M series = x <= L(T(1));
  L result = L(T(0));
  if (any_lane<L>(series)) {
    const L xs = select<L>(series, x, L(T(1)));
    L sum = -lane_log_once(xs) - L(euler) + xs;
    M done = xs < lane_abs(sum) * L(series_tolerance);
    L p = -xs;
    for (int i = 2; i <= max_iterations && any_lane<L>(Lane<L>::negate(done)); ++i) {
      p = p * (-xs / L(T(i)));
      const L term = -p / L(T(i));
      sum = select<L>(done, sum, sum + term);
      done = Lane<L>::either(done, lane_abs(term) < lane_abs(sum) * L(series_tolerance));
    }
    result = sum;
  }
  if (any_lane<L>(Lane<L>::negate(series))) {
    const L xc = select<L>(series, L(T(2)), x);
    const T tiny = T(1e-30);
    L b = xc + L(T(1));
    L d = L(T(1)) / b;
    L h = d;
    L c = L(T(1) / tiny);
    M done = series;
    for (int i = 1; i <= max_iterations && any_lane<L>(Lane<L>::negate(done)); ++i) {
      const T a = -T(i) * T(i);
      b = b + L(T(2));
      d = L(T(1)) / (L(a) * d + b);
      c = b + L(a) / c;
      const L delta = c * d;
      h = select<L>(done, h, h * delta);
      const L change = delta - L(T(1));
      done = Lane<L>::either(done, lane_abs(change) <= L(tolerance));
    }
    result = select<L>(series, result, h * exp_minus_x);
  }
  return result;
}

// Four blocks of nlay + 1 level values: upward, downward (0), net (= upward)
// flux correction and mean-radiance correction for the surface-reflected
// beam, exact diffuse transmission minus its two-stream representation. L is
// the lane type (common.h). For a thin column the correction is the
// difference of two nearly equal terms, which amplifies the rounding of its
// exponentials: they are taken as the host rows take them (lane_exp_once), so
// that float lanes agree with the scalar float rows.
template <typename L>
TARNEL_HD void solar_fo_flux_correction_row(int nlay, L stream_value, L mu0, bool do_optical_deltam_scaling,
                                            const L* tau, const L* omega, const L* scaling,
                                            const L* surface_reflectance, const L* flux_factor, L* out) {
  using T = LaneScalar<L>;
  using M = LaneMask<L>;
  const T two_pi = T(6.283185307179586);
  L scaled_depth = L(T(0));
  L raw_depth = L(T(0));
  for (int n = 0; n < nlay; ++n) {
    scaled_depth = scaled_depth + (L(T(1)) - omega[n] * scaling[n]) * tau[n];
    raw_depth = raw_depth + tau[n];
  }
  const L reflected = flux_factor[0] * mu0 * surface_reflectance[0];
  const L b1 = reflected * transmittance_once((do_optical_deltam_scaling ? scaled_depth : raw_depth) / mu0);
  const L b2 = reflected * transmittance_once(scaled_depth / mu0);
  const int levels = nlay + 1;
  // Depths below each level, summed from the surface up: exactly 0 under
  // empty layers and never negative, where the total less the layers above
  // leaves a rounding of either sign (whose exp(-x / c) overflows for a tiny c).
  L exact_depth = L(T(0));
  scaled_depth = L(T(0));
  for (int k = nlay; k >= 0; --k) {
    if (k < nlay) {
      const L scaled = (L(T(1)) - omega[k] * scaling[k]) * tau[k];
      exact_depth = exact_depth + (do_optical_deltam_scaling ? scaled : tau[k]);
      scaled_depth = scaled_depth + scaled;
    }
    // No depth above: the beam itself; beyond the cut-off: nothing; between
    // (and NaN, which stays NaN): the exponential integrals.
    const M empty = exact_depth <= L(T(0));
    const M deep = exact_depth > L(exp_cutoff<T>());
    const M between = Lane<L>::negate(Lane<L>::either(empty, deep));
    L up = select<L>(empty, b1, L(T(0)));
    L mean = select<L>(empty, b1 / L(T(2)), L(T(0)));
    if (any_lane<L>(between)) {
      // Diffuse transmission of an isotropic source: 2 E3 for the flux, E2 / 2 for the mean.
      const L x = select<L>(between, exact_depth, L(T(1)));
      const L e = lane_exp_once(-x);
      const L e2 = e - x * exponential_integral_e1(x, e);
      up = select<L>(between, b1 * (e - x * e2), up);
      mean = select<L>(between, e2 * b1 / L(T(2)), mean);
    }
    const L two_stream = transmittance_once(scaled_depth / stream_value);
    const L correction = up - (L(T(2)) * stream_value) * b2 * two_stream;
    out[k] = correction;
    out[levels + k] = L(T(0));
    out[2 * levels + k] = correction;
    out[3 * levels + k] = mean / L(pi<T>()) - (two_stream * b2) / L(two_pi);
  }
}

// ---- thermal first-order row --------------------------------------------------------------

// Share of the Planck source a layer emits: its absorptance 1 - w, with
// source delta-M scaling (1 - w) / (1 - w f). w f = 1 needs w = 1: a layer
// that absorbs nothing emits nothing, so its 0/0 is 0 (the two-stream rows
// treat it as empty).
template <typename L>
TARNEL_HD L emission_factor(const L& w, const L& f, bool do_source_deltam_scaling) {
  using T = LaneScalar<L>;
  const L absorbed = L(T(1)) - w;
  if (!do_source_deltam_scaling) {
    return absorbed;
  }
  const L keep = L(T(1)) - w * f;
  return select<L>(keep != L(T(0)), absorbed / keep, L(T(0)));
}

TARNEL_HD inline int64_t thermal_fo_workspace(int nlay) { return 2 * clamped_layers(nlay) + 8; }

template <typename T>
struct ThermalFoGeometry {
  int nfine;
  const T* layer_thickness;
  const T* xfine;
  const T* wfine;
  const T* cota;
  const T* cotfine;
  const T* csqfine;

  TARNEL_HD static ThermalFoGeometry from(const ThermalFoParams& p) {
    return {p.nfine,
            static_cast<const T*>(p.layer_thickness),
            static_cast<const T*>(p.xfine),
            static_cast<const T*>(p.wfine),
            static_cast<const T*>(p.cota),
            static_cast<const T*>(p.cotfine),
            static_cast<const T*>(p.csqfine)};
  }
};

// One layer as the thermal line-of-sight row sees it: optical thickness d,
// emission factor s, Planck source b0 + b1 t linear in the optical depth t
// below the layer top (b0 = B_n s, b1 = (B_{n+1} - B_n) s / d, 0 for an
// empty layer) and extinction per unit height k = d / dz.
template <typename L>
struct ThermalFoLayer {
  L depth;
  L factor;
  L b0;
  L b1;
  L k;
};

template <typename L>
TARNEL_HD ThermalFoLayer<L> thermal_fo_layer(const L& tau, const L& w, const L& f, const L& planck_top,
                                             const L& planck_bottom, LaneScalar<L> thickness,
                                             bool do_optical_deltam_scaling, bool do_source_deltam_scaling) {
  using T = LaneScalar<L>;
  const L depth = do_optical_deltam_scaling ? tau * (L(T(1)) - f * w) : tau;
  const L source_factor = emission_factor(w, f, do_source_deltam_scaling);
  const L b0 = planck_top * source_factor;
  const L b1 = select<L>(depth != L(T(0)), ((planck_bottom - planck_top) / depth) * source_factor, L(T(0)));
  return {depth, source_factor, b0, b1, depth / L(thickness)};
}

// Emission of layer n seen from its top, and the layer's transmittance.
// Nadir: S = sum_j (k x_j b1 + b0) k exp(-k x_j) w_j over the fine heights x_j
// below the top, T = exp(-d). Slant, with the path g = k rayconv per unit of
// cotangent: S = sum_j exp(-(cota_n - cotfine_j) g) (k x_j b1 + b0) g csq_j w_j,
// T = exp(-(cota_n - cota_{n+1}) g). Both T are cut off beyond exp_cutoff.
template <typename L>
TARNEL_HD L thermal_fo_layer_transmittance(int n, const ThermalFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                                           const L& rayconv, const ThermalFoLayer<L>& layer) {
  return do_nadir ? transmittance(layer.depth) : transmittance(L(geo.cota[n] - geo.cota[n + 1]) * (layer.k * rayconv));
}

template <typename L>
TARNEL_HD L thermal_fo_layer_emission(int nlay, int n, const ThermalFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                                      const L& rayconv, const ThermalFoLayer<L>& layer, L& layer_trans) {
  using T = LaneScalar<L>;
  const L k = layer.k;
  L sum = L(T(0));
  layer_trans = thermal_fo_layer_transmittance(n, geo, do_nadir, rayconv, layer);
  if (do_nadir) {
    for (int j = 0; j < geo.nfine; ++j) {
      const int64_t e = static_cast<int64_t>(j) * nlay + n;
      const L kx = k * L(geo.xfine[e]);
      sum = add_point(sum, to_sum(L((kx * layer.b1 + layer.b0) * k)) * lane_sum_exp(-kx) * table_sum<L>(geo.wfine[e]));
    }
  } else {
    const L g = k * rayconv;
    for (int j = 0; j < geo.nfine; ++j) {
      const int64_t e = static_cast<int64_t>(j) * nlay + n;
      const L kx = k * L(geo.xfine[e]);
      sum = add_point(sum, lane_sum_exp(-(L(geo.cota[n] - geo.cotfine[e]) * g)) *
                               to_sum(L((kx * layer.b1 + layer.b0) * g * L(geo.csqfine[e]) * L(geo.wfine[e]))));
    }
  }
  return sum;
}

// Upwelling thermal radiance along a line of sight, emission only: each layer
// emits a Planck source linear in optical depth, attenuated along the line of
// sight; the surface adds its emission through the whole column. L is the
// lane type (common.h); the geometry is the call's.
template <typename L>
TARNEL_HD void thermal_fo_row(int nlay, const ThermalFoGeometry<LaneScalar<L>>& geo, bool do_nadir,
                              bool do_optical_deltam_scaling, bool do_source_deltam_scaling, const L* tau,
                              const L* omega, const L* scaling, const L* planck, const L* surfbb,
                              const L* emissivity, L rayconv, bool return_components, bool return_profile, L* out,
                              char* workspace) {
  using T = LaneScalar<L>;
  L* source = reinterpret_cast<L*>(workspace);
  L* layer_trans = source + nlay;
  L atmosphere = L(T(0));
  L above = L(T(1));  // transmittance from the top down to the current layer
  for (int n = 0; n < nlay; ++n) {
    const ThermalFoLayer<L> layer = thermal_fo_layer(tau[n], omega[n], scaling[n], planck[n], planck[n + 1],
                                                     geo.layer_thickness[n], do_optical_deltam_scaling,
                                                     do_source_deltam_scaling);
    source[n] = thermal_fo_layer_emission(nlay, n, geo, do_nadir, rayconv, layer, layer_trans[n]);
    atmosphere = source[n] * above + atmosphere;
    above = above * layer_trans[n];
  }

  if (!return_profile) {
    const L surface = emissivity[0] * (surfbb[0] * above);
    write_first_order(nlay, return_components, false, 0, atmosphere, surface, atmosphere + surface, out);
    return;
  }
  L surface = surfbb[0] * emissivity[0];
  L emitted = L(T(0));
  write_first_order(nlay, return_components, true, nlay, L(T(0)), surface, surface, out);
  for (int n = nlay - 1; n >= 0; --n) {
    emitted = emitted * layer_trans[n] + source[n];
    surface = surface * layer_trans[n];
    write_first_order(nlay, return_components, true, n, emitted, surface, emitted + surface, out);
  }
}

// ---- thermal first-order flux correction ---------------------------------------------------

TARNEL_HD inline int64_t thermal_fo_flux_correction_workspace(int nlay) { return 5 * clamped_layers(nlay) + 10; }

// The packed cotangents of a first-order backward row: tau, omega and
// scaling (nlay each), then a fourth input's (exact_scatter, planck).
template <typename L>
struct FirstOrderCotangents {
  L* tau;
  L* omega;
  L* scaling;
  L* fourth;
  TARNEL_HD FirstOrderCotangents(L* grad, int nlay)
      : tau(grad), omega(grad + nlay), scaling(grad + 2 * nlay), fourth(grad + 3 * nlay) {}
};

// A layer whose optical path along the direction is at most this passes the
// radiances through.
constexpr double kThinPath = 1e-10;
// Below this path, 1 - exp(-e) and the terms built on it are taken from their
// series, where the closed forms would cancel.
constexpr double kSeriesPath = 1e-4;

// Emission-only radiances along direction cosine mu: upward from the surface
// value, downward from zero at the top; each layer's source is linear in
// optical depth. A layer whose path is thin (e <= 1e-10) is passed over; a
// NaN path is not thin, so that a NaN the caller put in a layer spoils the
// row as it does every other row, instead of making the layer transparent. L
// is the lane type (common.h).
template <typename L>
TARNEL_HD void thermal_fo_profiles_for_mu(int nlay, const L* depth, const L* source, const L* slope, const L& mu,
                                          const L& surface, L* up, L* down) {
  using T = LaneScalar<L>;
  using M = LaneMask<L>;
  const T thin = T(kThinPath);
  const T series = T(kSeriesPath);
  auto layer = [&](int n, L& t, L& g, L& e) {
    e = depth[n] / mu;
    const M beyond = e > L(exp_cutoff<T>());
    t = select<L>(beyond, L(T(0)), lane_exp(-e));
    // 1 - exp(-e) without cancellation for small e
    const L g_series =
        (L(T(1)) - (L(T(0.5)) - (L(T(0.16666666666666666)) - e * L(T(0.041666666666666664))) * e) * e) * e;
    g = select<L>(beyond, L(T(1)), select<L>(lane_abs(e) < L(series), g_series, L(T(1)) - t));
  };
  L intensity = surface;
  up[nlay] = surface;
  for (int n = nlay - 1; n >= 0; --n) {
    L t, g, e;
    layer(n, t, g, e);
    intensity = select<L>(Lane<L>::negate(e <= L(thin)), intensity * t + ((g / e - t) * (depth[n] * slope[n]) + g * source[n]),
                          intensity);
    up[n] = intensity;
  }
  L downward = L(T(0));
  down[0] = L(T(0));
  for (int n = 0; n < nlay; ++n) {
    L t, g, e;
    layer(n, t, g, e);
    downward = select<L>(Lane<L>::negate(e <= L(thin)), (L(T(1)) - g / e) * (depth[n] * slope[n]) + g * source[n] + t * downward,
                         downward);
    down[n + 1] = downward;
  }
}

template <typename L>
TARNEL_HD void thermal_fo_flux_correction_row(int nlay, LaneScalar<L> stream_value, bool do_optical_deltam_scaling,
                                              bool do_source_deltam_scaling, int n_mu,
                                              const LaneScalar<L>* mu_nodes, const LaneScalar<L>* mu_weights,
                                              const L* tau, const L* omega, const L* scaling, const L* planck,
                                              const L* surfbb, const L* emissivity, L* out, char* workspace) {
  using T = LaneScalar<L>;
  const T two_pi = T(6.283185307179586);
  const T floor = T(1e-12);
  const int levels = nlay + 1;
  L* depth = reinterpret_cast<L*>(workspace);
  L* source = depth + nlay;
  L* slope = source + nlay;
  L* up = slope + nlay;
  L* down = up + levels;
  for (int l = 0; l < 4 * levels; ++l) {
    out[l] = L(T(0));
  }
  for (int n = 0; n < nlay; ++n) {
    const L w = omega[n];
    const L f = scaling[n];
    depth[n] = do_optical_deltam_scaling ? tau[n] * (L(T(1)) - w * f) : tau[n];
    depth[n] = select<L>(depth[n] <= L(T(0)), L(floor), depth[n]);
    const L s = emission_factor(w, f, do_source_deltam_scaling);
    source[n] = planck[n] * s;
    slope[n] = (planck[n + 1] - planck[n]) * s / depth[n];
  }
  const L surface = surfbb[0] * emissivity[0];
  L* up_block = out;
  L* down_block = out + levels;
  L* net_block = out + 2 * levels;
  L* mean_block = out + 3 * levels;
  for (int i = 0; i < n_mu; ++i) {
    const T mu = mu_nodes[i];
    const T weight = mu_weights[i];
    thermal_fo_profiles_for_mu(nlay, depth, source, slope, L(mu), surface, up, down);
    for (int k = 0; k < levels; ++k) {
      up_block[k] = up_block[k] + L(two_pi * weight * mu) * up[k];
      down_block[k] = down_block[k] + L(two_pi * weight * mu) * down[k];
      mean_block[k] = mean_block[k] + L(weight * T(0.5)) * (up[k] + down[k]);
    }
  }
  // Subtract the two-stream representation of the same emission.
  thermal_fo_profiles_for_mu(nlay, depth, source, slope, L(stream_value), surface, up, down);
  for (int k = 0; k < levels; ++k) {
    up_block[k] = up_block[k] - up[k] * L(two_pi * stream_value);
    down_block[k] = down_block[k] - down[k] * L(two_pi * stream_value);
    mean_block[k] = mean_block[k] - (up[k] + down[k]) * L(T(0.5));
    net_block[k] = up_block[k] - down_block[k];
  }
  // Levels above an empty layer repeat the level below it.
  for (int n = nlay - 1; n >= 0; --n) {
    const L thickness = do_optical_deltam_scaling ? tau[n] * (L(T(1)) - omega[n] * scaling[n]) : tau[n];
    const LaneMask<L> empty = thickness <= L(T(0));
    up_block[n] = select<L>(empty, up_block[n + 1], up_block[n]);
    down_block[n] = select<L>(empty, down_block[n + 1], down_block[n]);
    mean_block[n] = select<L>(empty, mean_block[n + 1], mean_block[n]);
    net_block[n] = select<L>(empty, up_block[n] - down_block[n], net_block[n]);
  }
}

// ---- row models of the first-order backends (rows/row_model.h) ----------------------------

// Rows whose domain is that of their layers' tau, omega and scaling.
template <typename P, typename O>
struct FirstOrderRowModel : RowModel<P, O> {
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const P&) {
    return first_order_fault<T, O>(row, nlay);
  }
  template <typename L, typename Row>
  static LaneMask<L> screen(const Row& row, int nlay, const P&) {
    return first_order_screen<L, O>(row, nlay);
  }
};

// Line-of-sight rows: radiance with optional components and profile; each
// layer of the geometry table (Thickness, a member of the record) must have a
// positive thickness, which the CPU entries test before the call, so the
// lanes screen the layers alone.
template <typename P, typename O, const void* P::*Thickness>
struct LineOfSightRows : FirstOrderRowModel<P, O> {
  TARNEL_HD static int64_t width(int nlay, const P& p) {
    return first_order_width(nlay, p.return_components, p.return_profile);
  }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const P& p) {
    return line_of_sight_fault<T, O>(row, nlay, p.*Thickness);
  }
};

struct SolarFoRows : LineOfSightRows<SolarFoParams, SolarFoOperands, &SolarFoParams::inv_layer_thickness> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params& p) { return solar_fo_workspace(nlay, p.return_profile); }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = SolarFoOperands;
    solar_fo_row<L>(nlay, SolarFoGeometry<LaneScalar<L>>::from(p), p.do_nadir, p.return_components,
                    p.return_profile, broadcast<L>(p.mu0), broadcast<L>(p.rayconv), row.template in<L>(O::tau),
                    row.template in<L>(O::omega), row.template in<L>(O::scaling), row.template in<L>(O::albedo),
                    row.template in<L>(O::flux_factor), row.template in<L>(O::exact_scatter), row.template out<L>(),
                    workspace);
  }
};

struct ThermalFoRows : LineOfSightRows<ThermalFoParams, ThermalFoOperands, &ThermalFoParams::layer_thickness> {
  static constexpr const char* kCpuName = "tarnel_thermal_fo_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_fo_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_fo_workspace(nlay); }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = ThermalFoOperands;
    thermal_fo_row<L>(nlay, ThermalFoGeometry<LaneScalar<L>>::from(p), p.do_nadir, p.do_optical_deltam_scaling,
                      p.do_source_deltam_scaling, row.template in<L>(O::tau), row.template in<L>(O::omega),
                      row.template in<L>(O::scaling), row.template in<L>(O::planck), row.template in<L>(O::surfbb),
                      row.template in<L>(O::emissivity), broadcast<L>(p.rayconv), p.return_components,
                      p.return_profile, row.template out<L>(), workspace);
  }
};

// Flux corrections: four blocks (up, down, mean, net) at every level.
template <typename P, typename O>
struct FluxCorrectionRows : FirstOrderRowModel<P, O> {
  TARNEL_HD static int64_t width(int nlay, const P&) { return 4 * (static_cast<int64_t>(nlay) + 1); }
};

// Without scratch: its CUDA backend is the one elementwise launch.
struct SolarFoFluxCorrectionRows : FluxCorrectionRows<SolarFoFluxParams, SolarFoFluxOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_flux_correction_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_flux_correction_cuda";
  TARNEL_HD static int64_t workspace(int, const Params&) { return 0; }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char*) {
    using O = SolarFoFluxOperands;
    solar_fo_flux_correction_row<L>(nlay, broadcast<L>(p.stream_value), broadcast<L>(p.mu0),
                                    p.do_optical_deltam_scaling, row.template in<L>(O::tau),
                                    row.template in<L>(O::omega), row.template in<L>(O::scaling),
                                    row.template in<L>(O::surface_reflectance), row.template in<L>(O::flux_factor),
                                    row.template out<L>());
  }
};

struct ThermalFoFluxCorrectionRows : FluxCorrectionRows<ThermalFoFluxParams, ThermalFoOperands> {
  static constexpr const char* kCpuName = "tarnel_thermal_fo_flux_correction_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_fo_flux_correction_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_fo_flux_correction_workspace(nlay); }
  // The correction also divides by its quadrature cosines: (0, 1].
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params& p) {
    const T* mu = static_cast<const T*>(p.mu_nodes);
    for (int i = 0; i < p.n_mu; ++i) {
      if (finite_outside(mu[i], T(0), T(1)) || mu[i] == T(0)) {
        return {DomainFault::mu_node_range, i};
      }
    }
    return first_order_fault<T, ThermalFoOperands>(row, nlay);
  }
  // A call-wide node outside (0, 1] sends every row to the exact test.
  template <typename L, typename Row>
  static LaneMask<L> screen(const Row& row, int nlay, const Params& p) {
    using T = LaneScalar<L>;
    const T* mu = static_cast<const T*>(p.mu_nodes);
    bool nodes_outside = false;
    for (int i = 0; i < p.n_mu; ++i) {
      nodes_outside = nodes_outside || !(mu[i] > T(0) && mu[i] <= T(1));
    }
    return Lane<L>::either(first_order_screen<L, ThermalFoOperands>(row, nlay),
                           L(T(nodes_outside ? 1 : 0)) != L(T(0)));
  }
  template <typename L, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = ThermalFoOperands;
    using T = LaneScalar<L>;
    thermal_fo_flux_correction_row<L>(nlay, static_cast<T>(p.stream_value), p.do_optical_deltam_scaling,
                                      p.do_source_deltam_scaling, p.n_mu, static_cast<const T*>(p.mu_nodes),
                                      static_cast<const T*>(p.mu_weights), row.template in<L>(O::tau),
                                      row.template in<L>(O::omega), row.template in<L>(O::scaling),
                                      row.template in<L>(O::planck), row.template in<L>(O::surfbb),
                                      row.template in<L>(O::emissivity), row.template out<L>(), workspace);
  }
};

TARNEL_ROWS_END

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
template <typename T>
TARNEL_HD T beam_attenuation(int64_t layers, const T* extinction, const T* path, int64_t stride) {
  if (layers < 1) {
    return T(1);
  }
  T depth = T(0);
  for (int64_t k = 0; k < layers; ++k) {
    depth = depth + extinction[k] * path[k * stride];
  }
  return transmittance(depth);
}

// Upwelling single-scatter solar radiance in spherical shells: the beam
// reaches each fine point along its precomputed slant path, is scattered once
// towards the line of sight and attenuated up to the layer top; layers are
// then carried level by level to the top. The surface reflects the beam
// as a Lambertian reflector.
template <typename T>
TARNEL_HD void solar_fo_row(int nlay, const SolarFoGeometry<T>& geo, bool do_nadir, bool return_components,
                            bool return_profile, T mu0, T rayconv, const T* tau, const T* omega, const T* scaling,
                            const T* albedo, const T* flux_factor, const T* exact_scatter, T* out,
                            char* workspace) {
  const int n_all = nlay;
  const int nfine = geo.nfine;
  const int64_t fine_stride = static_cast<int64_t>(nfine) * nlay;
  T* extinction = reinterpret_cast<T*>(workspace);
  T* atmosphere_profile = extinction + nlay;
  T* surface_profile = atmosphere_profile + nlay;
  for (int n = 0; n < n_all; ++n) {
    extinction[n] = (T(1) - omega[n] * scaling[n]) * tau[n] * geo.inv_layer_thickness[n];
  }
  const T surface_beam = beam_attenuation(geo.ntrav_nl, extinction, geo.sunpathsnl, 1);
  T reflected = mu0 * T(4) * albedo[0] * surface_beam;
  T scattered = T(0);

  for (int n = nlay - 1; n >= 0; --n) {
    const int64_t points = table_count(geo.nfinedivs[n]);
    if (do_nadir) {
      SumType<T> source = SumType<T>(0);
      for (int64_t j = 0; j < points; ++j) {
        const int64_t e = j * nlay + n;
        const T beam = beam_attenuation(table_count(geo.ntraversefine[e]), extinction,
                                        geo.sunpathsfine + e, fine_stride);
        const T factor = beam * exact_scatter[n];
        source = static_cast<T>(source + sum_exp(-(geo.xfine[e] * extinction[n])) * SumType<T>(factor) *
                                             SumType<T>(geo.wfine[e]));
      }
      const T layer_trans = transmittance((T(1) - omega[n] * scaling[n]) * tau[n]);
      reflected = reflected * layer_trans;
      scattered = static_cast<T>(source) * extinction[n] + scattered * layer_trans;
    } else {
      const T g = extinction[n] * rayconv;
      // Slant layer transmittance: no cut-off on this path.
      const T layer_trans = row_exp(-((geo.cota[n] - geo.cota[n + 1]) * g));
      T source = T(0);
      for (int64_t j = 0; j < points; ++j) {
        const int64_t e = j * nlay + n;
        const T beam = beam_attenuation(table_count(geo.ntraversefine[e]), extinction,
                                        geo.sunpathsfine + e, fine_stride);
        source = source + beam * exact_scatter[n] * geo.csqfine[e] * row_exp(-((geo.cota[n] - geo.cotfine[e]) * g)) *
                              geo.wfine[e];
      }
      reflected = reflected * layer_trans;
      scattered = g * source + layer_trans * scattered;
    }
    if (return_profile) {
      atmosphere_profile[n] = scattered;
      surface_profile[n] = reflected;
    }
  }

  const T scale = T(0.25) * flux_factor[0] / pi<T>();
  if (!return_profile) {
    write_first_order(nlay, return_components, false, 0, scattered * scale, reflected * scale,
                      reflected * scale + scattered * scale, out);
    return;
  }
  for (int n = 0; n < nlay; ++n) {
    write_first_order(nlay, return_components, true, n, atmosphere_profile[n] * scale, surface_profile[n] * scale,
                      surface_profile[n] * scale + scale * atmosphere_profile[n], out);
  }
  const T surface = mu0 * T(4) * albedo[0] * surface_beam * scale;
  write_first_order(nlay, return_components, true, nlay, T(0), surface, surface, out);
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
// Lentz) beyond.
template <typename T>
TARNEL_HD T exponential_integral_e1(T x) {
  const T euler = T(0.5772156649015329);
  const T tolerance = T(1e-14);
  const int max_iterations = 100;
  if (x <= T(1)) {
    T sum = -row_log(x) - euler + x;
    const T abs_sum = sum < T(0) ? -sum : sum;
    if (x < abs_sum * tolerance) {
      return sum;
    }
    T p = -x;
    for (int i = 2; i <= max_iterations; ++i) {
      p = p * (-x / T(i));
      const T term = -p / T(i);
      sum = sum + term;
      const T abs_term = term < T(0) ? -term : term;
      const T abs_total = sum < T(0) ? -sum : sum;
      if (abs_term < abs_total * tolerance) {
        break;
      }
    }
    return sum;
  }
  const T tiny = T(1e-30);
  T b = x + T(1);
  T d = T(1) / b;
  T h = d;
  T c = T(1) / tiny;
  for (int i = 1; i <= max_iterations; ++i) {
    const T a = -T(i) * T(i);
    b = b + T(2);
    d = T(1) / (a * d + b);
    c = b + a / c;
    const T delta = c * d;
    h = h * delta;
    const T change = delta - T(1);
    if ((change < T(0) ? -change : change) <= tolerance) {
      break;
    }
  }
  return h * row_exp(-x);
}

// Four blocks of nlay + 1 level values: upward, downward (0), net (= upward)
// flux correction and mean-radiance correction for the surface-reflected
// beam, exact diffuse transmission minus its two-stream representation.
template <typename T>
TARNEL_HD void solar_fo_flux_correction_row(int nlay, T stream_value, T mu0, bool do_optical_deltam_scaling,
                                            const T* tau, const T* omega, const T* scaling,
                                            const T* surface_reflectance, const T* flux_factor, T* out) {
  const T two_pi = T(6.283185307179586);
  T scaled_depth = T(0);
  T raw_depth = T(0);
  for (int n = 0; n < nlay; ++n) {
    scaled_depth = scaled_depth + (T(1) - omega[n] * scaling[n]) * tau[n];
    raw_depth = raw_depth + tau[n];
  }
  T exact_depth = do_optical_deltam_scaling ? scaled_depth : raw_depth;
  const T reflected = flux_factor[0] * mu0 * surface_reflectance[0];
  const T b1 = reflected * transmittance(exact_depth / mu0);
  const T b2 = reflected * transmittance(scaled_depth / mu0);
  const int levels = nlay + 1;
  for (int k = 0; k < levels; ++k) {
    T up, mean;
    if (exact_depth <= T(0)) {
      up = b1;
      mean = b1 / T(2);
    } else if (exact_depth > exp_cutoff<T>()) {
      up = T(0);
      mean = T(0);
    } else {
      // Diffuse transmission of an isotropic source: 2 E3 for the flux, E2 / 2 for the mean.
      const T e = row_exp(-exact_depth);
      const T e2 = e - exact_depth * exponential_integral_e1(exact_depth);
      up = b1 * (e - exact_depth * e2);
      mean = e2 * b1 / T(2);
    }
    const T two_stream = transmittance(scaled_depth / stream_value);
    const T correction = up - (T(2) * stream_value) * b2 * two_stream;
    out[k] = correction;
    out[levels + k] = T(0);
    out[2 * levels + k] = correction;
    out[3 * levels + k] = mean / pi<T>() - (two_stream * b2) / two_pi;
    if (k < nlay) {
      const T scaled = (T(1) - omega[k] * scaling[k]) * tau[k];
      exact_depth = exact_depth - (do_optical_deltam_scaling ? scaled : tau[k]);
      scaled_depth = scaled_depth - scaled;
    }
  }
}

// ---- thermal first-order row --------------------------------------------------------------

// Share of the Planck source a layer emits: its absorptance 1 - w, with
// source delta-M scaling (1 - w) / (1 - w f). w f = 1 needs w = 1: a layer
// that absorbs nothing emits nothing, so its 0/0 is 0 (the two-stream rows
// treat it as empty).
template <typename T>
TARNEL_HD T emission_factor(T w, T f, bool do_source_deltam_scaling) {
  const T absorbed = T(1) - w;
  if (!do_source_deltam_scaling) {
    return absorbed;
  }
  const T keep = T(1) - w * f;
  return keep != T(0) ? absorbed / keep : T(0);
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

// Upwelling thermal radiance along a line of sight, emission only: each layer
// emits a Planck source linear in optical depth, attenuated along the line of
// sight; the surface adds its emission through the whole column.
template <typename T>
TARNEL_HD void thermal_fo_row(int nlay, const ThermalFoGeometry<T>& geo, bool do_nadir,
                              bool do_optical_deltam_scaling, bool do_source_deltam_scaling, const T* tau,
                              const T* omega, const T* scaling, const T* planck, const T* surfbb,
                              const T* emissivity, T rayconv, bool return_components, bool return_profile, T* out,
                              char* workspace) {
  T* source = reinterpret_cast<T*>(workspace);
  T* layer_trans = source + nlay;
  T atmosphere = T(0);
  T above = T(1);  // transmittance from the top down to the current layer
  for (int n = 0; n < nlay; ++n) {
    const T w = omega[n];
    const T f = scaling[n];
    const T depth = do_optical_deltam_scaling ? tau[n] * (T(1) - f * w) : tau[n];
    const T source_factor = emission_factor(w, f, do_source_deltam_scaling);
    const T b0 = planck[n] * source_factor;
    const T b1 = depth != T(0) ? ((planck[n + 1] - planck[n]) / depth) * source_factor : T(0);
    const T k = depth / geo.layer_thickness[n];
    SumType<T> sum = SumType<T>(0);
    if (do_nadir) {
      layer_trans[n] = transmittance(depth);
      for (int j = 0; j < geo.nfine; ++j) {
        const int64_t e = static_cast<int64_t>(j) * nlay + n;
        const T kx = k * geo.xfine[e];
        sum = static_cast<T>(sum + SumType<T>((kx * b1 + b0) * k) * sum_exp(-kx) * SumType<T>(geo.wfine[e]));
      }
    } else {
      const T g = k * rayconv;
      layer_trans[n] = transmittance((geo.cota[n] - geo.cota[n + 1]) * g);
      for (int j = 0; j < geo.nfine; ++j) {
        const int64_t e = static_cast<int64_t>(j) * nlay + n;
        const T kx = k * geo.xfine[e];
        sum = static_cast<T>(sum + sum_exp(-((geo.cota[n] - geo.cotfine[e]) * g)) *
                                       SumType<T>((kx * b1 + b0) * g * geo.csqfine[e] * geo.wfine[e]));
      }
    }
    source[n] = static_cast<T>(sum);
    atmosphere = source[n] * above + atmosphere;
    above = above * layer_trans[n];
  }

  if (!return_profile) {
    const T surface = emissivity[0] * (surfbb[0] * above);
    write_first_order(nlay, return_components, false, 0, atmosphere, surface, atmosphere + surface, out);
    return;
  }
  T surface = surfbb[0] * emissivity[0];
  T emitted = T(0);
  write_first_order(nlay, return_components, true, nlay, T(0), surface, surface, out);
  for (int n = nlay - 1; n >= 0; --n) {
    emitted = emitted * layer_trans[n] + source[n];
    surface = surface * layer_trans[n];
    write_first_order(nlay, return_components, true, n, emitted, surface, emitted + surface, out);
  }
}

// ---- thermal first-order flux correction ---------------------------------------------------

TARNEL_HD inline int64_t thermal_fo_flux_correction_workspace(int nlay) { return 5 * clamped_layers(nlay) + 10; }

// Emission-only radiances along direction cosine mu: upward from the surface
// value, downward from zero at the top; each layer's source is linear in
// optical depth.
template <typename T>
TARNEL_HD void thermal_fo_profiles_for_mu(int nlay, const T* depth, const T* source, const T* slope, T mu,
                                          T surface, T* up, T* down) {
  const T thin = T(1e-10);
  const T series = T(1e-4);
  auto layer = [&](int n, T& t, T& g, T& e) {
    e = depth[n] / mu;
    if (e > exp_cutoff<T>()) {
      t = T(0);
      g = T(1);
      return;
    }
    t = row_exp(-e);
    // 1 - exp(-e) without cancellation for small e
    g = (e < T(0) ? -e : e) < series ? (T(1) - (T(0.5) - (T(0.16666666666666666) - e * T(0.041666666666666664)) * e) * e) * e
                                     : T(1) - t;
  };
  T intensity = surface;
  up[nlay] = surface;
  for (int n = nlay - 1; n >= 0; --n) {
    T t, g, e;
    layer(n, t, g, e);
    if (e > thin) {
      intensity = intensity * t + ((g / e - t) * (depth[n] * slope[n]) + g * source[n]);
    }
    up[n] = intensity;
  }
  T downward = T(0);
  down[0] = T(0);
  for (int n = 0; n < nlay; ++n) {
    T t, g, e;
    layer(n, t, g, e);
    if (e > thin) {
      downward = (T(1) - g / e) * (depth[n] * slope[n]) + g * source[n] + t * downward;
    }
    down[n + 1] = downward;
  }
}

template <typename T>
TARNEL_HD void thermal_fo_flux_correction_row(int nlay, T stream_value, bool do_optical_deltam_scaling,
                                              bool do_source_deltam_scaling, int n_mu, const T* mu_nodes,
                                              const T* mu_weights, const T* tau, const T* omega, const T* scaling,
                                              const T* planck, const T* surfbb, const T* emissivity, T* out,
                                              char* workspace) {
  const T two_pi = T(6.283185307179586);
  const T floor = T(1e-12);
  const int levels = nlay + 1;
  T* depth = reinterpret_cast<T*>(workspace);
  T* source = depth + nlay;
  T* slope = source + nlay;
  T* up = slope + nlay;
  T* down = up + levels;
  for (int l = 0; l < 4 * levels; ++l) {
    out[l] = T(0);
  }
  for (int n = 0; n < nlay; ++n) {
    const T w = omega[n];
    const T f = scaling[n];
    depth[n] = do_optical_deltam_scaling ? tau[n] * (T(1) - w * f) : tau[n];
    depth[n] = depth[n] <= T(0) ? floor : depth[n];
    const T s = emission_factor(w, f, do_source_deltam_scaling);
    source[n] = planck[n] * s;
    slope[n] = (planck[n + 1] - planck[n]) * s / depth[n];
  }
  const T surface = surfbb[0] * emissivity[0];
  T* up_block = out;
  T* down_block = out + levels;
  T* net_block = out + 2 * levels;
  T* mean_block = out + 3 * levels;
  for (int i = 0; i < n_mu; ++i) {
    const T mu = mu_nodes[i];
    const T weight = mu_weights[i];
    thermal_fo_profiles_for_mu(nlay, depth, source, slope, mu, surface, up, down);
    for (int k = 0; k < levels; ++k) {
      up_block[k] = up_block[k] + two_pi * weight * mu * up[k];
      down_block[k] = down_block[k] + two_pi * weight * mu * down[k];
      mean_block[k] = mean_block[k] + (weight * T(0.5)) * (up[k] + down[k]);
    }
  }
  // Subtract the two-stream representation of the same emission.
  thermal_fo_profiles_for_mu(nlay, depth, source, slope, stream_value, surface, up, down);
  for (int k = 0; k < levels; ++k) {
    up_block[k] = up_block[k] - up[k] * (two_pi * stream_value);
    down_block[k] = down_block[k] - down[k] * (two_pi * stream_value);
    mean_block[k] = mean_block[k] - (up[k] + down[k]) * T(0.5);
    net_block[k] = up_block[k] - down_block[k];
  }
  // Levels above an empty layer repeat the level below it.
  for (int n = nlay - 1; n >= 0; --n) {
    const T thickness = do_optical_deltam_scaling ? tau[n] * (T(1) - omega[n] * scaling[n]) : tau[n];
    if (thickness <= T(0)) {
      up_block[n] = up_block[n + 1];
      down_block[n] = down_block[n + 1];
      mean_block[n] = mean_block[n + 1];
      net_block[n] = up_block[n] - down_block[n];
    }
  }
}

// ---- row models of the first-order backends (rows/row_model.h) ----------------------------

// Line-of-sight rows: radiance with optional components and profile; each
// layer of the geometry table (Thickness, a member of the record) must have a
// positive thickness.
template <typename P, typename O, const void* P::*Thickness>
struct LineOfSightRows : RowModel<P, O> {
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
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = SolarFoOperands;
    solar_fo_row<T>(nlay, SolarFoGeometry<T>::from(p), p.do_nadir, p.return_components, p.return_profile,
                    static_cast<T>(p.mu0), static_cast<T>(p.rayconv), row.template in<T>(O::tau),
                    row.template in<T>(O::omega), row.template in<T>(O::scaling), row.template in<T>(O::albedo),
                    row.template in<T>(O::flux_factor), row.template in<T>(O::exact_scatter), row.template out<T>(),
                    workspace);
  }
};

struct ThermalFoRows : LineOfSightRows<ThermalFoParams, ThermalFoOperands, &ThermalFoParams::layer_thickness> {
  static constexpr const char* kCpuName = "tarnel_thermal_fo_cpu";
  static constexpr const char* kCudaName = "tarnel_thermal_fo_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return thermal_fo_workspace(nlay); }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = ThermalFoOperands;
    thermal_fo_row<T>(nlay, ThermalFoGeometry<T>::from(p), p.do_nadir, p.do_optical_deltam_scaling,
                      p.do_source_deltam_scaling, row.template in<T>(O::tau), row.template in<T>(O::omega),
                      row.template in<T>(O::scaling), row.template in<T>(O::planck), row.template in<T>(O::surfbb),
                      row.template in<T>(O::emissivity), static_cast<T>(p.rayconv), p.return_components,
                      p.return_profile, row.template out<T>(), workspace);
  }
};

// Flux corrections: four blocks (up, down, mean, net) at every level.
template <typename P, typename O>
struct FluxCorrectionRows : RowModel<P, O> {
  TARNEL_HD static int64_t width(int nlay, const P&) { return 4 * (static_cast<int64_t>(nlay) + 1); }
};

// Without scratch: its CUDA backend is the one elementwise launch.
struct SolarFoFluxCorrectionRows : FluxCorrectionRows<SolarFoFluxParams, SolarFoFluxOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_flux_correction_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_flux_correction_cuda";
  TARNEL_HD static int64_t workspace(int, const Params&) { return 0; }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params&) {
    return first_order_fault<T, Operands>(row, nlay);
  }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char*) {
    using O = SolarFoFluxOperands;
    solar_fo_flux_correction_row<T>(nlay, static_cast<T>(p.stream_value), static_cast<T>(p.mu0),
                                    p.do_optical_deltam_scaling, row.template in<T>(O::tau),
                                    row.template in<T>(O::omega), row.template in<T>(O::scaling),
                                    row.template in<T>(O::surface_reflectance), row.template in<T>(O::flux_factor),
                                    row.template out<T>());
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
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = ThermalFoOperands;
    thermal_fo_flux_correction_row<T>(nlay, static_cast<T>(p.stream_value), p.do_optical_deltam_scaling,
                                      p.do_source_deltam_scaling, p.n_mu, static_cast<const T*>(p.mu_nodes),
                                      static_cast<const T*>(p.mu_weights), row.template in<T>(O::tau),
                                      row.template in<T>(O::omega), row.template in<T>(O::scaling),
                                      row.template in<T>(O::planck), row.template in<T>(O::surfbb),
                                      row.template in<T>(O::emissivity), row.template out<T>(), workspace);
  }
};

TARNEL_ROWS_END

// Plane-parallel solar first-order (single-scattering) radiance of one row.
#pragma once

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/row_model.h"

namespace tarnel_native {

// Scratch elements of T per row.
TARNEL_HD inline int64_t solar_fo_pp_workspace(int nlay) { return 5 * clamped_layers(nlay) + 9; }

// The direct beam (cosine mu0) is scattered once in every layer towards the
// view (cosine user_stream) and attenuated on its way up; the surface reflects
// the attenuated beam as a Lambertian reflector. Writes the top radiance, or
// with return_profile the radiance at levels 0..nlay.
template <typename T>
TARNEL_HD void solar_fo_pp_row(int nlay, T mu0, T user_stream, const T* tau, const T* omega,
                               const T* scaling, const T* surface_reflectance,
                               const T* flux_factor, const T* exact_scatter, T* out,
                               bool return_profile, char* workspace) {
  T* scaled_tau = reinterpret_cast<T*>(workspace);  // delta-M scaled optical thickness
  T* beam = scaled_tau + nlay;                      // beam transmittance top -> level, nlay + 1
  T* view = beam + nlay + 1;                        // layer transmittance along the view
  T* source = view + nlay;                          // single-scatter radiance leaving each layer top

  beam[0] = T(1);
  T depth = T(0);
  for (int n = 0; n < nlay; ++n) {
    scaled_tau[n] = (T(1) - omega[n] * scaling[n]) * tau[n];
    depth = depth + scaled_tau[n];
    beam[n + 1] = transmittance(depth / mu0);
  }

  // A horizontal view sees only the layer it lies in: nothing below shines through.
  const T horizontal = T(1e-12);
  const bool is_horizontal = (user_stream < T(0) ? -user_stream : user_stream) <= horizontal;
  for (int n = 0; n < nlay; ++n) {
    if (is_horizontal) {
      source[n] = beam[n] * exact_scatter[n];
      view[n] = T(0);
    } else {
      view[n] = transmittance(scaled_tau[n] / user_stream);
      const T layer_beam = beam[n] != T(0) ? beam[n + 1] / beam[n] : T(0);
      // Integral over the layer of the beam source seen through the view path.
      source[n] = (T(1) - layer_beam * view[n]) * (exact_scatter[n] * beam[n]) /
                  (user_stream / mu0 + T(1));
    }
  }

  T reflected = mu0 * T(4) * surface_reflectance[0] * beam[nlay];
  const T scale = T(0.25) * flux_factor[0] / pi<T>();
  T scattered = T(0);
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
}

struct SolarFoPpRows : RowModel<SolarFoPpParams, SolarFoPpOperands> {
  static constexpr const char* kCpuName = "tarnel_solar_fo_plane_parallel_cpu";
  static constexpr const char* kCudaName = "tarnel_solar_fo_plane_parallel_cuda";
  TARNEL_HD static int64_t workspace(int nlay, const Params&) { return solar_fo_pp_workspace(nlay); }
  TARNEL_HD static int64_t width(int nlay, const Params& p) { return p.return_profile ? nlay + 1 : 1; }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row& row, int nlay, const Params&) {
    return first_order_fault<T, Operands>(row, nlay);
  }
  template <typename T, typename Row>
  TARNEL_HD static void apply(const Row& row, int nlay, const Params& p, char* workspace) {
    using O = Operands;
    solar_fo_pp_row<T>(nlay, static_cast<T>(p.mu0), static_cast<T>(p.user_stream), row.template in<T>(O::tau),
                       row.template in<T>(O::omega), row.template in<T>(O::scaling),
                       row.template in<T>(O::surface_reflectance), row.template in<T>(O::flux_factor),
                       row.template in<T>(O::exact_scatter), row.template out<T>(), p.return_profile, workspace);
  }
};

}  // namespace tarnel_native

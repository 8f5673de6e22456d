// Parameter records: plain values handed by const reference to both backends
// and copied by value into the CUDA kernels, so both libraries must agree on
// their layout. Scalars travel as double and are rounded to the row's type
// at the row call.
#pragma once

#include <cstdint>

namespace tarnel_native {

struct SolarFoPpParams {
  double mu0;
  double user_stream;
  bool return_profile;
};

struct Thermal2sParams {
  double stream_value;
  double user_stream;
  double thermal_tcutoff;
  bool return_profile;
  bool return_fluxes;
  bool do_upwelling;
  bool do_dnwelling;
  bool use_brdf;
};

struct Thermal2sPropParams {
  int64_t nlay;
  int64_t nprop;
  double stream_value;
  double user_stream;
  double thermal_tcutoff;
  bool do_upwelling;
  bool do_dnwelling;
  bool use_brdf;
  bool reverse_layers;
};

// The three call-wide tables (chapman n x n, pxsq and px0x with two Fourier
// values each) are read by every row as the call's scalar type.
struct Solar2sParams {
  double stream_value;
  double x0;
  double user_stream;
  double user_secant;
  double azmfac;
  double px11;
  double ulp;
  bool return_profile;
  bool return_fluxes;
  bool do_upwelling;
  bool do_dnwelling;
  bool use_brdf;
  bool use_surface_leaving;
  bool sl_isotropic;
  bool plane_parallel_chapman;
  const void* chapman;
  const void* pxsq;
  const void* px0x;
};

struct Solar2sPropParams {
  int64_t nlay;
  int64_t nprop;
  double stream_value;
  double x0;
  double user_stream;
  double user_secant;
  double azmfac;
  double px11;
  double ulp;
  bool do_upwelling;
  bool do_dnwelling;
  bool use_brdf;
  bool use_surface_leaving;
  bool sl_isotropic;
  bool reverse_layers;
  bool plane_parallel_chapman;
  const void* chapman;
  const void* pxsq;
  const void* px0x;
};

}  // namespace tarnel_native

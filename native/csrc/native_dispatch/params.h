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

// Call-wide geometry tables travel as pointers: the floating ones are read as
// the call's scalar type, nfinedivs and ntraversefine as int64.
struct SolarFoParams {
  int32_t nfine;
  int32_t ntrav_nl;
  int32_t ntrav_max;
  bool do_nadir;
  bool return_components;
  bool return_profile;
  double mu0;
  double rayconv;
  const void* inv_layer_thickness;
  const void* sunpathsnl;
  const void* cota;
  const void* cotfine;
  const void* csqfine;
  const void* wfine;
  const void* xfine;
  const void* sunpathsfine;
  const void* nfinedivs;
  const void* ntraversefine;
};

struct SolarFoFluxParams {
  double stream_value;
  double mu0;
  bool do_optical_deltam_scaling;
};

struct ThermalFoFluxParams {
  double stream_value;
  bool do_optical_deltam_scaling;
  bool do_source_deltam_scaling;
  int32_t n_mu;
  const void* mu_nodes;
  const void* mu_weights;
};

struct ThermalFoParams {
  int32_t nfine;
  bool do_nadir;
  bool do_optical_deltam_scaling;
  bool do_source_deltam_scaling;
  bool return_components;
  bool return_profile;
  double rayconv;
  const void* layer_thickness;
  const void* xfine;
  const void* wfine;
  const void* cota;
  const void* cotfine;
  const void* csqfine;
};

}  // namespace tarnel_native

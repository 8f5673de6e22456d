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

}  // namespace tarnel_native

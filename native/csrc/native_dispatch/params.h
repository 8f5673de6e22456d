// Parameter records: plain values handed by const reference to both backends
// and copied by value into the CUDA kernels, so both libraries must agree on
// their layout. Scalars travel as double and are rounded to the row's type
// at the row call.
#pragma once

namespace tarnel_native {

struct SolarFoPpParams {
  double mu0;
  double user_stream;
  bool return_profile;
};

}  // namespace tarnel_native

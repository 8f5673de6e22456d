// Entry functions of the models, callable from Python through the module or
// directly by native code linked against it.
#pragma once

#include <ATen/core/Tensor.h>

#include "native_dispatch/backends.h"

namespace tarnel_native {

TARNEL_EXPORT at::Tensor solar_fo_plane_parallel(at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                                 at::Tensor surface_reflectance, at::Tensor flux_factor,
                                                 at::Tensor exact_scatter, double mu0, double user_stream,
                                                 bool return_profile);

}  // namespace tarnel_native

// CUDA backends of the plane-parallel solar first-order model and its gradient.
#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/rows/solar_fo_pp.h"
#include "native_dispatch/rows/solar_fo_pp_backward.h"

namespace tarnel_native {

TARNEL_CUDA_ROWS_BACKEND(solar_fo_plane_parallel, SolarFoPpRows)
TARNEL_CUDA_ROWS_BACKEND(solar_fo_plane_parallel_backward, SolarFoPpBackwardRows)

}  // namespace tarnel_native

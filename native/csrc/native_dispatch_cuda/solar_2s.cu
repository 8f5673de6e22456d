// CUDA backends of the solar two-stream models.
#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solar_2s_backward.h"

namespace tarnel_native {

TARNEL_CUDA_ROWS_BACKEND(solar_2s, Solar2sRows)
TARNEL_CUDA_ROWS_BACKEND(solar_2s_flux, Solar2sFluxRows)
TARNEL_CUDA_ROWS_BACKEND(solar_2s_prop_flux, Solar2sPropFluxRows)
TARNEL_CUDA_ROWS_BACKEND(solar_2s_backward, Solar2sBackwardRows)
TARNEL_CUDA_ROWS_BACKEND(solar_2s_flux_backward, Solar2sFluxBackwardRows)

}  // namespace tarnel_native

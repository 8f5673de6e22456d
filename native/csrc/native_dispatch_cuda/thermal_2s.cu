// CUDA backends of the thermal two-stream models.
#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/rows/thermal_2s.h"
#include "native_dispatch/rows/thermal_2s_backward.h"

namespace tarnel_native {

TARNEL_CUDA_ROWS_BACKEND(thermal_2s, Thermal2sRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_2s_flux, Thermal2sFluxRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_2s_backward, Thermal2sBackwardRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_2s_flux_backward, Thermal2sFluxBackwardRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_2s_prop_flux, Thermal2sPropFluxRows)

}  // namespace tarnel_native

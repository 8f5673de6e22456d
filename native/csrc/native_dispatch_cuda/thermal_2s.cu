// CUDA backends of the thermal two-stream models.
#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/rows/thermal_2s.h"
#include "native_dispatch/rows/thermal_2s_backward.h"

namespace tarnel_native {

void thermal_2s_cuda(at::TensorIterator& iter, const Thermal2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Thermal2sRows, iter, params);
}

void thermal_2s_flux_cuda(at::TensorIterator& iter, const Thermal2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Thermal2sFluxRows, iter, params);
}

void thermal_2s_backward_cuda(at::TensorIterator& iter, const Thermal2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Thermal2sBackwardRows, iter, params);
}

void thermal_2s_flux_backward_cuda(at::TensorIterator& iter, const Thermal2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Thermal2sFluxBackwardRows, iter, params);
}

void thermal_2s_prop_flux_cuda(at::TensorIterator& iter, const Thermal2sPropParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Thermal2sPropFluxRows, iter, params);
}

}  // namespace tarnel_native

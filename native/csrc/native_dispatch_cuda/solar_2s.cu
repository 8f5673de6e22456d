// CUDA backends of the solar two-stream models.
#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solar_2s_backward.h"

namespace tarnel_native {

void solar_2s_cuda(at::TensorIterator& iter, const Solar2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Solar2sRows, iter, params);
}

void solar_2s_flux_cuda(at::TensorIterator& iter, const Solar2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Solar2sFluxRows, iter, params);
}

void solar_2s_prop_flux_cuda(at::TensorIterator& iter, const Solar2sPropParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Solar2sPropFluxRows, iter, params);
}

void solar_2s_backward_cuda(at::TensorIterator& iter, const Solar2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Solar2sBackwardRows, iter, params);
}

void solar_2s_flux_backward_cuda(at::TensorIterator& iter, const Solar2sParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(Solar2sFluxBackwardRows, iter, params);
}

}  // namespace tarnel_native

// CUDA backends of the plane-parallel solar first-order model and its gradient.
#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/rows/solar_fo_pp.h"
#include "native_dispatch/rows/solar_fo_pp_backward.h"

namespace tarnel_native {

void solar_fo_plane_parallel_cuda(at::TensorIterator& iter, const SolarFoPpParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(SolarFoPpRows, iter, params);
}

void solar_fo_plane_parallel_backward_cuda(at::TensorIterator& iter, const SolarFoPpParams& params) {
  TARNEL_CUDA_CHUNK_BACKEND(SolarFoPpBackwardRows, iter, params);
}

}  // namespace tarnel_native

// CUDA backend of the plane-parallel solar first-order model.
#include <ATen/Dispatch.h>

#include "loops/loops.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/checks.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/solar_fo_pp.h"

namespace tarnel_native {

void solar_fo_plane_parallel_cuda(at::TensorIterator& iter, const SolarFoPpParams& params) {
  const RowDeviceGuard guard(iter.device(0));
  AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), "tarnel_solar_fo_plane_parallel_cuda", [&] {
    using T = scalar_t;
    const int nlay = row_length(iter);
    const SolarFoPpParams p = params;
    gpu_chunk_kernel<kMaxChunks, 7>(
        iter, workspace_bytes_for<T>(solar_fo_pp_workspace(nlay)),
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {
          const OffsetRow row{data, offsets};
          if (fill_nan_if(first_order_fault<T>(row, nlay), row.out<T>(), p.return_profile ? nlay + 1 : 1)) {
            return;
          }
          solar_fo_pp_apply<T>(row, nlay, p, workspace);
        });
  });
}

}  // namespace tarnel_native

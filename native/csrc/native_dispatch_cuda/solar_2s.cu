// CUDA backends of the solar two-stream models.
#include <ATen/Dispatch.h>

#include "loops/loops.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/checks.h"
#include "native_dispatch/rows/solar_2s.h"

namespace tarnel_native {

void solar_2s_cuda(at::TensorIterator& iter, const Solar2sParams& params) {
  const RowDeviceGuard guard(iter.device(0));
  AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), "tarnel_solar_2s_cuda", [&] {
    using T = scalar_t;
    const int nlay = row_length(iter);
    const Solar2sParams p = params;
    gpu_chunk_kernel<kMaxChunks, 12>(
        iter, workspace_bytes_for<T>(solar_2s_workspace(nlay)),
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {
          const OffsetRow row{data, offsets};
          if (fill_nan_if(solar_2s_fault<T>(row, nlay, p, true), row.out<T>(), two_stream_width(nlay, p.return_profile, p.return_fluxes))) {
            return;
          }
          solar_2s_apply<T>(row, nlay, p, workspace);
        });
  });
}

void solar_2s_flux_cuda(at::TensorIterator& iter, const Solar2sParams& params) {
  const RowDeviceGuard guard(iter.device(0));
  AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), "tarnel_solar_2s_flux_cuda", [&] {
    using T = scalar_t;
    const int nlay = row_length(iter);
    const Solar2sParams p = params;
    gpu_chunk_kernel<kMaxChunks, 12>(
        iter, workspace_bytes_for<T>(solar_2s_flux_workspace(nlay)),
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {
          const OffsetRow row{data, offsets};
          if (fill_nan_if(solar_2s_fault<T>(row, nlay, p, false), row.out<T>(), 2 * (nlay + 1))) {
            return;
          }
          solar_2s_flux_apply<T>(row, nlay, p, workspace);
        });
  });
}

void solar_2s_prop_flux_cuda(at::TensorIterator& iter, const Solar2sPropParams& params) {
  const RowDeviceGuard guard(iter.device(0));
  AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), "tarnel_solar_2s_prop_flux_cuda", [&] {
    using T = scalar_t;
    const int nlay = narrow_layers(params.nlay);
    const int nprop = narrow_layers(params.nprop);
    const Solar2sPropParams p = params;
    gpu_chunk_kernel<kMaxChunks, 9>(
        iter, workspace_bytes_for<T>(solar_2s_prop_flux_workspace(nlay)),
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {
          const OffsetRow row{data, offsets};
          if (fill_nan_if(solar_2s_prop_fault<T>(row, nlay, nprop, p), row.out<T>(), 2 * (nlay + 1))) {
            return;
          }
          solar_2s_prop_flux_apply<T>(row, nlay, nprop, p, workspace);
        });
  });
}

}  // namespace tarnel_native

// The CUDA backend of a row model (rows/row_model.h): one thread per row, a
// row outside the models' domain filled with NaN (raising would synchronise).
#pragma once

#include <ATen/Dispatch.h>

#include "loops/loops.cuh"
#include "native_dispatch/checks.h"
#include "native_dispatch/rows/row_model.h"

namespace tarnel_native {

// The row of Model at `row`, or NaN over its output where it leaves the domain.
template <typename Model, typename T, typename Row>
TARNEL_HD void checked_row(const Row& row, int nlay, const typename Model::Params& p, char* workspace) {
  if (!fill_nan_if(Model::template fault<T>(row, nlay, p), row.template out<T>(), Model::width(nlay, p))) {
    Model::template apply<T>(row, nlay, p, workspace);
  }
}

}  // namespace tarnel_native

// The body of <name>_cuda(iter, params) for a row model with scratch, through
// the chunk launcher. A macro rather than a function template so that the
// row lambda, and with it the kernel's symbol, belongs to the backend
// function that expands it.
#define TARNEL_CUDA_CHUNK_BACKEND(Model, iter, params)                                                     \
  const RowDeviceGuard guard((iter).device(0));                                                            \
  AT_DISPATCH_FLOATING_TYPES((iter).dtype(0), Model::kCudaName, [&] {                                      \
    using T = scalar_t;                                                                                    \
    const int nlay = Model::layers(row_length(iter), (params));                                           \
    const Model::Params p = (params);                                                                      \
    gpu_chunk_kernel<kMaxChunks, Model::Operands::arity>(                                                  \
        (iter), workspace_bytes_for<T>(Model::workspace(nlay, p)),                                        \
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {               \
          checked_row<Model, T>(OffsetRow{data, offsets}, nlay, p, workspace);                            \
        });                                                                                                \
  })

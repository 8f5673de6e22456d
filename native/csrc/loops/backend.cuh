// The CUDA backend of a row model (rows/row_model.h): one thread per row, a
// row outside the models' domain filled with NaN (raising would synchronise);
// a backward row's parts each written to its own output.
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

// The row at the operands data[k] + offsets[k]: a row of one part writes its
// output in place; a packed row (rows/row_model.h) writes into the scratch
// after its workspace (at `packed`, in elements), and each part is then
// copied to its output, operand j.
template <typename Model, typename T, int Count>
TARNEL_HD void parted_row(char* const* data, const uint32_t* offsets, const PartLayout<Count>& layout, int nlay,
                          const typename Model::Params& p, char* workspace, int64_t packed) {
  if constexpr (Count == 1) {
    checked_row<Model, T>(OffsetRow{data, offsets}, nlay, p, workspace);
  } else {
    T* row = reinterpret_cast<T*>(workspace) + packed;
    const OffsetRow inputs{data + Count - 1, offsets + Count - 1};
    checked_row<Model, T>(PackedRow<OffsetRow>{reinterpret_cast<char*>(row), inputs}, nlay, p, workspace);
    copy_parts(row, layout, [&](int j) { return reinterpret_cast<T*>(data[j] + offsets[j]); });
  }
}

// The scratch a packed row adds to the workspace.
template <typename Model>
int64_t packed_scratch(int nlay, const typename Model::Params& p) {
  return kOutputCount<Model> > 1 ? Model::width(nlay, p) : 0;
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
    const int64_t packed = Model::workspace(nlay, p);                                                      \
    const auto layout = part_layout<Model>(nlay, p);                                                       \
    gpu_chunk_kernel<kMaxChunks, Model::Operands::arity + kOutputCount<Model> - 1>(                        \
        (iter), workspace_bytes_for<T>(packed + packed_scratch<Model>(nlay, p)),                          \
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {               \
          parted_row<Model, T>(data, offsets, layout, nlay, p, workspace, packed);                        \
        });                                                                                                \
  })

// <name>_cuda of a row model through the chunk launcher, in one line.
#define TARNEL_CUDA_ROWS_BACKEND(name, Model)                                 \
  void name##_cuda(at::TensorIterator& iter, const Model::Params& params) { \
    TARNEL_CUDA_CHUNK_BACKEND(Model, iter, params);                          \
  }

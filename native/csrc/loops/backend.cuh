// The CUDA backend of a row model (rows/row_model.h): one thread per row, a
// row outside the models' domain filled with NaN (raising would synchronise);
// a backward row's parts each written to its own output.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include <ATen/Dispatch.h>

#include "loops/loops.cuh"
#include "native_dispatch/checks.h"
#include "native_dispatch/double_rows.h"
#include "native_dispatch/rows/row_model.h"

namespace tarnel_native {

// The row of Model at `row`, or NaN over its output where it leaves the
// domain; a float row that the model marks for double (HasDoubleRows) in
// double, over the scratch at `double_scratch`.
template <typename Model, typename T, typename Row>
TARNEL_HD void checked_row(const Row& row, int nlay, const typename Model::Params& p, char* workspace,
                           const typename Model::Params& wide = {},
                           const OperandLengths<Model::Operands::arity>* lengths = nullptr,
                           char* double_scratch = nullptr) {
  if (fill_nan_if(Model::template fault<T>(row, nlay, p), row.template out<T>(), Model::width(nlay, p))) {
    return;
  }
  if constexpr (std::is_same_v<T, float> && HasDoubleRows<Model>) {
    if (Model::needs_double(row, nlay, p) &&
        row_in_double<Model>(row, nlay, wide, *lengths, reinterpret_cast<double*>(double_scratch))) {
      return;
    }
  }
  Model::template apply<T>(row, nlay, p, workspace);
}

// Where a row's workspace slice puts its parts: the row's workspace, or for
// a float row that goes in double (a model with double rows) its double
// scratch in the same bytes (a row uses one of the two), then a packed row's
// scratch at `packed` (in elements of T).
template <typename Model, typename T>
struct RowSlices {
  int64_t packed;
  int bytes;
  OperandLengths<Model::Operands::arity> lengths;
};

template <typename Model, typename T>
RowSlices<Model, T> row_slices(int nlay, const typename Model::Params& p) {
  RowSlices<Model, T> s;
  s.lengths = operand_lengths<Model>(nlay, p);
  const int64_t workspace = Model::workspace(nlay, p);
  const int64_t doubles = std::is_same_v<T, float> && HasDoubleRows<Model> ? s.lengths.scratch(workspace) : 0;
  const int64_t shared = std::max(workspace * static_cast<int64_t>(sizeof(T)), doubles * 8);
  s.packed = (shared + 7) / 8 * 8 / static_cast<int64_t>(sizeof(T));
  const int64_t packed = kOutputCount<Model> > 1 ? Model::width(nlay, p) : 0;
  // Every slice starts on a double's boundary.
  s.bytes = workspace_bytes_for<char>(((s.packed + packed) * static_cast<int64_t>(sizeof(T)) + 7) / 8 * 8);
  return s;
}

// The row at the operands data[k] + offsets[k]: a row of one part writes its
// output in place; a packed row (rows/row_model.h) writes into its scratch,
// and each part is then copied to its output, operand j.
template <typename Model, typename T, int Count>
TARNEL_HD void parted_row(char* const* data, const uint32_t* offsets, const PartLayout<Count>& layout, int nlay,
                          const typename Model::Params& p, const typename Model::Params& wide, char* workspace,
                          const RowSlices<Model, T>& slices) {
  char* double_scratch = workspace;
  if constexpr (Count == 1) {
    checked_row<Model, T>(OffsetRow{data, offsets}, nlay, p, workspace, wide, &slices.lengths, double_scratch);
  } else {
    T* row = reinterpret_cast<T*>(workspace) + slices.packed;
    const OffsetRow inputs{data + Count - 1, offsets + Count - 1};
    checked_row<Model, T>(PackedRow<OffsetRow>{reinterpret_cast<char*>(row), inputs}, nlay, p, workspace, wide,
                          &slices.lengths, double_scratch);
    copy_parts(row, layout, [&](int j) { return reinterpret_cast<T*>(data[j] + offsets[j]); });
  }
}

// The record the double rows of a float call read: its tables widened, held
// in `keep` until the launch has been queued (the stream orders their reuse).
template <typename Model, typename T>
typename Model::Params double_row_params(const typename Model::Params& p, int nlay, const at::TensorIterator& iter,
                                         std::vector<at::Tensor>& keep) {
  if constexpr (std::is_same_v<T, float> && HasDoubleRows<Model>) {
    return widened_tables(p, nlay, iter.tensor(0), keep);
  }
  return p;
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
    std::vector<at::Tensor> keep;                                                                          \
    const Model::Params wide = double_row_params<Model, T>(p, nlay, (iter), keep);                         \
    const RowSlices<Model, T> slices = row_slices<Model, T>(nlay, p);                                      \
    const auto layout = part_layout<Model>(nlay, p);                                                       \
    gpu_chunk_kernel<kMaxChunks, Model::Operands::arity + kOutputCount<Model> - 1>(                        \
        (iter), slices.bytes,                                                                              \
        [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets, char* workspace) {               \
          parted_row<Model, T>(data, offsets, layout, nlay, p, wide, workspace, slices);                   \
        });                                                                                                \
  })

// <name>_cuda of a row model through the chunk launcher, in one line.
#define TARNEL_CUDA_ROWS_BACKEND(name, Model)                                 \
  void name##_cuda(at::TensorIterator& iter, const Model::Params& params) { \
    TARNEL_CUDA_CHUNK_BACKEND(Model, iter, params);                          \
  }

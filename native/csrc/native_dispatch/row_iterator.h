// The row iterator every runner builds: one iteration element per row,
// operand 0 the output, then the row inputs in the family's order.
#pragma once

#include <initializer_list>
#include <vector>

#include <ATen/TensorIterator.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "native_dispatch/rows/operands.h"

namespace tarnel_native {

// One input operand: a prepared tensor that the caller keeps alive (borrowed),
// or a view that the iterator must own.
struct RowInput {
  const at::Tensor* borrowed;
  at::Tensor owned;
};

// A contiguous (rows, k) tensor whose rows the kernel reads in place.
inline RowInput row_input(const at::Tensor& tensor) { return {&tensor, at::Tensor()}; }

// A per-row scalar (rows,), seen by the kernel as a row of one value.
inline RowInput row_scalar_input(const at::Tensor& tensor) {
  return {nullptr, tensor.view({tensor.size(0), 1})};
}

// The fresh (rows, width) output with the reference tensor's dtype and device.
at::Tensor empty_rows(const at::Tensor& reference, int64_t width);

at::TensorIterator make_row_iterator(const at::Tensor& out, const std::vector<RowInput>& inputs);

// A tensor bound to an operand of a list in rows/operands.h.
struct BoundOperand {
  int index;
  const at::Tensor* tensor;
};

// The row iterator of an operand list, from tensors bound by name in any
// order; a per-row value is seen as a row of one. Every operand must be bound
// exactly once.
template <typename Operands>
at::TensorIterator make_row_iterator(const at::Tensor& out, const std::vector<BoundOperand>& bound) {
  std::vector<RowInput> inputs(Operands::arity - 1, RowInput{nullptr, at::Tensor()});
  std::vector<bool> seen(Operands::arity, false);
  for (const BoundOperand& b : bound) {
    TORCH_INTERNAL_ASSERT(b.index > 0 && b.index < Operands::arity && !seen[b.index],
                          "operand bound twice or out of its list: ", b.index);
    seen[b.index] = true;
    inputs[b.index - 1] = Operands::kShapes[b.index] == OperandShape::value ? row_scalar_input(*b.tensor)
                                                                             : row_input(*b.tensor);
  }
  TORCH_INTERNAL_ASSERT(bound.size() == Operands::arity - 1u, "every operand must be bound");
  return make_row_iterator(out, inputs);
}

// Hands the iterator to the backend of the output's device.
template <typename Params>
void run_on_device(at::TensorIterator& iter, const Params& params,
                   void (*cpu_backend)(at::TensorIterator&, const Params&),
                   void (*cuda_backend)(at::TensorIterator&, const Params&)) {
  const c10::Device device = iter.device(0);
  if (device.is_cuda()) {
    cuda_backend(iter, params);
    return;
  }
  TORCH_CHECK(device.is_cpu(), "tarnel native backend supports CPU and CUDA tensors only");
  cpu_backend(iter, params);
}

}  // namespace tarnel_native

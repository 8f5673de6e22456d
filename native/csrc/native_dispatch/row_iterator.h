// The row iterator every runner builds: one iteration element per row, the
// outputs first (one, or one per part of a backward row), then the row
// inputs in the family's order.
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

// The fresh (rows, width) output with the reference tensor's dtype and device,
// in huge pages where the system grants them.
at::Tensor empty_rows(const at::Tensor& reference, int64_t width);

// A fresh cotangent of a part's shape: (rows, part_length) or, for a
// per-row value, (rows,).
at::Tensor empty_part(const at::Tensor& reference, OperandShape shape, int64_t nlay);

// The cotangents of a backward operand list, one fresh contiguous tensor per
// part, each shaped as its argument: (rows, nlay), (rows, nlay + 1), (rows,)
// or (rows, 2); the rows write every value.
template <typename Operands>
std::vector<at::Tensor> empty_parts(const at::Tensor& reference, int64_t nlay) {
  using Outputs = typename Operands::Outputs;
  std::vector<at::Tensor> parts;
  for (int j = 0; j < Outputs::count; ++j) {
    parts.push_back(empty_part(reference, Outputs::kShapes[j], nlay));
  }
  return parts;
}

// The cotangent of an argument with more values per row than its part, zero
// beyond them: a zero tensor of the argument's shape, whose leading values
// the rows then write in place of the part. An argument of the part's own
// shape takes the part itself.
at::Tensor widen_part(at::Tensor& part, const at::Tensor& argument);

// The outputs are (rows, k) tensors whose rows may be strided, or (rows,)
// tensors seen as rows of one.
at::TensorIterator make_row_iterator(const std::vector<at::Tensor>& outputs, const std::vector<RowInput>& inputs);

// A tensor bound to an operand of a list in rows/operands.h.
struct BoundOperand {
  int index;
  const at::Tensor* tensor;
};

// The row iterator of an operand list, from tensors bound by name in any
// order; a per-row value is seen as a row of one. Every operand must be bound
// exactly once. The outputs are the list's parts: the one output of a
// forward row, the cotangents of a backward one in part order.
template <typename Operands>
at::TensorIterator make_row_iterator(const std::vector<at::Tensor>& outputs, const std::vector<BoundOperand>& bound) {
  TORCH_INTERNAL_ASSERT(outputs.size() == static_cast<size_t>(Operands::Outputs::count), "one output per part");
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
  return make_row_iterator(outputs, inputs);
}

template <typename Operands>
at::TensorIterator make_row_iterator(const at::Tensor& out, const std::vector<BoundOperand>& bound) {
  return make_row_iterator<Operands>(std::vector<at::Tensor>{out}, bound);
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

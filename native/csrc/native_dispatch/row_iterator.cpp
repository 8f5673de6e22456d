#include "native_dispatch/row_iterator.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

namespace tarnel_native {

at::Tensor empty_rows(const at::Tensor& reference, int64_t width) {
  return at::empty({reference.size(0), width}, reference.options());
}

at::Tensor empty_values(const at::Tensor& reference) { return at::empty({reference.size(0)}, reference.options()); }

at::Tensor widen_part(at::Tensor& part, const at::Tensor& argument) {
  if (argument.sizes() == part.sizes()) {
    return part;
  }
  at::Tensor cotangent = at::zeros(argument.sizes(), part.options());
  part = cotangent.narrow(1, 0, part.size(1));
  return cotangent;
}

at::TensorIterator make_row_iterator(const std::vector<at::Tensor>& outputs, const std::vector<RowInput>& inputs) {
  // The static shape (rows, 1) with dimension 1 squashed makes each element a
  // whole row; operands of different widths are not compared with each other.
  at::TensorIteratorConfig config;
  config.resize_outputs(false).declare_static_shape({outputs[0].size(0), 1}, /*squash_dims=*/{1});
  for (const at::Tensor& out : outputs) {
    if (out.dim() == 1) {
      config.add_owned_output(out.view({out.size(0), 1}));
    } else {
      config.add_borrowed_output(out);
    }
  }
  for (const RowInput& input : inputs) {
    if (input.borrowed != nullptr) {
      config.add_borrowed_input(*input.borrowed);
    } else {
      config.add_owned_input(input.owned);
    }
  }
  return config.build();
}

}  // namespace tarnel_native

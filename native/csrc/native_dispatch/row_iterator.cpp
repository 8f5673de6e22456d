#include "native_dispatch/row_iterator.h"

#include <ATen/ops/empty.h>

namespace tarnel_native {

at::Tensor empty_rows(const at::Tensor& reference, int64_t width) {
  return at::empty({reference.size(0), width}, reference.options());
}

at::TensorIterator make_row_iterator(const at::Tensor& out, const std::vector<RowInput>& inputs) {
  // The static shape (rows, 1) with dimension 1 squashed makes each element a
  // whole row; operands of different widths are not compared with each other.
  at::TensorIteratorConfig config;
  config.resize_outputs(false)
      .declare_static_shape({out.size(0), out.size(1)}, /*squash_dims=*/{1})
      .add_borrowed_output(out);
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

#include "native_dispatch/row_iterator.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

namespace tarnel_native {

namespace {

constexpr uintptr_t kHugePageBytes = uintptr_t(1) << 21;

// The rows write a fresh output or cotangent once, first touching each of its
// pages: at 100 000 rows x 64 layers the page faults of 4 KiB pages take a
// flux call or a backward call about as long as its rows do (104 MB of float
// fluxes: 73 ms to allocate and touch, 13 ms in huge pages, on one thread of
// an AVX2 machine). Where the system grants huge pages on
// request (transparent_hugepage "madvise", as PyTorch's THP_MEM_ALLOC_ENABLE
// asks for its own allocations), each whole 2 MiB page of the tensor takes
// one fault instead. Advice only: refused, the pages stay small.
void ask_for_huge_pages(const at::Tensor& fresh) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (!fresh.is_cpu()) {
    return;
  }
  const auto first = reinterpret_cast<uintptr_t>(fresh.data_ptr());
  const uintptr_t begin = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (first + fresh.nbytes()) & ~(kHugePageBytes - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
}

}  // namespace

at::Tensor empty_rows(const at::Tensor& reference, int64_t width) {
  at::Tensor out = at::empty({reference.size(0), width}, reference.options());
  ask_for_huge_pages(out);
  return out;
}

at::Tensor empty_part(const at::Tensor& reference, OperandShape shape, int64_t nlay) {
  if (shape != OperandShape::value) {
    return empty_rows(reference, part_length(shape, nlay));
  }
  at::Tensor part = at::empty({reference.size(0)}, reference.options());
  ask_for_huge_pages(part);
  return part;
}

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
  // The outputs are owned (a reference count each): callers pass them in
  // temporary vectors, and iter.tensor(j) must outlive those.
  for (const at::Tensor& out : outputs) {
    config.add_owned_output(out.dim() == 1 ? out.view({out.size(0), 1}) : out);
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

// Argument checks shared by every entry function. Each throws a c10::Error
// carrying the caller's message (or the family name and a fixed tail).
#pragma once

#include <climits>
#include <initializer_list>
#include <cstdint>
#include <string>

#include <ATen/TensorIterator.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

namespace tarnel_native {

void check_not_nested(const at::Tensor& tensor, const std::string& message);
void check_same_shape(const at::Tensor& tensor, const at::Tensor& reference, const std::string& message);
void check_vector_size(const at::Tensor& tensor, int64_t n, const std::string& message);
void check_matrix_shape(const at::Tensor& tensor, int64_t rows, int64_t cols, const std::string& message);
void check_matrix_min_cols(const at::Tensor& tensor, int64_t rows, int64_t min_cols, const std::string& message);
void check_same_dtype_device(const at::Tensor& reference, const at::Tensor& tensor, const std::string& name);
void check_prop_inputs(const at::Tensor& prop, const std::string& name);

// The reference tensor of a family: floating and (rows, nlay).
void check_row_reference(const at::Tensor& tau, const std::string& name);

// A tensor argument with its name, as the entry's caller wrote it.
struct NamedTensor {
  const char* name;
  at::Tensor* tensor;
};

// Kernels read plain strided memory. Refuses, by name, the tensors that have
// none to read (sparse, nested, meta, quantized, complex), and materialises
// negative and conjugate views, whose stored bits are not their values.
void prepare_tensor_kinds(const std::string& entry, std::initializer_list<NamedTensor> tensors);

// Inline so that the CUDA library carries its own copy.
inline int64_t last_dim_size(const at::TensorBase& tensor) {
  TORCH_CHECK(tensor.dim() >= 1, "tarnel native kernels expect non-scalar row tensors");
  return tensor.size(-1);
}

// Row functions index layers with int; a longer row would wrap around.
inline int narrow_layers(int64_t n) {
  TORCH_CHECK(n <= INT_MAX, "tarnel native kernels support at most ", INT_MAX, " layers per row, got ", n);
  return static_cast<int>(n);
}

// Layer count of the iterator's rows (the last dimension of its first input).
inline int row_length(const at::TensorIteratorBase& iter) { return narrow_layers(last_dim_size(iter.input(0))); }

}  // namespace tarnel_native

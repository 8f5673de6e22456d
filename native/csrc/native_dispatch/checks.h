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
// The cotangent of a first-order radiance result as its forward call returned
// it, (rows,) with neither components nor profile, else (rows, width), of
// tau's dtype and device; checked and returned as (rows, width).
at::Tensor first_order_cotangent(const std::string& name, const at::Tensor& grad_out, const at::Tensor& tau,
                                 bool return_components, bool return_profile);
void check_prop_inputs(const at::Tensor& prop, const std::string& name);

// The reference tensor of a family: floating and (rows, nlay).
void check_row_reference(const at::Tensor& tau, const std::string& name);

// ---- argument checks as data ----------------------------------------------------------

// What an argument must look like, in the extents of the call: rows and
// layers of the reference (tau, or the property cube), and for some kinds
// another argument (`like`).
enum class Expect {
  like,             // the shape of `like`
  rows,             // (rows,)
  rows_levels,      // (rows, nlay + 1)
  rows_min_levels,  // (rows, k) with k >= nlay + 1
  rows_min_two,     // (rows, k) with k >= 2: one value per Fourier term
  layers,           // (nlay,)
  levels,           // (nlay + 1,)
  layers_square,    // (nlay, nlay)
  fourier,          // at least two values
  vector,           // any 1-d
  fine,             // (nfine, nlay)
  traversals,       // (ntrav_max, nfine, nlay), nfine the rows of `like`
  nonempty,         // at least one value
};

// Whose dtype and device an argument must have: the reference's, or int64 on
// the reference's device (index tables), or none tested (a second row of the
// same argument).
enum class DtypeRule { reference, int64, none };

// One row of an entry's check table: the argument, what it must look like
// and the message (after the family name) when it does not.
struct ArgumentCheck {
  const char* name;
  const at::Tensor* tensor;
  Expect expect;
  const char* message;
  const at::Tensor* like = nullptr;
  DtypeRule dtype = DtypeRule::reference;
};

struct CallExtents {
  int64_t rows;
  int64_t nlay;
};

// Runs a check table: every shape in table order, then the int64 tables'
// dtypes, then dtype and device against the reference, then the int64
// tables' devices. The first failing check raises its message.
void check_argument_table(const std::string& family, const at::Tensor& reference, CallExtents extents,
                          std::initializer_list<ArgumentCheck> table);

// The check table of a family whose reference is tau (rows, nlay), tau
// checked first; returns the extents.
CallExtents check_row_arguments(const std::string& family, const at::Tensor& tau,
                                std::initializer_list<ArgumentCheck> table);

// The same for a property cube (nwave, ncol, nlay, nprop): rows = nwave ncol.
CallExtents check_cube_arguments(const std::string& family, const at::Tensor& prop,
                                 std::initializer_list<ArgumentCheck> table);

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

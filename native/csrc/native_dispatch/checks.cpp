#include "native_dispatch/checks.h"

namespace tarnel_native {

// Nested tensors have no sizes to compare: refused under the shape's message.
void check_not_nested(const at::Tensor& tensor, const std::string& message) {
  TORCH_CHECK(!tensor.is_nested(), message, " (got a nested tensor)");
}

void check_same_shape(const at::Tensor& tensor, const at::Tensor& reference, const std::string& message) {
  check_not_nested(tensor, message);
  TORCH_CHECK(tensor.sizes().equals(reference.sizes()), message);
}

void check_vector_size(const at::Tensor& tensor, int64_t n, const std::string& message) {
  check_not_nested(tensor, message);
  TORCH_CHECK(tensor.dim() == 1 && tensor.size(0) == n, message);
}

void check_matrix_shape(const at::Tensor& tensor, int64_t rows, int64_t cols, const std::string& message) {
  check_not_nested(tensor, message);
  TORCH_CHECK(tensor.dim() == 2 && tensor.size(0) == rows && tensor.size(1) == cols, message);
}

void check_matrix_min_cols(const at::Tensor& tensor, int64_t rows, int64_t min_cols, const std::string& message) {
  check_not_nested(tensor, message);
  TORCH_CHECK(tensor.dim() == 2 && tensor.size(0) == rows && tensor.size(1) >= min_cols, message);
}

at::Tensor first_order_cotangent(const std::string& name, const at::Tensor& grad_out, const at::Tensor& tau,
                                 bool return_components, bool return_profile) {
  const int64_t rows = tau.size(0);
  const int64_t levels = tau.size(1) + 1;
  check_same_dtype_device(tau, grad_out, "grad_out");
  if (!return_components && !return_profile) {
    check_vector_size(grad_out, rows, name + " grad_out must have shape (rows,)");
    return grad_out.unsqueeze(1);
  }
  const std::string width = return_profile ? (return_components ? "3 (nlay + 1)" : "nlay + 1") : "3";
  check_matrix_shape(grad_out, rows, (return_profile ? levels : 1) * (return_components ? 3 : 1),
                     name + " grad_out must have shape (rows, " + width + ")");
  return grad_out;
}

void check_same_dtype_device(const at::Tensor& reference, const at::Tensor& tensor, const std::string& name) {
  TORCH_CHECK(reference.scalar_type() == tensor.scalar_type(), name, " tensors must share dtype");
  TORCH_CHECK(reference.device().type() == tensor.device().type() &&
                  reference.device().index() == tensor.device().index(),
              name, " tensors must share device");
}

void check_prop_inputs(const at::Tensor& prop, const std::string& name) {
  TORCH_CHECK(prop.is_floating_point(), name, " expects floating prop tensor");
  TORCH_CHECK(prop.dim() == 4, name, " prop must have shape (nwave, ncol, nlay, nprop)");
  TORCH_CHECK(prop.size(2) >= 1, name, " prop must contain at least one layer");
  TORCH_CHECK(prop.size(3) >= 3, name, " prop must contain tau, omega, and asymm channels");
}

namespace {

// What keeps a kernel from reading a tensor's values, or null.
const char* unreadable_kind(const at::Tensor& t) {
  if (t.is_nested()) {
    return "a nested tensor";
  }
  if (t.layout() != at::kStrided) {
    return "a sparse tensor";
  }
  if (!t.has_storage()) {
    // Wrappers of torch.func transforms (vmap, grad) hold no memory of
    // their own; reading one as plain memory would crash.
    return "a tensor without storage of its own (a torch.func transform such as vmap or grad)";
  }
  if (t.is_quantized()) {
    return "a quantized tensor";
  }
  if (t.is_complex()) {
    return "a complex tensor";
  }
  return nullptr;
}

}  // namespace

void prepare_tensor_kinds(const std::string& entry, std::initializer_list<NamedTensor> tensors) {
  for (const NamedTensor& named : tensors) {
    // Meta tensors and other devices have no values here: the backends'
    // device check, raised now, before anything tries to read them.
    const c10::Device device = named.tensor->device();
    TORCH_CHECK(device.is_cpu() || device.is_cuda(), "tarnel native backend supports CPU and CUDA tensors only");
    const char* kind = unreadable_kind(*named.tensor);
    TORCH_CHECK(kind == nullptr, entry, ": ", named.name, " is ", kind,
                "; the models read dense (strided) real tensors on the CPU or a CUDA device");
  }
  for (const NamedTensor& named : tensors) {
    *named.tensor = named.tensor->resolve_conj().resolve_neg();
  }
}

namespace {

void check_expected_shape(const ArgumentCheck& row, CallExtents e, const std::string& message) {
  const at::Tensor& t = *row.tensor;
  switch (row.expect) {
    case Expect::like:
      check_same_shape(t, *row.like, message);
      return;
    case Expect::rows:
      check_vector_size(t, e.rows, message);
      return;
    case Expect::rows_levels:
      check_matrix_shape(t, e.rows, e.nlay + 1, message);
      return;
    case Expect::rows_min_levels:
      check_matrix_min_cols(t, e.rows, e.nlay + 1, message);
      return;
    case Expect::rows_min_two:
      check_matrix_min_cols(t, e.rows, 2, message);
      return;
    case Expect::layers:
      check_vector_size(t, e.nlay, message);
      return;
    case Expect::levels:
      check_vector_size(t, e.nlay + 1, message);
      return;
    case Expect::layers_square:
      check_matrix_shape(t, e.nlay, e.nlay, message);
      return;
    case Expect::fourier:
      TORCH_CHECK(t.numel() >= 2, message);
      return;
    case Expect::vector:
      TORCH_CHECK(t.dim() == 1, message);
      return;
    case Expect::fine:
      check_not_nested(t, message);
      TORCH_CHECK(t.dim() == 2 && t.size(1) == e.nlay, message);
      return;
    case Expect::traversals:
      check_not_nested(t, message);
      TORCH_CHECK(t.dim() == 3 && t.size(1) == row.like->size(0) && t.size(2) == e.nlay, message);
      return;
    case Expect::nonempty:
      TORCH_CHECK(t.numel() >= 1, message);
      return;
  }
}

}  // namespace

void check_argument_table(const std::string& family, const at::Tensor& reference, CallExtents extents,
                          std::initializer_list<ArgumentCheck> table) {
  for (const ArgumentCheck& row : table) {
    check_expected_shape(row, extents, family + " " + row.message);
  }
  for (const ArgumentCheck& row : table) {
    if (row.dtype == DtypeRule::int64) {
      TORCH_CHECK(row.tensor->scalar_type() == at::kLong, family, " ", row.name, " must be int64");
    }
  }
  for (const ArgumentCheck& row : table) {
    if (row.dtype == DtypeRule::reference) {
      check_same_dtype_device(reference, *row.tensor, family);
    }
  }
  for (const ArgumentCheck& row : table) {
    if (row.dtype == DtypeRule::int64) {
      TORCH_CHECK(row.tensor->device() == reference.device(), family, " tensors must share device");
    }
  }
}

CallExtents check_row_arguments(const std::string& family, const at::Tensor& tau,
                                std::initializer_list<ArgumentCheck> table) {
  check_row_reference(tau, family);
  const CallExtents extents{tau.size(0), tau.size(1)};
  check_argument_table(family, tau, extents, table);
  return extents;
}

CallExtents check_cube_arguments(const std::string& family, const at::Tensor& prop,
                                 std::initializer_list<ArgumentCheck> table) {
  check_prop_inputs(prop, family);
  const CallExtents extents{prop.size(0) * prop.size(1), prop.size(2)};
  check_argument_table(family, prop, extents, table);
  return extents;
}

void check_row_reference(const at::Tensor& tau, const std::string& name) {
  TORCH_CHECK(tau.is_floating_point(), name, " expects floating tensors");
  TORCH_CHECK(tau.dim() == 2, name, " tau must have shape (rows, nlay)");
  check_not_nested(tau, name + " tau must have shape (rows, nlay)");
}

}  // namespace tarnel_native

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

void check_row_reference(const at::Tensor& tau, const std::string& name) {
  TORCH_CHECK(tau.is_floating_point(), name, " expects floating tensors");
  TORCH_CHECK(tau.dim() == 2, name, " tau must have shape (rows, nlay)");
  check_not_nested(tau, name + " tau must have shape (rows, nlay)");
}

}  // namespace tarnel_native

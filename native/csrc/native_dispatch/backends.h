// The backends of every model (TARNEL_BACKENDS in models.h): <name>_cpu in
// the module, <name>_cuda in libquendor. Both take the row iterator and the
// family's record.
#pragma once

#include <ATen/TensorIterator.h>

#include "native_dispatch/models.h"
#include "native_dispatch/params.h"

#define TARNEL_EXPORT __attribute__((visibility("default")))

namespace tarnel_native {

#define TARNEL_DECLARE_BACKENDS(name, record)                                  \
  void name##_cpu(at::TensorIterator& iter, const record& params);             \
  TARNEL_EXPORT void name##_cuda(at::TensorIterator& iter, const record& params);
TARNEL_BACKENDS(TARNEL_DECLARE_BACKENDS)
#undef TARNEL_DECLARE_BACKENDS

}  // namespace tarnel_native

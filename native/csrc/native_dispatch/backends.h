// The backends of every model: <name>_cpu in the module, <name>_cuda in
// libquendor. Both take the row iterator and the family's record.
#pragma once

#include <ATen/TensorIterator.h>

#include "native_dispatch/params.h"

#define TARNEL_EXPORT __attribute__((visibility("default")))

namespace tarnel_native {

void solar_fo_plane_parallel_cpu(at::TensorIterator& iter, const SolarFoPpParams& params);

TARNEL_EXPORT void solar_fo_plane_parallel_cuda(at::TensorIterator& iter, const SolarFoPpParams& params);

}  // namespace tarnel_native

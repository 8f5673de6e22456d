// Python access to what the tests need below the module's interface: the
// chunk plan of the CUDA launcher and the CUDA backends run on the host.
#include <torch/extension.h>

#include "loops/loops.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/row_iterator.h"

namespace py = pybind11;
namespace tn = tarnel_native;

namespace {

py::list chunk_plan(int64_t rows) {
  const auto plan = tn::plan_chunks<tn::kMaxChunks>(rows);
  py::list chunks;
  for (int k = 0; k < plan.count; ++k) {
    chunks.append(py::make_tuple(plan.first[k], plan.rows[k]));
  }
  return chunks;
}

int64_t chunk_workspace_rows(int64_t rows) { return tn::plan_chunks<tn::kMaxChunks>(rows).largest; }

// The caller passes the output and the inputs as the runner would see them;
// they may be non-contiguous views, which exercises the offset calculator.
at::Tensor solar_fo_plane_parallel(at::Tensor out, at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                   at::Tensor surface_reflectance, at::Tensor flux_factor,
                                   at::Tensor exact_scatter, double mu0, double user_stream, bool return_profile) {
  at::TensorIterator iter = tn::make_row_iterator(
      out, {tn::row_input(tau), tn::row_input(omega), tn::row_input(scaling),
            tn::row_scalar_input(surface_reflectance), tn::row_scalar_input(flux_factor),
            tn::row_input(exact_scatter)});
  tn::solar_fo_plane_parallel_cuda(iter, tn::SolarFoPpParams{mu0, user_stream, return_profile});
  return out;
}

}  // namespace

PYBIND11_MODULE(_tarnel_test_helpers, m) {
  m.def("chunk_plan", &chunk_plan);
  m.def("chunk_workspace_rows", &chunk_workspace_rows);
  py::module_ host = m.def_submodule("host_cuda", "CUDA backends in host execution mode");
  host.def("solar_fo_plane_parallel", &solar_fo_plane_parallel);
}

// Plane-parallel solar first-order model and its gradient: checks, runners,
// CPU backends.
#include <ATen/Dispatch.h>

#include "native_dispatch/checks.h"
#include "native_dispatch/cpu_loop.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/row_iterator.h"
#include "native_dispatch/value_checks.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/solar_fo_pp.h"
#include "native_dispatch/rows/solar_fo_pp_backward.h"

namespace tarnel_native {

namespace {

// Runs the plane-parallel first-order model and its gradient on rows of layered inputs. The
// forward entry checks shapes, kinds and the two cosines, then lets compute_checked combine the
// value check with the run. A runner allocates the output, binds the inputs to named operands and
// starts the CPU or CUDA kernel. The backward entry repeats the shape and kind checks, gives
// grad_out a column dimension if it lacks one, and returns six gradients. return_profile must be
// the same in both calls, since it sets the width of the output and of grad_out.
const std::string kName = "solar_fo_plane_parallel";

// Shared by the forward and backward entries, so a shape error in either is reported under the
// forward name. There are no geometry tables here: everything is per row or per row and layer.
void check_solar_fo_pp_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                              const at::Tensor& surface_reflectance, const at::Tensor& flux_factor,
                              const at::Tensor& exact_scatter) {
  check_row_arguments(
      kName, tau,
      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
       {"exact_scatter", &exact_scatter, Expect::like, "exact_scatter must match tau shape", &tau},
       {"surface_reflectance", &surface_reflectance, Expect::rows, "surface_reflectance must have shape (rows,)"},
       {"flux_factor", &flux_factor, Expect::rows, "flux_factor must have shape (rows,)"}});
}

// Expects contiguous inputs. The parameter record holds plain values, so nothing besides the
// operands has to outlive the run.
at::Tensor run_solar_fo_plane_parallel(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                                       const at::Tensor& surface_reflectance, const at::Tensor& flux_factor,
                                       const at::Tensor& exact_scatter, const SolarFoPpParams& params) {
  // The output keeps a column dimension even for a single value. With nlay = 20 a row has 21
  // columns for a profile and 1 otherwise.
  at::Tensor out = empty_rows(tau, params.return_profile ? tau.size(1) + 1 : 1);
  using O = SolarFoPpOperands;
  at::TensorIterator iter = make_row_iterator<O>(
      out, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling}, {O::surface_reflectance, &surface_reflectance},
            {O::flux_factor, &flux_factor}, {O::exact_scatter, &exact_scatter}});
  run_on_device(iter, params, solar_fo_plane_parallel_cpu, solar_fo_plane_parallel_cuda);
  return out;
}

// The cotangents of contiguous inputs, one per part of the backward operand
// list; grad_out is (rows, 1 or nlay + 1).
std::vector<at::Tensor> run_solar_fo_plane_parallel_backward(const at::Tensor& grad_out, const at::Tensor& tau,
                                                             const at::Tensor& omega, const at::Tensor& scaling,
                                                             const at::Tensor& surface_reflectance,
                                                             const at::Tensor& flux_factor,
                                                             const at::Tensor& exact_scatter,
                                                             const SolarFoPpParams& params) {
  using O = SolarFoPpBackwardOperands;
  // One gradient tensor per output part, sized from tau and filled by the kernel.
  const std::vector<at::Tensor> grads = empty_parts<O>(tau, tau.size(1));
  // grad_out is the last input and must be two-dimensional here, with the width that
  // params.return_profile implies.
  at::TensorIterator iter = make_row_iterator<O>(
      grads, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling},
              {O::surface_reflectance, &surface_reflectance}, {O::flux_factor, &flux_factor},
              {O::exact_scatter, &exact_scatter}, {O::grad_out, &grad_out}});
  run_on_device(iter, params, solar_fo_plane_parallel_backward_cpu, solar_fo_plane_parallel_backward_cuda);
  return grads;
}

}  // namespace

// Shapes come first because the later steps take the row and layer counts from tau for granted.
at::Tensor solar_fo_plane_parallel(TARNEL_PARAMS(solar_fo_plane_parallel)) {
  check_solar_fo_pp_inputs(tau, omega, scaling, surface_reflectance, flux_factor, exact_scatter);
  prepare_tensor_kinds(kName, {{"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                               {"surface_reflectance", &surface_reflectance}, {"flux_factor", &flux_factor},
                               {"exact_scatter", &exact_scatter}});
  check_cosine(kName, "mu0", mu0);
  // The view direction has its own check, separate from the one applied to mu0.
  check_view_cosine(kName, "user_stream", user_stream);
  // The lambdas capture the arguments by reference and must run before this call returns. The
  // first checks tau, omega and scaling; the second does the work.
  return compute_checked(kName, tau, [&] { check_first_order_values(kName, tau, omega, scaling); }, [&] {
    const SolarFoPpParams params{mu0, user_stream, return_profile};
    at::Tensor out = run_solar_fo_plane_parallel(tau.contiguous(), omega.contiguous(), scaling.contiguous(),
                                                 surface_reflectance.contiguous(), flux_factor.contiguous(),
                                                 exact_scatter.contiguous(), params);
    // Without a profile, the single column is dropped, so the caller gets (rows,) and not (rows,
    // 1).
    return return_profile ? out : out.select(1, 0);
  });
}

// Provides the CPU backend that run_solar_fo_plane_parallel names, with SolarFoPpRows doing the
// work on the rows.
TARNEL_CPU_ROWS_BACKEND(solar_fo_plane_parallel, SolarFoPpRows)

// Shapes and kinds only: the forward call that produced grad_out's result has
// checked the values.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> solar_fo_plane_parallel_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(solar_fo_plane_parallel)) {
  // Used by the grad_out and kind checks below; the shared shape check keeps the forward name.
  const std::string name = kName + "_backward";
  check_solar_fo_pp_inputs(tau, omega, scaling, surface_reflectance, flux_factor, exact_scatter);
  // grad_out must have the shape the forward call returned. With 5 rows and nlay = 20 that is (5,
  // 21) for a profile and (5,) otherwise. Either branch yields a list with one entry.
  check_row_arguments(name, tau,
                      {return_profile ? ArgumentCheck{"grad_out", &grad_out, Expect::rows_levels,
                                                      "grad_out must have shape (rows, nlay + 1)"}
                                      : ArgumentCheck{"grad_out", &grad_out, Expect::rows,
                                                      "grad_out must have shape (rows,)"}});
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                              {"surface_reflectance", &surface_reflectance}, {"flux_factor", &flux_factor},
                              {"exact_scatter", &exact_scatter}});
  // return_profile is passed on so that the rows know whether grad_out has nlay + 1 columns or
  // one.
  const SolarFoPpParams params{mu0, user_stream, return_profile};
  // unsqueeze(1) restores the column that the forward call dropped, turning (rows,) into (rows,
  // 1), so both cases reach the runner as two-dimensional.
  const std::vector<at::Tensor> g = run_solar_fo_plane_parallel_backward(
      (return_profile ? grad_out : grad_out.unsqueeze(1)).contiguous(), tau.contiguous(), omega.contiguous(),
      scaling.contiguous(), surface_reflectance.contiguous(), flux_factor.contiguous(), exact_scatter.contiguous(),
      params);
  using G = SolarFoPpBackwardOperands::Outputs;
  // The parts are picked by name and returned in the order of the tensor inputs; mu0 and
  // user_stream get no gradient.
  return {g[G::tau], g[G::omega], g[G::scaling], g[G::surface_reflectance], g[G::flux_factor], g[G::exact_scatter]};
}

// The CPU counterpart for the gradient, named by run_solar_fo_plane_parallel_backward.
TARNEL_CPU_ROWS_BACKEND(solar_fo_plane_parallel_backward, SolarFoPpBackwardRows)

}  // namespace tarnel_native

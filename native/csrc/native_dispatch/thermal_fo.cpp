// Thermal first-order model and the thermal first-order flux correction with
// its gradient: checks, runners, CPU backends.
#include <ATen/Dispatch.h>
#include <ATen/ops/zeros_like.h>

#include "native_dispatch/checks.h"
#include "native_dispatch/cpu_loop.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/row_iterator.h"
#include "native_dispatch/value_checks.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/thermal_fo_backward.h"
#include "native_dispatch/rows/thermal_fo_flux_backward.h"

namespace tarnel_native {

namespace {

// Computes thermal first-order results along a line of sight, a first-order flux correction over a
// set of mu nodes, and the cotangents of both. The forward entries check shapes and kinds, leave
// value checks and computation to compute_checked, and reach the CPU or CUDA backend through a
// runner. Tables shared by all rows are not iterator operands: the parameter records hold raw
// pointers to them, so the tensors behind those pointers must outlive the run. The backward
// entries repeat the shape and kind checks, rebuild the same records and meet in one template that
// differs only by record type and backend pair.
const std::string kName = "thermal_fo";
const std::string kFluxName = "thermal_fo_flux_correction";

// Covers three groups: tensors with one entry per row, tables over levels (heights, cota) and
// tables over fine points and layers. The last two have no row axis, as the whole batch shares
// them.
void check_thermal_fo_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                             const at::Tensor& planck, const at::Tensor& surfbb, const at::Tensor& emissivity,
                             const at::Tensor& heights, const at::Tensor& xfine, const at::Tensor& wfine,
                             const at::Tensor& cota, const at::Tensor& cotfine, const at::Tensor& csqfine) {
  // xfine is measured against the layer count, and wfine, cotfine and csqfine against xfine, so
  // the four agree on nfine. For 10 layers and 3 fine points, all four are (3, 10), while heights
  // and cota have 11 values.
  check_row_arguments(kName, tau,
                      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
                       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
                       {"planck", &planck, Expect::rows_levels, "planck must have shape (rows, nlay + 1)"},
                       {"surfbb", &surfbb, Expect::rows, "surfbb must have shape (rows,)"},
                       {"emissivity", &emissivity, Expect::rows, "emissivity must have shape (rows,)"},
                       {"heights", &heights, Expect::levels, "heights must have shape (nlay + 1,)"},
                       {"xfine", &xfine, Expect::fine, "xfine must have shape (nfine, nlay)"},
                       {"wfine", &wfine, Expect::like, "wfine must match xfine shape", &xfine},
                       {"cota", &cota, Expect::levels, "cota must have shape (nlay + 1,)"},
                       {"cotfine", &cotfine, Expect::like, "cotfine must match xfine shape", &xfine},
                       {"csqfine", &csqfine, Expect::like, "csqfine must match xfine shape", &xfine}});
}

void check_thermal_fo_flux_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                                  const at::Tensor& planck, const at::Tensor& surfbb, const at::Tensor& emissivity,
                                  const at::Tensor& mu_nodes, const at::Tensor& mu_weights) {
  // planck uses rows_min_levels, so it may carry more than nlay + 1 levels, unlike in the
  // line-of-sight check. The mu tensors are listed twice: first for their rank, then for being
  // non-empty and of equal length. The second listing uses DtypeRule::none, as the first already
  // applied the default rule to them.
  check_row_arguments(
      kFluxName, tau,
      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
       {"planck", &planck, Expect::rows_min_levels, "planck must have shape (rows, nlay + 1)"},
       {"surfbb", &surfbb, Expect::rows, "surfbb must have shape (rows,)"},
       {"emissivity", &emissivity, Expect::rows, "emissivity must have shape (rows,)"},
       {"mu_nodes", &mu_nodes, Expect::vector, "mu_nodes must have shape (n_mu,)"},
       {"mu_weights", &mu_weights, Expect::vector, "mu_weights must have shape (n_mu,)"},
       {"mu_nodes", &mu_nodes, Expect::nonempty, "requires at least one mu node", nullptr, DtypeRule::none},
       {"mu_weights", &mu_weights, Expect::like, "mu_weights must match mu_nodes shape", &mu_nodes,
        DtypeRule::none}});
}

// Both forward runners use this, since their kernels read the same six per-row inputs and differ
// in output width and parameter record.
at::TensorIterator thermal_fo_iterator(const at::Tensor& out, const at::Tensor& tau, const at::Tensor& omega,
                                       const at::Tensor& scaling, const at::Tensor& planck, const at::Tensor& surfbb,
                                       const at::Tensor& emissivity) {
  using O = ThermalFoOperands;
  return make_row_iterator<O>(out, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling},
                                    {O::planck, &planck}, {O::surfbb, &surfbb}, {O::emissivity, &emissivity}});
}

// The call-wide tables of a line-of-sight call, contiguous, with the layer
// thicknesses from the level heights, and the record that points into them.
struct ThermalFoCall {
  // The order is fixed: layer thickness, xfine, wfine, cota, cotfine, csqfine. thermal_fo_call
  // fills the pointers of the record by these positions.
  at::Tensor tables[6];
  // Holds raw pointers into the storage of `tables`, so it must not be used once the enclosing
  // record is gone. Copying the params alone does not extend their life.
  ThermalFoParams params;
};

ThermalFoCall thermal_fo_call(int64_t nlay, const at::Tensor& heights, const at::Tensor& xfine,
                              const at::Tensor& wfine, const at::Tensor& cota, const at::Tensor& cotfine,
                              const at::Tensor& csqfine, double rayconv, bool do_nadir,
                              bool do_optical_deltam_scaling, bool do_source_deltam_scaling, bool return_components,
                              bool return_profile) {
  const at::Tensor level_heights = heights.contiguous();
  // Thickness is the height of a layer's upper boundary minus that of the next level: heights {30,
  // 20, 5} with nlay = 2 give {30, 20} - {20, 5} = {10, 15}. Heights must thus fall with the index
  // for thicknesses to be positive. The subtraction makes a new tensor, which has to be kept in
  // the record.
  ThermalFoCall call{{level_heights.slice(0, 0, nlay).sub(level_heights.slice(0, 1, nlay + 1)).contiguous(),
                      xfine.contiguous(), wfine.contiguous(), cota.contiguous(), cotfine.contiguous(),
                      csqfine.contiguous()},
                     {}};
  // The pointers are taken from call.tables and not from the arguments, because contiguous() may
  // have made copies that nothing else owns. data_ptr() carries no dtype, so the tensor kinds must
  // be settled before this point.
  call.params = {narrow_layers(xfine.size(0)), do_nadir, do_optical_deltam_scaling, do_source_deltam_scaling,
                 return_components, return_profile, rayconv, call.tables[0].data_ptr(), call.tables[1].data_ptr(),
                 call.tables[2].data_ptr(), call.tables[3].data_ptr(), call.tables[4].data_ptr(),
                 call.tables[5].data_ptr()};
  // The pointers refer to tensor storage and not to the record itself, so they remain valid when
  // the record is moved or copied to the caller.
  return call;
}

at::Tensor run_thermal_fo(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                          const at::Tensor& planck, const at::Tensor& surfbb, const at::Tensor& emissivity,
                          const ThermalFoParams& params) {
  // The width follows from the layer count and the two return flags, which are read from the
  // record so that the allocation and the kernel go by the same values.
  at::Tensor out = empty_rows(tau, first_order_width(tau.size(1), params.return_components, params.return_profile));
  at::TensorIterator iter = thermal_fo_iterator(out, tau, omega, scaling, planck, surfbb, emissivity);
  run_on_device(iter, params, thermal_fo_cpu, thermal_fo_cuda);
  return out;
}

at::Tensor run_thermal_fo_flux_correction(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                                          const at::Tensor& planck, const at::Tensor& surfbb,
                                          const at::Tensor& emissivity, const ThermalFoFluxParams& params) {
  // Four blocks of nlay + 1 levels each: 10 layers give 44 columns.
  at::Tensor out = empty_rows(tau, 4 * (tau.size(1) + 1));
  at::TensorIterator iter = thermal_fo_iterator(out, tau, omega, scaling, planck, surfbb, emissivity);
  run_on_device(iter, params, thermal_fo_flux_correction_cpu, thermal_fo_flux_correction_cuda);
  return out;
}

// The cotangents of contiguous inputs, in argument order, from the output
// cotangent grad_out (rows, k) of either thermal first-order row; planck may
// carry levels beyond nlay + 1, which the rows do not read.
template <typename Params>
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> run_thermal_backward(
    const at::Tensor& grad_out, const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
    const at::Tensor& planck, const at::Tensor& surfbb, const at::Tensor& emissivity, const Params& params,
    void (*cpu)(at::TensorIterator&, const Params&), void (*cuda)(at::TensorIterator&, const Params&)) {
  using O = ThermalFoBackwardOperands;
  using G = O::Outputs;
  // One output for each of the six differentiated inputs, sized from the rows and layers of tau;
  // planck therefore needs the separate step below when it has extra levels.
  std::vector<at::Tensor> g = empty_parts<O>(tau, tau.size(1));
  // planck_grad is what the caller receives, matching planck even when that is (4, 13) for a (4,
  // 10) tau, while the kernel deals with just 11 levels. It has to be obtained before the iterator
  // is built, because `g` is handed over there.
  const at::Tensor planck_grad = widen_part(g[G::planck], planck);
  // The six inputs are bound together with the output cotangent. The kernels behind both backward
  // entries use these same slots, which is what lets them share this function.
  at::TensorIterator iter = make_row_iterator<O>(
      g, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling}, {O::planck, &planck}, {O::surfbb, &surfbb},
          {O::emissivity, &emissivity}, {O::grad_out, &grad_out}});
  // Params is deduced from the record and from both function pointers, so a backend pair that
  // belongs to the other record type does not compile.
  run_on_device(iter, params, cpu, cuda);
  // Picked by enumerator, so the tuple keeps argument order whatever order the outputs have in
  // `g`.
  return {g[G::tau], g[G::omega], g[G::scaling], planck_grad, g[G::surfbb], g[G::emissivity]};
}

}  // namespace

at::Tensor thermal_fo(TARNEL_PARAMS(thermal_fo)) {
  check_thermal_fo_inputs(tau, omega, scaling, planck, surfbb, emissivity, heights, xfine, wfine, cota, cotfine,
                          csqfine);
  // Has to come before thermal_fo_call, which takes untyped pointers from the tables; a kind
  // settled later would not reach the kernel.
  prepare_tensor_kinds(kName, {{"tau", &tau}, {"omega", &omega}, {"scaling", &scaling}, {"planck", &planck},
                               {"surfbb", &surfbb}, {"emissivity", &emissivity}, {"heights", &heights},
                               {"xfine", &xfine}, {"wfine", &wfine}, {"cota", &cota}, {"cotfine", &cotfine},
                               {"csqfine", &csqfine}});
  // check_first_order_values is not given heights, so they are checked here. The check depends on
  // scans_values(tau), hence a call can skip it. The backward entry does not repeat it.
  if (scans_values(tau)) {
    check_layer_thickness(kName, "heights", heights, false);
  }
  return compute_checked(kName, tau, [&] { check_first_order_values(kName, tau, omega, scaling); }, [&] {
    // Kept as a named local so that the tables behind call.params live until the runner has
    // returned.
    const ThermalFoCall call =
        thermal_fo_call(tau.size(1), heights, xfine, wfine, cota, cotfine, csqfine, rayconv, do_nadir,
                        do_optical_deltam_scaling, do_source_deltam_scaling, return_components, return_profile);
    at::Tensor out = run_thermal_fo(tau.contiguous(), omega.contiguous(), scaling.contiguous(), planck.contiguous(),
                                    surfbb.contiguous(), emissivity.contiguous(), call.params);
    // With neither flag set the result is column 0 alone, turning (rows, 1) into (rows,). Either
    // flag keeps the full row, since its columns then carry more than one value.
    return (return_profile || return_components) ? out : out.select(1, 0);
  });
}

at::Tensor thermal_fo_flux_correction(TARNEL_PARAMS(thermal_fo_flux_correction)) {
  check_thermal_fo_flux_inputs(tau, omega, scaling, planck, surfbb, emissivity, mu_nodes, mu_weights);
  prepare_tensor_kinds(kFluxName, {{"tau", &tau}, {"omega", &omega}, {"scaling", &scaling}, {"planck", &planck},
                                   {"surfbb", &surfbb}, {"emissivity", &emissivity}, {"mu_nodes", &mu_nodes},
                                   {"mu_weights", &mu_weights}});
  check_cosine(kFluxName, "stream_value", stream_value);
  // The nodes are checked before the per-row values, so a bad node is the error reported when both
  // are wrong.
  return compute_checked(kFluxName, tau, [&] { check_mu_nodes(kFluxName, mu_nodes);
    check_first_order_values(kFluxName, tau, omega, scaling); }, [&] {
    // These need names: the record below stores their raw pointers, and a temporary contiguous
    // copy would be freed at the end of its statement, before the kernel reads it.
    const at::Tensor nodes = mu_nodes.contiguous();
    const at::Tensor weights = mu_weights.contiguous();
    // The node count travels with the pointers, as they carry no length; weights may be read over
    // the same count because the shape check made the two tensors equal in length.
    const ThermalFoFluxParams params{stream_value, do_optical_deltam_scaling, do_source_deltam_scaling,
                                     narrow_layers(nodes.size(0)), nodes.data_ptr(), weights.data_ptr()};
    const at::Tensor out =
        run_thermal_fo_flux_correction(tau.contiguous(), omega.contiguous(), scaling.contiguous(), planck.contiguous(),
                                       surfbb.contiguous(), emissivity.contiguous(), params);
    // Here the block is the outer index and the level the inner one, the reverse of the two-stream
    // flux layout. With 10 layers, column 25 lies in block 25 / 11 = 2 at level 25 % 11 = 3.
    return out.view({out.size(0), 4, tau.size(1) + 1});
  });
}

// Shapes and kinds only: the forward call that produced grad_out's result has
// checked the values.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
thermal_fo_flux_correction_backward(at::Tensor grad_out TARNEL_PARAMS_AFTER(thermal_fo_flux_correction)) {
  const std::string name = kFluxName + "_backward";
  check_thermal_fo_flux_inputs(tau, omega, scaling, planck, surfbb, emissivity, mu_nodes, mu_weights);
  const int64_t rows = tau.size(0);
  const int64_t nlay = tau.size(1);
  // The number of dimensions is tested first, so the size() calls after it cannot index a missing
  // axis. The flat (rows, 4 * (nlay + 1)) form is refused, although the kernel itself reads that.
  TORCH_CHECK(grad_out.dim() == 3 && grad_out.size(0) == rows && grad_out.size(1) == 4 && grad_out.size(2) == nlay + 1,
              name, " grad_out must have shape (rows, 4, nlay + 1)");
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                              {"planck", &planck}, {"surfbb", &surfbb}, {"emissivity", &emissivity},
                              {"mu_nodes", &mu_nodes}, {"mu_weights", &mu_weights}});
  // Flattens (rows, 4, nlay + 1) to the row layout of the forward kernel, block after block;
  // reshape() copies if the strides of grad_out require it.
  const at::Tensor blocks = grad_out.reshape({rows, 4 * (nlay + 1)});
  // The exact shape was settled above, and 4 * (nlay + 1) columns satisfy a minimum of nlay + 1.
  // What this adds is the remaining tests of check_row_arguments against tau, such as the default
  // dtype rule.
  check_row_arguments(name, tau,
                      {{"grad_out", &blocks, Expect::rows_min_levels, "grad_out must have shape (rows, 4, nlay + 1)"}});
  // Named for the same reason as in the forward entry: both must live until run_thermal_backward
  // returns.
  const at::Tensor nodes = mu_nodes.contiguous();
  const at::Tensor weights = mu_weights.contiguous();
  // Takes the same arguments as the forward record, so the gradient is that of the correction
  // actually computed.
  const ThermalFoFluxParams params{stream_value, do_optical_deltam_scaling, do_source_deltam_scaling,
                                   narrow_layers(nodes.size(0)), nodes.data_ptr(), weights.data_ptr()};
  return run_thermal_backward(blocks.contiguous(), tau.contiguous(), omega.contiguous(), scaling.contiguous(),
                              planck.contiguous(), surfbb.contiguous(), emissivity.contiguous(), params,
                              thermal_fo_flux_correction_backward_cpu, thermal_fo_flux_correction_backward_cuda);
}

// Shapes and kinds only: the forward call that produced grad_out's result has
// checked the values.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> thermal_fo_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(thermal_fo)) {
  const std::string name = kName + "_backward";
  check_thermal_fo_inputs(tau, omega, scaling, planck, surfbb, emissivity, heights, xfine, wfine, cota, cotfine,
                          csqfine);
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                              {"planck", &planck}, {"surfbb", &surfbb}, {"emissivity", &emissivity},
                              {"heights", &heights}, {"xfine", &xfine}, {"wfine", &wfine}, {"cota", &cota},
                              {"cotfine", &cotfine}, {"csqfine", &csqfine}});
  // The forward result changes shape with the two return flags, so the same flags are needed to
  // check grad_out and bring it to the (rows, k) form that run_thermal_backward takes.
  const at::Tensor cotangent = first_order_cotangent(name, grad_out, tau, return_components, return_profile);
  const int64_t nlay = tau.size(1);
  // Rebuilds the tables and flags just as the forward entry does, including the thicknesses from
  // heights. No cotangent is returned for heights or the other tables; they are constants to this
  // gradient.
  const ThermalFoCall call = thermal_fo_call(nlay, heights, xfine, wfine, cota, cotfine, csqfine, rayconv, do_nadir,
                                             do_optical_deltam_scaling, do_source_deltam_scaling, return_components,
                                             return_profile);
  // `call` stays in scope for the whole statement, which keeps the pointers in call.params valid
  // during the run.
  return run_thermal_backward(cotangent.contiguous(), tau.contiguous(), omega.contiguous(), scaling.contiguous(),
                              planck.contiguous(), surfbb.contiguous(), emissivity.contiguous(), call.params,
                              thermal_fo_backward_cpu, thermal_fo_backward_cuda);
}

// Pairs each base name with its row kernel to give the _cpu functions named above. The two
// backward ones are passed as function pointers, so they must accept the record type that their
// entry builds.
TARNEL_CPU_ROWS_BACKEND(thermal_fo, ThermalFoRows)
TARNEL_CPU_ROWS_BACKEND(thermal_fo_flux_correction, ThermalFoFluxCorrectionRows)
TARNEL_CPU_ROWS_BACKEND(thermal_fo_flux_correction_backward, ThermalFoFluxCorrectionBackwardRows)
TARNEL_CPU_ROWS_BACKEND(thermal_fo_backward, ThermalFoBackwardRows)

}  // namespace tarnel_native

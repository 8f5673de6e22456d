// Spherical solar first-order model and the solar first-order flux
// correction with its gradient: checks, runners, CPU backends.
#include <ATen/Dispatch.h>
#include <ATen/ops/max.h>

#include "native_dispatch/checks.h"
#include "native_dispatch/cpu_loop.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/row_iterator.h"
#include "native_dispatch/value_checks.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/solar_fo_backward.h"
#include "native_dispatch/rows/solar_fo_flux_backward.h"

namespace tarnel_native {

namespace {

// Runs the spherical solar first-order model and the flux correction, forward and backward. A
// forward entry checks shapes, then tensor kinds, then limits and cosines, and hands
// compute_checked a value check and a compute step. The compute step makes the inputs contiguous
// and calls a runner, which allocates the output rows, binds the tensors to named operands in a
// row iterator and starts the CPU or CUDA kernel with a parameter record. Backward entries take
// the same route with grad_out as one more input and one gradient per differentiable input as
// output. The geometry tables bypass the iterator: rows reach them through raw pointers, so their
// owner must outlive the run.
const std::string kName = "solar_fo";
// The shape checks shared with the backward call pass this name unchanged; only the checks written
// in the backward call itself use the "_backward" form.
const std::string kFluxName = "solar_fo_flux_correction";

// Largest value of an integer table (the smallest int64 for an empty one).
int64_t table_max(const at::Tensor& table) {
  // max() raises on an empty tensor, hence the separate case; INT64_MIN then passes any
  // upper-limit test. item() brings the value to the host, so a table on a CUDA device makes the
  // caller wait for it.
  return table.numel() == 0 ? INT64_MIN : table.max().item<int64_t>();
}

// Shared by solar_fo and solar_fo_backward. It settles shapes and dtypes only; the values of the
// count tables are tested afterwards in check_solar_fo_table_limits, which relies on the
// dimensions established here.
void check_solar_fo_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                           const at::Tensor& albedo, const at::Tensor& flux_factor, const at::Tensor& exact_scatter,
                           const at::Tensor& inv_layer_thickness, const at::Tensor& sunpathsnl,
                           const at::Tensor& cota, const at::Tensor& cotfine, const at::Tensor& csqfine,
                           const at::Tensor& wfine, const at::Tensor& xfine, const at::Tensor& sunpathsfine,
                           const at::Tensor& nfinedivs, const at::Tensor& ntraversefine) {
  // A tensor at the end of an entry is the one whose shape is compared with. cotfine sets (nfine,
  // nlay) for the other fine tables, so a wrong cotfine can also show up as a mismatch of csqfine
  // or wfine. sunpathsnl is only required to be 1D, because its length is compared with ntrav_nl
  // later. The two count tables carry the int64 rule, as they hold counts and not real values.
  check_row_arguments(
      kName, tau,
      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
       {"exact_scatter", &exact_scatter, Expect::like, "exact_scatter must match tau shape", &tau},
       {"albedo", &albedo, Expect::rows, "albedo must have shape (rows,)"},
       {"flux_factor", &flux_factor, Expect::rows, "flux_factor must have shape (rows,)"},
       {"inv_layer_thickness", &inv_layer_thickness, Expect::layers, "inv_layer_thickness must have shape (nlay,)"},
       {"sunpathsnl", &sunpathsnl, Expect::vector, "sunpathsnl must be 1D"},
       {"cota", &cota, Expect::levels, "cota must have shape (nlay + 1,)"},
       {"cotfine", &cotfine, Expect::fine, "cotfine must have shape (nfine, nlay)"},
       {"csqfine", &csqfine, Expect::like, "csqfine must match cotfine", &cotfine},
       {"wfine", &wfine, Expect::like, "wfine must match cotfine", &cotfine},
       {"xfine", &xfine, Expect::like, "xfine must match cotfine", &cotfine},
       {"sunpathsfine", &sunpathsfine, Expect::traversals, "sunpathsfine must have shape (ntrav_max, nfine, nlay)",
        &cotfine},
       {"nfinedivs", &nfinedivs, Expect::layers, "nfinedivs must have shape (nlay,)", nullptr, DtypeRule::int64},
       {"ntraversefine", &ntraversefine, Expect::like, "ntraversefine must have shape (nfine, nlay)", &cotfine,
        DtypeRule::int64}});
}

// The counts index the other tables: beyond their sizes a row would read
// outside them.
void check_solar_fo_table_limits(int64_t nlay, const at::Tensor& sunpathsnl, const at::Tensor& sunpathsfine,
                                 const at::Tensor& nfinedivs, const at::Tensor& ntraversefine, int64_t ntrav_nl) {
  // sunpathsfine is (ntrav_max, nfine, nlay), so both limits come from its leading dimensions. The
  // shape check has to run first, since size(1) raises on a tensor with fewer than two dimensions.
  const int64_t nfine = sunpathsfine.size(1);
  const int64_t ntrav_max = sunpathsfine.size(0);
  // One maximum covers the whole table. With nfine = 4, counts {3, 4, 2} give 4 and pass, while
  // {3, 5, 2} give 5 and raise. An empty table passes.
  const int64_t fine_points = table_max(nfinedivs);
  TORCH_CHECK(fine_points <= nfine, kName, " nfinedivs values must not exceed nfine (", nfine, "), got ",
              fine_points);
  const int64_t traversed = table_max(ntraversefine);
  // Two bounds apply to a traversal count: the path entries stored per fine point and the number
  // of layers. With ntrav_max = 6 and nlay = 4 the limit is 4, so a count of 5 raises although
  // sunpathsfine has room for it.
  const int64_t traverse_limit = std::min(ntrav_max, nlay);
  TORCH_CHECK(traversed <= traverse_limit, kName, " ntraversefine values must not exceed ntrav_max (", ntrav_max,
              ") or nlay (", nlay, "), got ", traversed);
  // The same double bound for the single count ntrav_nl, which is a plain argument and needs no
  // table_max. With nlay = 10 and eight entries in sunpathsnl, the limit is 8.
  const int64_t surface_limit = std::min(nlay, sunpathsnl.numel());
  TORCH_CHECK(ntrav_nl <= surface_limit, kName, " ntrav_nl must not exceed nlay (", nlay,
              ") or the length of sunpathsnl (", sunpathsnl.numel(), "), got ", ntrav_nl);
}

// Used by the forward and the backward flux call. tau supplies the row and layer counts;
// surface_reflectance and flux_factor hold one value per row, and grad_out is left to the backward
// call.
void check_solar_fo_flux_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                                const at::Tensor& surface_reflectance, const at::Tensor& flux_factor) {
  check_row_arguments(
      kFluxName, tau,
      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
       {"surface_reflectance", &surface_reflectance, Expect::rows, "surface_reflectance must have shape (rows,)"},
       {"flux_factor", &flux_factor, Expect::rows, "flux_factor must have shape (rows,)"}});
}

// The call-wide geometry tables of a spherical call, contiguous, and the
// record that points into them.
struct SolarFoCall {
  // Keeps the storage behind the pointers in params alive. contiguous() returns the same tensor
  // when it is already contiguous and a new copy otherwise, and such a copy may have no other
  // owner. The order is the argument order of solar_fo_call, from inv_layer_thickness at 0 to
  // ntraversefine at 9.
  at::Tensor tables[10];
  // Valid only while tables, or another handle to the same tensors, exists. Copying or moving the
  // struct keeps the pointers good, because a tensor handle shares its storage.
  SolarFoParams params;
};

// Builds the record for one call, forward or backward. The tables are the same for every row, so
// they are passed once by pointer and not as iterator operands.
SolarFoCall solar_fo_call(const at::Tensor& inv_layer_thickness, const at::Tensor& sunpathsnl, const at::Tensor& cota,
                          const at::Tensor& cotfine, const at::Tensor& csqfine, const at::Tensor& wfine,
                          const at::Tensor& xfine, const at::Tensor& sunpathsfine, const at::Tensor& nfinedivs,
                          const at::Tensor& ntraversefine, double mu0, double rayconv, int ntrav_nl, bool do_nadir,
                          bool return_components, bool return_profile) {
  // The tensors are stored first and params starts empty, because the pointers must be taken from
  // the tensors that call keeps, not from temporaries that end with the statement.
  SolarFoCall call{{inv_layer_thickness.contiguous(), sunpathsnl.contiguous(), cota.contiguous(),
                    cotfine.contiguous(), csqfine.contiguous(), wfine.contiguous(), xfine.contiguous(),
                    sunpathsfine.contiguous(), nfinedivs.contiguous(), ntraversefine.contiguous()},
                   {}};
  const at::Tensor* t = call.tables;
  // The values are positional and must follow the member order of SolarFoParams. data_ptr()
  // without a type yields an untyped pointer, so two swapped tables would still compile and the
  // rows would read the wrong one. nfine comes from xfine and ntrav_max from sunpathsfine; the
  // shape check has tied both to cotfine's layout.
  call.params = {narrow_layers(xfine.size(0)), ntrav_nl,         narrow_layers(sunpathsfine.size(0)),
                 do_nadir,                     return_components, return_profile,
                 mu0,                          rayconv,           t[0].data_ptr(),
                 t[1].data_ptr(),              t[2].data_ptr(),   t[3].data_ptr(),
                 t[4].data_ptr(),              t[5].data_ptr(),   t[6].data_ptr(),
                 t[7].data_ptr(),              t[8].data_ptr(),   t[9].data_ptr()};
  return call;
}

// Expects contiguous inputs, which solar_fo supplies. The tables behind params must stay alive
// until this returns.
at::Tensor run_solar_fo(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                        const at::Tensor& albedo, const at::Tensor& flux_factor, const at::Tensor& exact_scatter,
                        const SolarFoParams& params) {
  // The row width depends on the layer count and both output flags, and the backward cotangent has
  // to have the same width.
  at::Tensor out = empty_rows(tau, first_order_width(tau.size(1), params.return_components, params.return_profile));
  // Each input is paired with its operand index, so the kernel's operand order is defined in
  // SolarFoOperands and not by the order of this list.
  at::TensorIterator iter =
      make_row_iterator<SolarFoOperands>(out, {{SolarFoOperands::tau, &tau},
                                               {SolarFoOperands::omega, &omega},
                                               {SolarFoOperands::scaling, &scaling},
                                               {SolarFoOperands::albedo, &albedo},
                                               {SolarFoOperands::flux_factor, &flux_factor},
                                               {SolarFoOperands::exact_scatter, &exact_scatter}});
  run_on_device(iter, params, solar_fo_cpu, solar_fo_cuda);
  return out;
}

at::Tensor run_solar_fo_flux_correction(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& scaling,
                                        const at::Tensor& surface_reflectance, const at::Tensor& flux_factor,
                                        const SolarFoFluxParams& params) {
  // The four blocks of nlay + 1 level values lie one after another in a flat row. With nlay = 3 a
  // row has 16 columns, which the entry later views as 4 by 4.
  at::Tensor out = empty_rows(tau, 4 * (tau.size(1) + 1));
  using O = SolarFoFluxOperands;
  at::TensorIterator iter = make_row_iterator<O>(out, {{O::tau, &tau},
                                                       {O::omega, &omega},
                                                       {O::scaling, &scaling},
                                                       {O::surface_reflectance, &surface_reflectance},
                                                       {O::flux_factor, &flux_factor}});
  run_on_device(iter, params, solar_fo_flux_correction_cpu, solar_fo_flux_correction_cuda);
  return out;
}

// The cotangents of contiguous inputs, one per part of the backward operand
// list; grad_out is (rows, first_order_width).
std::vector<at::Tensor> run_solar_fo_backward(const at::Tensor& grad_out, const at::Tensor& tau,
                                              const at::Tensor& omega, const at::Tensor& scaling,
                                              const at::Tensor& albedo, const at::Tensor& flux_factor,
                                              const at::Tensor& exact_scatter, const SolarFoParams& params) {
  using O = SolarFoBackwardOperands;
  // One tensor per output part, sized from tau's rows and layers. They hold no results until the
  // kernel has run.
  const std::vector<at::Tensor> grads = empty_parts<O>(tau, tau.size(1));
  // grad_out joins the six forward inputs as an operand. The forward result is not passed, so the
  // rows work from the inputs and the cotangent alone.
  at::TensorIterator iter =
      make_row_iterator<O>(grads, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling},
                                   {O::albedo, &albedo}, {O::flux_factor, &flux_factor},
                                   {O::exact_scatter, &exact_scatter}, {O::grad_out, &grad_out}});
  run_on_device(iter, params, solar_fo_backward_cpu, solar_fo_backward_cuda);
  return grads;
}

// The cotangents of contiguous inputs, in their order; grad_out is (rows, 4 (nlay + 1)).
std::vector<at::Tensor> run_solar_fo_flux_correction_backward(const at::Tensor& grad_out, const at::Tensor& tau,
                                                              const at::Tensor& omega, const at::Tensor& scaling,
                                                              const at::Tensor& surface_reflectance,
                                                              const at::Tensor& flux_factor,
                                                              const SolarFoFluxParams& params) {
  using O = SolarFoFluxBackwardOperands;
  // Five parts here, one for each tensor input of the flux correction; the kernel fills them all
  // in one pass over the rows.
  const std::vector<at::Tensor> grads = empty_parts<O>(tau, tau.size(1));
  at::TensorIterator iter = make_row_iterator<O>(
      grads, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling},
              {O::surface_reflectance, &surface_reflectance}, {O::flux_factor, &flux_factor},
              {O::grad_out, &grad_out}});
  run_on_device(iter, params, solar_fo_flux_correction_backward_cpu, solar_fo_flux_correction_backward_cuda);
  return grads;
}

}  // namespace

// The order of the steps matters: shapes are settled before the limits read tau.size(1) and the
// sizes of sunpathsfine, and the limits before a row uses the counts as loop bounds or indices.
at::Tensor solar_fo(TARNEL_PARAMS(solar_fo)) {
  check_solar_fo_inputs(tau, omega, scaling, albedo, flux_factor, exact_scatter, inv_layer_thickness, sunpathsnl,
                        cota, cotfine, csqfine, wfine, xfine, sunpathsfine, nfinedivs, ntraversefine);
  // The geometry tables are listed beside the row inputs because the same kernel reads both, the
  // tables through untyped pointers.
  prepare_tensor_kinds(kName, {{"tau", &tau}, {"omega", &omega}, {"scaling", &scaling}, {"albedo", &albedo},
                               {"flux_factor", &flux_factor}, {"exact_scatter", &exact_scatter},
                               {"inv_layer_thickness", &inv_layer_thickness}, {"sunpathsnl", &sunpathsnl},
                               {"cota", &cota}, {"cotfine", &cotfine}, {"csqfine", &csqfine}, {"wfine", &wfine},
                               {"xfine", &xfine}, {"sunpathsfine", &sunpathsfine}, {"nfinedivs", &nfinedivs},
                               {"ntraversefine", &ntraversefine}});
  // Runs on every call, whatever scans_values(tau) answers, unlike the thickness check below.
  check_solar_fo_table_limits(tau.size(1), sunpathsnl, sunpathsfine, nfinedivs, ntraversefine, ntrav_nl);
  check_cosine(kName, "mu0", mu0);
  // inv_layer_thickness needs its own check here, because check_first_order_values receives only
  // tau, omega and scaling.
  if (scans_values(tau)) {
    check_layer_thickness(kName, "inv_layer_thickness", inv_layer_thickness, true);
  }
  // The first lambda checks values and the second computes. Both capture by reference, so they
  // must not be kept beyond this call.
  return compute_checked(kName, tau, [&] { check_first_order_values(kName, tau, omega, scaling); }, [&] {
    // A named local on purpose: it holds the tables while run_solar_fo uses the pointers in
    // call.params.
    const SolarFoCall call = solar_fo_call(inv_layer_thickness, sunpathsnl, cota, cotfine, csqfine, wfine, xfine,
                                           sunpathsfine, nfinedivs, ntraversefine, mu0, rayconv, ntrav_nl, do_nadir,
                                           return_components, return_profile);
    at::Tensor out = run_solar_fo(tau.contiguous(), omega.contiguous(), scaling.contiguous(), albedo.contiguous(),
                                  flux_factor.contiguous(), exact_scatter.contiguous(), call.params);
    // With neither flag set, column 0 is the result and select drops the column dimension: five
    // rows give shape (5,). With either flag the full width is returned.
    return (return_profile || return_components) ? out : out.select(1, 0);
  });
}

// Needs no geometry tables, so its parameter record holds plain values only and has no lifetime to
// watch.
at::Tensor solar_fo_flux_correction(TARNEL_PARAMS(solar_fo_flux_correction)) {
  check_solar_fo_flux_inputs(tau, omega, scaling, surface_reflectance, flux_factor);
  prepare_tensor_kinds(kFluxName, {{"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                                   {"surface_reflectance", &surface_reflectance}, {"flux_factor", &flux_factor}});
  // Both cosines are checked before compute_checked is entered, so a bad one raises before any
  // output is allocated.
  check_cosine(kFluxName, "stream_value", stream_value);
  check_cosine(kFluxName, "mu0", mu0);
  return compute_checked(kFluxName, tau, [&] { check_first_order_values(kFluxName, tau, omega, scaling); }, [&] {
    const SolarFoFluxParams params{stream_value, mu0, do_optical_deltam_scaling};
    const at::Tensor out =
        run_solar_fo_flux_correction(tau.contiguous(), omega.contiguous(), scaling.contiguous(),
                                     surface_reflectance.contiguous(), flux_factor.contiguous(), params);
    // Splits the flat row without copying. Block b at level l is column b * (nlay + 1) + l: with
    // nlay = 3, block 2 at level 1 is column 9.
    return out.view({out.size(0), 4, tau.size(1) + 1});
  });
}

// Shapes and kinds only: the forward call that produced grad_out's result has
// checked the values.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> solar_fo_flux_correction_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(solar_fo_flux_correction)) {
  const std::string name = kFluxName + "_backward";
  check_solar_fo_flux_inputs(tau, omega, scaling, surface_reflectance, flux_factor);
  const int64_t rows = tau.size(0);
  const int64_t nlay = tau.size(1);
  // The exact shape has to be tested before the reshape below, which looks only at the element
  // count. With nlay = 3, a (rows, 8, 2) tensor also has 16 values per row and would be flattened
  // into the wrong order.
  TORCH_CHECK(grad_out.dim() == 3 && grad_out.size(0) == rows && grad_out.size(1) == 4 && grad_out.size(2) == nlay + 1,
              name, " grad_out must have shape (rows, 4, nlay + 1)");
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                              {"surface_reflectance", &surface_reflectance}, {"flux_factor", &flux_factor}});
  // Undoes the view of the forward result, giving the column order the backward rows read.
  const at::Tensor blocks = grad_out.reshape({rows, 4 * (nlay + 1)});
  // Puts the flat form through the common argument check against tau, as the other inputs were;
  // the three-dimensional shape is already settled.
  check_row_arguments(name, tau,
                      {{"grad_out", &blocks, Expect::rows_min_levels, "grad_out must have shape (rows, 4, nlay + 1)"}});
  const SolarFoFluxParams params{stream_value, mu0, do_optical_deltam_scaling};
  const std::vector<at::Tensor> g = run_solar_fo_flux_correction_backward(
      blocks.contiguous(), tau.contiguous(), omega.contiguous(), scaling.contiguous(),
      surface_reflectance.contiguous(), flux_factor.contiguous(), params);
  using G = SolarFoFluxBackwardOperands::Outputs;
  // The tuple follows the order of the tensor inputs. Picking parts by name keeps it right even if
  // the operand list is reordered. stream_value, mu0 and the scaling flag get no gradient.
  return {g[G::tau], g[G::omega], g[G::scaling], g[G::surface_reflectance], g[G::flux_factor]};
}

// Shapes and kinds only: the forward call that produced grad_out's result has
// checked the values.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> solar_fo_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(solar_fo)) {
  const std::string name = kName + "_backward";
  check_solar_fo_inputs(tau, omega, scaling, albedo, flux_factor, exact_scatter, inv_layer_thickness, sunpathsnl,
                        cota, cotfine, csqfine, wfine, xfine, sunpathsfine, nfinedivs, ntraversefine);
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"scaling", &scaling},
                              {"albedo", &albedo}, {"flux_factor", &flux_factor}, {"exact_scatter", &exact_scatter},
                              {"inv_layer_thickness", &inv_layer_thickness}, {"sunpathsnl", &sunpathsnl},
                              {"cota", &cota}, {"cotfine", &cotfine}, {"csqfine", &csqfine}, {"wfine", &wfine},
                              {"xfine", &xfine}, {"sunpathsfine", &sunpathsfine}, {"nfinedivs", &nfinedivs},
                              {"ntraversefine", &ntraversefine}});
  // The counts index the tables: a backward call reads them as the forward did.
  check_solar_fo_table_limits(tau.size(1), sunpathsnl, sunpathsfine, nfinedivs, ntraversefine, ntrav_nl);
  // Brings grad_out to (rows, first_order_width). Both flags are needed because the forward result
  // is (rows,) without them and wider with them.
  const at::Tensor cotangent = first_order_cotangent(name, grad_out, tau, return_components, return_profile);
  // Built from the same arguments as in the forward call, flags included, so the rows interpret
  // the cotangent's columns in the forward layout. The local also keeps the tables alive during
  // the run.
  const SolarFoCall call = solar_fo_call(inv_layer_thickness, sunpathsnl, cota, cotfine, csqfine, wfine, xfine,
                                         sunpathsfine, nfinedivs, ntraversefine, mu0, rayconv, ntrav_nl, do_nadir,
                                         return_components, return_profile);
  const std::vector<at::Tensor> g =
      run_solar_fo_backward(cotangent.contiguous(), tau.contiguous(), omega.contiguous(), scaling.contiguous(),
                            albedo.contiguous(), flux_factor.contiguous(), exact_scatter.contiguous(), call.params);
  using G = SolarFoBackwardOperands::Outputs;
  // Gradients exist for the six row inputs only; the geometry tables, mu0 and rayconv are treated
  // as constants.
  return {g[G::tau], g[G::omega], g[G::scaling], g[G::albedo], g[G::flux_factor], g[G::exact_scatter]};
}

// These lines tie each entry name to the row type that does its work on the CPU, providing the
// backends that the runners pass to run_on_device.
TARNEL_CPU_ROWS_BACKEND(solar_fo_backward, SolarFoBackwardRows)
TARNEL_CPU_ROWS_BACKEND(solar_fo, SolarFoRows)
TARNEL_CPU_ROWS_BACKEND(solar_fo_flux_correction, SolarFoFluxCorrectionRows)
TARNEL_CPU_ROWS_BACKEND(solar_fo_flux_correction_backward, SolarFoFluxCorrectionBackwardRows)

}  // namespace tarnel_native

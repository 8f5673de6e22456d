// Thermal two-stream models: checks, runners, CPU backends.
#include <ATen/Dispatch.h>

#include <vector>

#include "native_dispatch/checks.h"
#include "native_dispatch/cpu_loop.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/row_iterator.h"
#include "native_dispatch/rows/thermal_2s.h"
#include "native_dispatch/rows/thermal_2s_backward.h"
#include "native_dispatch/value_checks.h"

namespace tarnel_native {

namespace {

// Computes thermal two-stream radiances and fluxes for a batch of atmosphere rows, and the
// cotangents of their inputs. A forward entry checks shapes, tensor kinds and cosines, then gives
// compute_checked two lambdas, one for the value checks and one for the computation. The
// computation makes the inputs contiguous, packs the scalars into a parameter record and calls a
// runner, which allocates the output, binds tensors to operand slots and picks the CPU or CUDA
// backend. The backward entries share one template that checks shapes and kinds but not values,
// and they must rebuild the parameter record of their forward entry. The macros at the end tie the
// row kernels to the CPU backends the runners name.
const std::string kName = "thermal_2s";
const std::string kPropName = "thermal_2s_prop_flux";

// The surface and source tensors of a row, as the runners hand them on.
struct ThermalSurface {
  // The members are reference-counted handles, so the record keeps any contiguous copies alive
  // while a runner uses them. brdf_f and ubrdf_f may be the same tensor as albedo.
  at::Tensor planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f;
};

// Shape check shared by the forward entries that take tau and by the backward template. Errors are
// reported under kName whichever of them calls, since no entry name is passed in.
void check_thermal_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& asymm,
                          const at::Tensor& scaling, const at::Tensor& planck, const at::Tensor& surfbb,
                          const at::Tensor& emissivity, const at::Tensor& albedo, const at::Tensor& brdf_f,
                          const at::Tensor& ubrdf_f) {
  // tau sets the row and layer counts that the other tensors are measured against. With tau of
  // shape (4, 10), omega, asymm and scaling must be (4, 10), planck (4, 11) because it is given at
  // layer boundaries, and the surface tensors (4,).
  check_row_arguments(kName, tau,
                      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
                       {"asymm", &asymm, Expect::like, "asymm must match tau shape", &tau},
                       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
                       {"planck", &planck, Expect::rows_levels, "planck must have shape (rows, nlay + 1)"},
                       {"surfbb", &surfbb, Expect::rows, "surfbb must have shape (rows,)"},
                       {"emissivity", &emissivity, Expect::rows, "emissivity must have shape (rows,)"},
                       {"albedo", &albedo, Expect::rows, "albedo must have shape (rows,)"},
                       {"brdf_f", &brdf_f, Expect::rows, "brdf_f must have shape (rows,)"},
                       {"ubrdf_f", &ubrdf_f, Expect::rows, "ubrdf_f must have shape (rows,)"}});
}

// The fluxes do not depend on user_stream: flux entries leave it unchecked.
void check_thermal_cosines(const std::string& entry, double stream_value, const double* user_stream) {
  check_cosine(entry, "stream_value", stream_value);
  // A null pointer means that the entry has no use for a viewing cosine; the radiance entries pass
  // the address of their argument.
  if (user_stream != nullptr) {
    check_cosine(entry, "user_stream", *user_stream);
  }
}

// Contiguous surface tensors; without use_brdf the prepared albedo stands in
// for the BRDF terms, which the kernel then never reads.
ThermalSurface prepare_surface(const at::Tensor& planck, const at::Tensor& surfbb, const at::Tensor& emissivity,
                               const at::Tensor& albedo, const at::Tensor& brdf_f, const at::Tensor& ubrdf_f,
                               bool use_brdf) {
  // contiguous() returns the same tensor when the layout already fits, so a copy is made only for
  // strided inputs. The last two members start out undefined and must be filled before the record
  // is used.
  ThermalSurface s{planck.contiguous(), surfbb.contiguous(), emissivity.contiguous(), albedo.contiguous(), {}, {}};
  // The iterator binds all ten inputs whatever the flag says, so both slots need a defined tensor
  // of shape (rows,). Albedo has that shape and is already prepared, which avoids a further
  // allocation. The caller's BRDF tensors are then ignored, though their shapes have been checked.
  s.brdf_f = use_brdf ? brdf_f.contiguous() : s.albedo;
  s.ubrdf_f = use_brdf ? ubrdf_f.contiguous() : s.albedo;
  return s;
}

// Serves the radiance and the flux runner alike: both kernels read the same ten inputs, and just
// the width of `out` differs.
at::TensorIterator thermal_iterator(const at::Tensor& out, const at::Tensor& tau, const at::Tensor& omega,
                                    const at::Tensor& asymm, const at::Tensor& scaling, const ThermalSurface& s) {
  using O = Thermal2sOperands;
  // Tensors are matched to slots by enumerator, so a tensor paired with the wrong one would be
  // read as another quantity; most of them share a shape, and no shape check would notice.
  return make_row_iterator<O>(out, {{O::tau, &tau}, {O::omega, &omega}, {O::asymm, &asymm}, {O::scaling, &scaling},
                                    {O::planck, &s.planck}, {O::surfbb, &s.surfbb}, {O::emissivity, &s.emissivity},
                                    {O::albedo, &s.albedo}, {O::brdf_f, &s.brdf_f}, {O::ubrdf_f, &s.ubrdf_f}});
}

at::Tensor run_thermal_2s(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& asymm,
                          const at::Tensor& scaling, const ThermalSurface& s, const Thermal2sParams& params) {
  // The width depends on the layer count and both return flags. thermal_2s_packed_backward calls
  // the same function to size its cotangent, so the two stay in step if the row layout changes.
  at::Tensor out = empty_rows(tau, two_stream_width(tau.size(1), params.return_profile, params.return_fluxes));
  at::TensorIterator iter = thermal_iterator(out, tau, omega, asymm, scaling, s);
  run_on_device(iter, params, thermal_2s_cpu, thermal_2s_cuda);
  return out;
}

at::Tensor run_thermal_2s_flux(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& asymm,
                               const at::Tensor& scaling, const ThermalSurface& s, const Thermal2sParams& params) {
  // Two flux values for each of the nlay + 1 levels: 10 layers give 22 columns, which
  // thermal_2s_flux later views as (rows, 11, 2).
  at::Tensor out = empty_rows(tau, 2 * (tau.size(1) + 1));
  at::TensorIterator iter = thermal_iterator(out, tau, omega, asymm, scaling, s);
  run_on_device(iter, params, thermal_2s_flux_cpu, thermal_2s_flux_cuda);
  return out;
}

// Runs the flux kernel straight on a property cube, whose first two axes are flattened into rows.
// A cube of shape (3, 4, 10, 5) becomes 12 rows of 50 values, and the output is (12, 22). The
// caller restores the two leading axes.
at::Tensor run_thermal_2s_prop_flux(const at::Tensor& prop, const ThermalSurface& s,
                                    const Thermal2sPropParams& params) {
  const int64_t rows = prop.size(0) * prop.size(1);
  // view() makes no copy and fails if the strides do not allow the new shape, so `prop` must
  // arrive contiguous.
  const at::Tensor cube_rows = prop.view({rows, params.nlay * params.nprop});
  at::Tensor out = empty_rows(cube_rows, 2 * (params.nlay + 1));
  using O = Thermal2sPropOperands;
  // The whole cube row is one operand in place of tau, omega, asymm and scaling; the kernel needs
  // nlay and nprop from the parameters to find its way inside it.
  at::TensorIterator iter = make_row_iterator<O>(
      out, {{O::prop, &cube_rows}, {O::planck, &s.planck}, {O::surfbb, &s.surfbb}, {O::emissivity, &s.emissivity},
            {O::albedo, &s.albedo}, {O::brdf_f, &s.brdf_f}, {O::ubrdf_f, &s.ubrdf_f}});
  run_on_device(iter, params, thermal_2s_prop_flux_cpu, thermal_2s_prop_flux_cuda);
  return out;
}

// The cotangents of tau .. ubrdf_f of contiguous inputs, each shaped as its
// argument; grad_rows is the forward row's cotangent, (rows, width) of the
// radiance row or (rows, 2 (nlay + 1)) of the flux pairs.
std::vector<at::Tensor> run_thermal_2s_backward(const at::Tensor& grad_rows, const at::Tensor& tau,
                                                const at::Tensor& omega, const at::Tensor& asymm,
                                                const at::Tensor& scaling, const ThermalSurface& s,
                                                const Thermal2sParams& params, bool fluxes) {
  using O = Thermal2sBackwardOperands;
  // One uninitialised-by-contract output per differentiated input, in the order tau to ubrdf_f;
  // thermal_grads and thermal_2s_backward pick them out by position, so that order must not
  // change.
  const std::vector<at::Tensor> grads = empty_parts<O>(tau, tau.size(1));
  at::TensorIterator iter = make_row_iterator<O>(
      grads, {{O::tau, &tau}, {O::omega, &omega}, {O::asymm, &asymm}, {O::scaling, &scaling},
              {O::planck, &s.planck}, {O::surfbb, &s.surfbb}, {O::emissivity, &s.emissivity},
              {O::albedo, &s.albedo}, {O::brdf_f, &s.brdf_f}, {O::ubrdf_f, &s.ubrdf_f}, {O::grad_out, &grad_rows}});
  // Both kernels share the operand slots and the parameter type; what differs is how they read
  // grad_out, as a radiance row or as flux pairs. The flag must therefore agree with the width the
  // caller reshaped to.
  if (fluxes) {
    run_on_device(iter, params, thermal_2s_flux_backward_cpu, thermal_2s_flux_backward_cuda);
  } else {
    run_on_device(iter, params, thermal_2s_backward_cpu, thermal_2s_backward_cuda);
  }
  return grads;
}

// The cotangents of tau .. ubrdf_f of a backward call: shapes and kinds are
// checked (the forward call that produced grad_out's result has checked the
// values); grad_out must have shape_of(rows, nlay), read as rows of `width`
// values (width_of(nlay)).
template <typename Shape, typename Width>
std::vector<at::Tensor> thermal_2s_grads(const std::string& name, at::Tensor grad_out, const Shape& shape_of,
                                         const char* expected, const Width& width_of, at::Tensor tau,
                                         at::Tensor omega, at::Tensor asymm, at::Tensor scaling, at::Tensor planck,
                                         at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                                         at::Tensor brdf_f, at::Tensor ubrdf_f, const Thermal2sParams& params,
                                         bool fluxes) {
  // This comes first because the sizes read next assume that tau has two dimensions.
  check_thermal_inputs(tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f);
  const int64_t rows = tau.size(0);
  const int64_t nlay = tau.size(1);
  // The comparison is exact, including the number of dimensions. For 4 rows and 10 layers the flux
  // entry expects {4, 11, 2}, and a flat {4, 22} is refused. The vector returned by shape_of lives
  // until the comparison ends, so the array reference to it stays valid.
  TORCH_CHECK(grad_out.sizes() == at::IntArrayRef(shape_of(rows, nlay)), name, " grad_out must have shape ",
              expected);
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"asymm", &asymm},
                              {"scaling", &scaling}, {"planck", &planck}, {"surfbb", &surfbb},
                              {"emissivity", &emissivity}, {"albedo", &albedo}, {"brdf_f", &brdf_f},
                              {"ubrdf_f", &ubrdf_f}});
  const ThermalSurface s = prepare_surface(planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, params.use_brdf);
  // reshape() accepts a strided grad_out, where view() could fail. It brings the public shape to
  // the (rows, width) form of the kernel: (4, 11, 2) becomes (4, 22), and a plain (4,) becomes (4,
  // 1).
  return run_thermal_2s_backward(grad_out.reshape({rows, width_of(nlay)}).contiguous(), tau.contiguous(),
                                 omega.contiguous(), asymm.contiguous(), scaling.contiguous(), s, params, fluxes);
}

ThermalGrads thermal_grads(const std::vector<at::Tensor>& g) {
  // Purely positional, so `g` must hold at least ten tensors in the order tau, omega, asymm,
  // scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f.
  return {g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9]};
}

}  // namespace

at::Tensor thermal_2s(TARNEL_PARAMS(thermal_2s)) {
  // This entry takes no BRDF arguments, so albedo fills their two places and meets the same
  // (rows,) requirement.
  check_thermal_inputs(tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, albedo, albedo);
  prepare_tensor_kinds("thermal_2s", {{"tau", &tau}, {"omega", &omega}, {"asymm", &asymm}, {"scaling", &scaling},
                                      {"planck", &planck}, {"surfbb", &surfbb}, {"emissivity", &emissivity},
                                      {"albedo", &albedo}});
  check_thermal_cosines("thermal_2s", stream_value, &user_stream);
  // Both lambdas capture by reference, so they may be used only during this call, while the
  // arguments still exist. They see the tensors as they stand after prepare_tensor_kinds.
  return compute_checked("thermal_2s", tau, [&] { check_two_stream_values("thermal_2s", tau, omega, asymm, scaling, stream_value, 0.0, false, false); }, [&] {
    const ThermalSurface s = prepare_surface(planck, surfbb, emissivity, albedo, albedo, albedo, false);
    // The fields are positional. After return_profile come return_fluxes = false, do_upwelling =
    // true, do_dnwelling = false and use_brdf = false, so this is the upwelling radiance over a
    // surface without BRDF terms. thermal_2s_backward repeats the same values.
    const Thermal2sParams params{stream_value, user_stream, thermal_tcutoff, return_profile, false, true, false, false};
    at::Tensor out = run_thermal_2s(tau.contiguous(), omega.contiguous(), asymm.contiguous(), scaling.contiguous(), s,
                                    params);
    // Without a profile the row has one column, and selecting it turns (rows, 1) into (rows,).
    // With a profile the result stays (rows, nlay + 1).
    return return_profile ? out : out.select(1, 0);
  });
}

// The general form of the radiance entry: direction, fluxes and BRDF use are all chosen by the
// caller.
at::Tensor thermal_2s_packed(TARNEL_PARAMS(thermal_2s_packed)) {
  check_thermal_inputs(tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f);
  prepare_tensor_kinds("thermal_2s_packed", {{"tau", &tau}, {"omega", &omega}, {"asymm", &asymm}, {"scaling", &scaling},
                                      {"planck", &planck}, {"surfbb", &surfbb}, {"emissivity", &emissivity},
                                      {"albedo", &albedo}, {"brdf_f", &brdf_f}, {"ubrdf_f", &ubrdf_f}});
  check_thermal_cosines("thermal_2s_packed", stream_value, &user_stream);
  return compute_checked("thermal_2s_packed", tau, [&] { check_two_stream_values("thermal_2s_packed", tau, omega, asymm, scaling, stream_value, 0.0, false, false); }, [&] {
    const ThermalSurface s = prepare_surface(planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, use_brdf);
    const Thermal2sParams params{stream_value, user_stream,  thermal_tcutoff, return_profile,
                                 return_fluxes, do_upwelling, do_dnwelling,    use_brdf};
    // The packed row is returned as the kernel wrote it, with no column selected, even when the
    // flags leave a single one. The backward entry expects a cotangent of that same (rows, width)
    // shape.
    return run_thermal_2s(tau.contiguous(), omega.contiguous(), asymm.contiguous(), scaling.contiguous(), s, params);
  });
}

at::Tensor thermal_2s_flux(TARNEL_PARAMS(thermal_2s_flux)) {
  check_thermal_inputs(tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f);
  prepare_tensor_kinds("thermal_2s_flux", {{"tau", &tau}, {"omega", &omega}, {"asymm", &asymm}, {"scaling", &scaling},
                                      {"planck", &planck}, {"surfbb", &surfbb}, {"emissivity", &emissivity},
                                      {"albedo", &albedo}, {"brdf_f", &brdf_f}, {"ubrdf_f", &ubrdf_f}});
  // Passing null leaves user_stream unchecked here, yet it still goes into the parameter record,
  // which has a field for it.
  check_thermal_cosines("thermal_2s_flux", stream_value, nullptr);
  return compute_checked("thermal_2s_flux", tau, [&] { check_two_stream_values("thermal_2s_flux", tau, omega, asymm, scaling, stream_value, 0.0, false, false); }, [&] {
    const ThermalSurface s = prepare_surface(planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, use_brdf);
    // return_profile is fixed to false and return_fluxes to true; the width comes from
    // run_thermal_2s_flux and not from these flags.
    const Thermal2sParams params{stream_value, user_stream, thermal_tcutoff, false,
                                 true,         do_upwelling, do_dnwelling,   use_brdf};
    const at::Tensor out = run_thermal_2s_flux(tau.contiguous(), omega.contiguous(), asymm.contiguous(),
                                               scaling.contiguous(), s, params);
    // The level is the outer index and the flux pair the inner one, so columns 2k and 2k + 1
    // belong to level k: column 5 becomes level 2, second value. No data moves, as `out` is
    // freshly allocated.
    return out.view({out.size(0), tau.size(1) + 1, 2});
  });
}

at::Tensor thermal_2s_prop_flux(at::Tensor prop, at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity,
                                at::Tensor albedo, at::Tensor brdf_f, at::Tensor ubrdf_f, double stream_value,
                                double user_stream, double thermal_tcutoff, bool do_upwelling, bool do_dnwelling,
                                bool use_brdf, bool reverse_layers) {
  // There is no tau here, so the layer count comes from the cube check, and the surface tensors
  // are measured against the flattened rows of the cube.
  const int64_t nlay = check_cube_arguments(
      kPropName, prop,
      {{"planck", &planck, Expect::rows_levels, "planck must have shape (rows, nlay + 1)"},
       {"surfbb", &surfbb, Expect::rows, "surfbb must have shape (rows,)"},
       {"emissivity", &emissivity, Expect::rows, "emissivity must have shape (rows,)"},
       {"albedo", &albedo, Expect::rows, "albedo must have shape (rows,)"},
       {"brdf_f", &brdf_f, Expect::rows, "brdf_f must have shape (rows,)"},
       {"ubrdf_f", &ubrdf_f, Expect::rows, "ubrdf_f must have shape (rows,)"}}).nlay;
  prepare_tensor_kinds(kPropName, {{"prop", &prop}, {"planck", &planck}, {"surfbb", &surfbb},
                                    {"emissivity", &emissivity}, {"albedo", &albedo}, {"brdf_f", &brdf_f},
                                    {"ubrdf_f", &ubrdf_f}});
  check_cosine(kPropName, "stream_value", stream_value);
  return compute_checked(kPropName, prop, [&] { check_prop_values(kPropName, prop, stream_value, false); }, [&] {
    // The runner flattens the cube with view(), which needs this contiguous layout.
    const at::Tensor cube = prop.contiguous();
    const ThermalSurface s = prepare_surface(planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, use_brdf);
    // Axis 2 of the cube is the layer and axis 3 the property, stored as nlay and nprop; the
    // runner derives its row width from both, so they must come from this same cube.
    const Thermal2sPropParams params{cube.size(2), cube.size(3), stream_value, user_stream, thermal_tcutoff,
                                     do_upwelling, do_dnwelling, use_brdf,     reverse_layers};
    const at::Tensor out = run_thermal_2s_prop_flux(cube, s, params);
    // Undoes the row flattening: for a (3, 4, 10, 5) cube, the (12, 22) output becomes (3, 4, 11,
    // 2).
    return out.view({prop.size(0), prop.size(1), nlay + 1, 2});
  });
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
thermal_2s_backward(at::Tensor grad_out TARNEL_PARAMS_AFTER(thermal_2s)) {
  // Must equal the record built in thermal_2s, or the cotangents would belong to a different
  // forward function.
  const Thermal2sParams params{stream_value, user_stream, thermal_tcutoff, return_profile, false, true, false, false};
  // Mirrors the two result shapes of the forward entry: (rows, nlay + 1) for a profile, otherwise
  // (rows,), which the width of 1 below turns into a single-column row.
  const auto shape = [&](int64_t rows, int64_t nlay) {
    return return_profile ? std::vector<int64_t>{rows, nlay + 1} : std::vector<int64_t>{rows};
  };
  const auto width = [&](int64_t nlay) { return return_profile ? nlay + 1 : 1; };
  const std::vector<at::Tensor> g =
      thermal_2s_grads(kName + "_backward", grad_out, shape, return_profile ? "(rows, nlay + 1)" : "(rows,)", width,
                       tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, albedo, albedo, params, false);
  // Albedo stood in for both BRDF tensors, which are not arguments of this entry, so entries 8 and
  // 9 are dropped.
  return {g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]};
}

ThermalGrads thermal_2s_packed_backward(at::Tensor grad_out TARNEL_PARAMS_AFTER(thermal_2s_packed)) {
  const Thermal2sParams params{stream_value, user_stream,  thermal_tcutoff, return_profile,
                               return_fluxes, do_upwelling, do_dnwelling,    use_brdf};
  const auto width = [&](int64_t nlay) { return two_stream_width(nlay, return_profile, return_fluxes); };
  // Built on `width`, so the shape that is checked and the row width used in the reshape cannot
  // drift apart.
  const auto shape = [&](int64_t rows, int64_t nlay) { return std::vector<int64_t>{rows, width(nlay)}; };
  return thermal_grads(thermal_2s_grads("thermal_2s_packed_backward", grad_out, shape,
                                        "(rows, width) of the forward result", width, tau, omega, asymm, scaling,
                                        planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, params, false));
}

ThermalGrads thermal_2s_flux_backward(at::Tensor grad_out TARNEL_PARAMS_AFTER(thermal_2s_flux)) {
  const Thermal2sParams params{stream_value, user_stream, thermal_tcutoff, false,
                               true,         do_upwelling, do_dnwelling,   use_brdf};
  // The public cotangent has three dimensions while the kernel reads flat rows; the product of the
  // last two, 2 * (nlay + 1), must equal the width below or the reshape fails.
  const auto shape = [](int64_t rows, int64_t nlay) { return std::vector<int64_t>{rows, nlay + 1, 2}; };
  const auto width = [](int64_t nlay) { return 2 * (nlay + 1); };
  // The final `true` selects the flux backward kernel, in keeping with return_fluxes in the
  // record.
  return thermal_grads(thermal_2s_grads("thermal_2s_flux_backward", grad_out, shape, "(rows, nlay + 1, 2)", width,
                                        tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f,
                                        ubrdf_f, params, true));
}

// Each line pairs an entry's base name with its row kernel, giving the _cpu function that a runner
// above passes to run_on_device. A new entry needs a line here as well as its runner.
TARNEL_CPU_ROWS_BACKEND(thermal_2s, Thermal2sRows)
TARNEL_CPU_ROWS_BACKEND(thermal_2s_flux, Thermal2sFluxRows)
TARNEL_CPU_ROWS_BACKEND(thermal_2s_backward, Thermal2sBackwardRows)
TARNEL_CPU_ROWS_BACKEND(thermal_2s_flux_backward, Thermal2sFluxBackwardRows)
TARNEL_CPU_ROWS_BACKEND(thermal_2s_prop_flux, Thermal2sPropFluxRows)

}  // namespace tarnel_native

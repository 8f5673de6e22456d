// Python access to what the tests need below the module's interface: the
// chunk plan of the CUDA launcher and the CUDA backends run on the host.
#include <torch/extension.h>

#include <string>
#include <vector>

#include "bindings/errors.h"
#include "loops/loops.cuh"
#include <ATen/Dispatch.h>

#include "native_dispatch/backends.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/row_iterator.h"
#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solve_bvp.h"
#include "native_dispatch/rows/solve_bvp_backward.h"

namespace py = pybind11;
namespace tn = tarnel_native;

namespace {

// The outputs of an operand list: `out` itself, or for a backward list its
// parts as views of the packed (rows, width) `out`, side by side in part
// order, so that each part is written through its own strided output.
template <typename Operands>
std::vector<at::Tensor> outputs_for(const at::Tensor& out, int64_t nlay) {
  using Outputs = typename Operands::Outputs;
  if (Outputs::count == 1) {
    return {out};
  }
  std::vector<at::Tensor> parts;
  int64_t start = 0;
  for (int j = 0; j < Outputs::count; ++j) {
    const int64_t length = tn::part_length(Outputs::kShapes[j], nlay);
    parts.push_back(out.narrow(1, start, length));
    start += length;
  }
  TORCH_CHECK(start == out.size(1), "the packed output must hold ", start, " values per row");
  return parts;
}

// The row iterator of an operand list from the inputs in list order (output
// first, as the runners bind them by name); the first input holds the layers.
template <typename Operands>
at::TensorIterator iterator_for(const at::Tensor& out, const std::vector<at::Tensor>& inputs) {
  TORCH_CHECK(static_cast<int>(inputs.size()) + 1 == Operands::arity, "expected ", Operands::arity - 1,
              " inputs, got ", inputs.size());
  std::vector<tn::BoundOperand> bound;
  for (int k = 1; k < Operands::arity; ++k) {
    bound.push_back({k, &inputs[k - 1]});
  }
  return tn::make_row_iterator<Operands>(outputs_for<Operands>(out, inputs[0].size(1)), bound);
}

template <typename Operands>
std::vector<std::string> names_of() {
  return {Operands::kNames + 1, Operands::kNames + Operands::arity};
}

// The input names of each row iterator, in the order the helpers below take them.
std::vector<std::string> operand_names(const std::string& family) {
  if (family == "thermal_2s") return names_of<tn::Thermal2sOperands>();
  if (family == "thermal_2s_backward") return names_of<tn::Thermal2sBackwardOperands>();
  if (family == "thermal_2s_prop") return names_of<tn::Thermal2sPropOperands>();
  if (family == "solar_2s") return names_of<tn::Solar2sOperands>();
  if (family == "solar_2s_prop") return names_of<tn::Solar2sPropOperands>();
  if (family == "solar_2s_backward") return names_of<tn::Solar2sBackwardOperands>();
  if (family == "solar_fo_plane_parallel") return names_of<tn::SolarFoPpOperands>();
  if (family == "solar_fo_plane_parallel_backward") return names_of<tn::SolarFoPpBackwardOperands>();
  if (family == "solar_fo") return names_of<tn::SolarFoOperands>();
  if (family == "solar_fo_flux_correction") return names_of<tn::SolarFoFluxOperands>();
  if (family == "solar_fo_flux_correction_backward") return names_of<tn::SolarFoFluxBackwardOperands>();
  if (family == "thermal_fo") return names_of<tn::ThermalFoOperands>();
  if (family == "thermal_fo_flux_correction_backward") return names_of<tn::ThermalFoBackwardOperands>();
  if (family == "thermal_fo_backward") return names_of<tn::ThermalFoBackwardOperands>();
  if (family == "solar_fo_backward") return names_of<tn::SolarFoBackwardOperands>();
  TORCH_CHECK(false, "unknown operand list ", family);
}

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
  using O = tn::SolarFoPpOperands;
  at::TensorIterator iter = tn::make_row_iterator<O>(
      out, {{O::tau, &tau}, {O::omega, &omega}, {O::scaling, &scaling}, {O::surface_reflectance, &surface_reflectance},
            {O::flux_factor, &flux_factor}, {O::exact_scatter, &exact_scatter}});
  tn::solar_fo_plane_parallel_cuda(iter, tn::SolarFoPpParams{mu0, user_stream, return_profile});
  return out;
}

// inputs: tau, omega, scaling, surface_reflectance, flux_factor, exact_scatter, grad_out (rows, 1 or nlay + 1);
// out: the packed cotangents (rows, 4 nlay + 2).
at::Tensor solar_fo_plane_parallel_backward(at::Tensor out, std::vector<at::Tensor> inputs, double mu0,
                                            double user_stream, bool return_profile) {
  at::TensorIterator iter = iterator_for<tn::SolarFoPpBackwardOperands>(out, inputs);
  tn::solar_fo_plane_parallel_backward_cuda(iter, tn::SolarFoPpParams{mu0, user_stream, return_profile});
  return out;
}

// The boundary-value solver on one row's arrays (1-d tensors of n values).
py::tuple solve_bvp(double albedo, double surface_source, double surface_factor, double stream_value,
                    at::Tensor vec_down, at::Tensor vec_up, at::Tensor trans, at::Tensor part_dn_top,
                    at::Tensor part_up_top, at::Tensor part_dn_bottom, at::Tensor part_up_bottom) {
  const int n = static_cast<int>(vec_down.size(0));
  at::Tensor coef_down = at::empty({n}, vec_down.options());
  at::Tensor coef_up = at::empty({n}, vec_down.options());
  AT_DISPATCH_FLOATING_TYPES(vec_down.scalar_type(), "solve_bvp", [&] {
    using T = scalar_t;
    std::vector<T> scratch(tn::solve_bvp_scratch(n));
    auto p = [](const at::Tensor& t) { return t.contiguous().data_ptr<T>(); };
    tn::solve_bvp_row<T>(n, T(albedo), T(surface_source), T(surface_factor), T(stream_value), p(vec_down),
                         p(vec_up), p(trans), p(part_dn_top), p(part_up_top), p(part_dn_bottom),
                         p(part_up_bottom), coef_down.data_ptr<T>(), coef_up.data_ptr<T>(), scratch.data());
  });
  return py::make_tuple(coef_down, coef_up);
}

// The adjoint of the solver: the solution's cotangent (coef_down_adj,
// coef_up_adj) gives those of the seven arrays, the albedo and the surface
// source.
py::tuple solve_bvp_backward(double albedo, double surface_source, double surface_factor, double stream_value,
                             std::vector<at::Tensor> arrays, at::Tensor coef_down_adj, at::Tensor coef_up_adj) {
  const int n = static_cast<int>(arrays[0].size(0));
  std::vector<at::Tensor> adjoints;
  py::tuple result(9);
  TORCH_CHECK(arrays.size() == 7, "expected the seven layer arrays");
  AT_DISPATCH_FLOATING_TYPES(arrays[0].scalar_type(), "solve_bvp_backward", [&] {
    using T = scalar_t;
    std::vector<at::Tensor> in;
    for (const at::Tensor& a : arrays) {
      in.push_back(a.contiguous());
    }
    auto p = [](const at::Tensor& t) { return t.data_ptr<T>(); };
    at::Tensor coef_down = at::empty({n}, arrays[0].options());
    at::Tensor coef_up = at::empty({n}, arrays[0].options());
    std::vector<T> scratch(tn::solve_bvp_backward_scratch(n));
    tn::solve_bvp_row<T>(n, T(albedo), T(surface_source), T(surface_factor), T(stream_value), p(in[0]), p(in[1]),
                         p(in[2]), p(in[3]), p(in[4]), p(in[5]), p(in[6]), p(coef_down), p(coef_up),
                         scratch.data());
    for (int k = 0; k < 7; ++k) {
      adjoints.push_back(at::zeros({n}, arrays[0].options()));
    }
    at::Tensor down_adj = coef_down_adj.contiguous().clone();
    at::Tensor up_adj = coef_up_adj.contiguous().clone();
    const tn::TwoStreamLevels<T> solved{n, p(in[0]), p(in[1]), p(in[2]), p(in[3]), p(in[4]), p(in[5]), p(in[6]),
                                        p(coef_down), p(coef_up)};
    const tn::TwoStreamAdjoint<T> adjoint{p(adjoints[0]), p(adjoints[1]), p(adjoints[2]), p(adjoints[3]),
                                          p(adjoints[4]), p(adjoints[5]), p(adjoints[6]), p(down_adj), p(up_adj)};
    const tn::BvpSurfaceAdjoint<T> surface = tn::solve_bvp_backward_row<T>(
        T(albedo), T(surface_source), T(surface_factor), T(stream_value), solved, adjoint, scratch.data());
    for (int k = 0; k < 7; ++k) {
      result[k] = adjoints[k];
    }
    result[7] = double(surface.albedo);
    result[8] = double(surface.surface_source);
  });
  return result;
}

// inputs: tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f
at::Tensor thermal_2s(at::Tensor out, std::vector<at::Tensor> inputs, double stream_value, double user_stream,
                      double thermal_tcutoff, bool return_profile, bool return_fluxes, bool do_upwelling,
                      bool do_dnwelling, bool use_brdf) {
  at::TensorIterator iter = iterator_for<tn::Thermal2sOperands>(out, inputs);
  tn::thermal_2s_cuda(iter, {stream_value, user_stream, thermal_tcutoff, return_profile, return_fluxes,
                             do_upwelling, do_dnwelling, use_brdf});
  return out;
}

at::Tensor thermal_2s_flux(at::Tensor out, std::vector<at::Tensor> inputs, double stream_value, double user_stream,
                           double thermal_tcutoff, bool do_upwelling, bool do_dnwelling, bool use_brdf) {
  at::TensorIterator iter = iterator_for<tn::Thermal2sOperands>(out, inputs);
  tn::thermal_2s_flux_cuda(iter, {stream_value, user_stream, thermal_tcutoff, false, true, do_upwelling,
                                  do_dnwelling, use_brdf});
  return out;
}

// inputs: tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, grad_out (the
// forward row's cotangent); out: the packed cotangents (rows, 5 nlay + 6). flux_row: grad_out holds the
// (up, down) pairs of the flux row.
at::Tensor thermal_2s_backward(at::Tensor out, std::vector<at::Tensor> inputs, double stream_value,
                               double user_stream, double thermal_tcutoff, bool return_profile, bool return_fluxes,
                               bool do_upwelling, bool do_dnwelling, bool use_brdf, bool flux_row) {
  at::TensorIterator iter = iterator_for<tn::Thermal2sBackwardOperands>(out, inputs);
  const tn::Thermal2sParams params{stream_value,  user_stream,  thermal_tcutoff, return_profile,
                                   return_fluxes, do_upwelling, do_dnwelling,    use_brdf};
  if (flux_row) {
    tn::thermal_2s_flux_backward_cuda(iter, params);
  } else {
    tn::thermal_2s_backward_cuda(iter, params);
  }
  return out;
}

// inputs: cube rows (rows, nlay * nprop), planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f
at::Tensor thermal_2s_prop_flux(at::Tensor out, std::vector<at::Tensor> t, int64_t nlay, int64_t nprop,
                                double stream_value, double user_stream, double thermal_tcutoff, bool do_upwelling,
                                bool do_dnwelling, bool use_brdf, bool reverse_layers) {
  at::TensorIterator iter = iterator_for<tn::Thermal2sPropOperands>(out, t);
  tn::thermal_2s_prop_flux_cuda(iter, {nlay, nprop, stream_value, user_stream, thermal_tcutoff, do_upwelling,
                                       do_dnwelling, use_brdf, reverse_layers});
  return out;
}

double taylor_series_2(int order, double small, double eps, double y, double delta, double a, double b, double sm,
                       bool single) {
  return single ? tn::taylor_series_2<float>(order, float(small), float(eps), float(y), float(delta), float(a),
                                             float(b), float(sm))
                : tn::taylor_series_2<double>(order, small, eps, y, delta, a, b, sm);
}

// short_expm1 of each value, in double or (single) in float.
std::vector<double> short_expm1(const std::vector<double>& x, bool single) {
  std::vector<double> y;
  for (const double v : x) {
    y.push_back(single ? tn::short_expm1<float>(static_cast<float>(v)) : tn::short_expm1<double>(v));
  }
  return y;
}

// Keeps the solar tables alive while the record points into them.
struct SolarCall {
  at::Tensor chapman, pxsq, px0x;
  tn::Solar2sParams params;
};

SolarCall solar_call(at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x, std::vector<double> scalars,
                     std::vector<bool> flags) {
  SolarCall call{chapman.contiguous(), pxsq.contiguous(), px0x.contiguous(), {}};
  call.params = {scalars[0], scalars[1], scalars[2], scalars[3], scalars[4], scalars[5], scalars[6],
                 flags[0],   flags[1],   flags[2],   flags[3],   flags[4],   flags[5],   flags[6],
                 flags[7],   call.chapman.data_ptr(), call.pxsq.data_ptr(), call.px0x.data_ptr()};
  return call;
}

// inputs: tau, omega, asymm, scaling, albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0;
// scalars: stream_value, x0, user_stream, user_secant, azmfac, px11, ulp; flags in record order.
at::Tensor solar_2s(at::Tensor out, std::vector<at::Tensor> t, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x,
                    std::vector<double> scalars, std::vector<bool> flags, bool flux_row) {
  const SolarCall call = solar_call(chapman, pxsq, px0x, scalars, flags);
  at::TensorIterator iter = iterator_for<tn::Solar2sOperands>(out, t);
  if (flux_row) {
    tn::solar_2s_flux_cuda(iter, call.params);
  } else {
    tn::solar_2s_cuda(iter, call.params);
  }
  return out;
}

// inputs: those of solar_2s, then grad_out (rows, width of the forward row); out: the packed
// cotangents (rows, 4 nlay + 11).
at::Tensor solar_2s_backward(at::Tensor out, std::vector<at::Tensor> t, at::Tensor chapman, at::Tensor pxsq,
                             at::Tensor px0x, std::vector<double> scalars, std::vector<bool> flags, bool flux_row) {
  const SolarCall call = solar_call(chapman, pxsq, px0x, scalars, flags);
  at::TensorIterator iter = iterator_for<tn::Solar2sBackwardOperands>(out, t);
  if (flux_row) {
    tn::solar_2s_flux_backward_cuda(iter, call.params);
  } else {
    tn::solar_2s_backward_cuda(iter, call.params);
  }
  return out;
}

// inputs: cube rows, albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0; the
// chapman given is the one the rows read (already flipped for reversed cubes).
at::Tensor solar_2s_prop_flux(at::Tensor out, std::vector<at::Tensor> t, int64_t nlay, int64_t nprop,
                              at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x, std::vector<double> scalars,
                              std::vector<bool> flags, bool reverse_layers) {
  const SolarCall call = solar_call(chapman, pxsq, px0x, scalars, flags);
  const tn::Solar2sParams& p = call.params;
  const tn::Solar2sPropParams params{nlay,           nprop,         p.stream_value,   p.x0,
                                     p.user_stream,  p.user_secant, p.azmfac,         p.px11,
                                     p.ulp,          p.do_upwelling, p.do_dnwelling,  p.use_brdf,
                                     p.use_surface_leaving, p.sl_isotropic, reverse_layers, p.plane_parallel_chapman,
                                     p.chapman,      p.pxsq,        p.px0x};
  at::TensorIterator iter = iterator_for<tn::Solar2sPropOperands>(out, t);
  tn::solar_2s_prop_flux_cuda(iter, params);
  return out;
}

std::vector<at::Tensor> contiguous_all(const std::vector<at::Tensor>& tensors) {
  std::vector<at::Tensor> result;
  for (const at::Tensor& t : tensors) {
    result.push_back(t.contiguous());
  }
  return result;
}

// The record of a spherical call over its tables: inv_layer_thickness, sunpathsnl, cota, cotfine, csqfine,
// wfine, xfine, sunpathsfine, nfinedivs, ntraversefine (contiguous, kept alive by the caller).
tn::SolarFoParams solar_fo_params(const std::vector<at::Tensor>& t, double mu0, double rayconv, int ntrav_nl,
                                  bool do_nadir, bool return_components, bool return_profile) {
  return {static_cast<int32_t>(t[6].size(0)), ntrav_nl, static_cast<int32_t>(t[7].size(0)), do_nadir,
          return_components, return_profile, mu0, rayconv, t[0].data_ptr(), t[1].data_ptr(), t[2].data_ptr(),
          t[3].data_ptr(), t[4].data_ptr(), t[5].data_ptr(), t[6].data_ptr(), t[7].data_ptr(), t[8].data_ptr(),
          t[9].data_ptr()};
}

at::Tensor solar_fo(at::Tensor out, std::vector<at::Tensor> inputs, std::vector<at::Tensor> tables, double mu0,
                    double rayconv, int ntrav_nl, bool do_nadir, bool return_components, bool return_profile) {
  const std::vector<at::Tensor> t = contiguous_all(tables);
  at::TensorIterator iter = iterator_for<tn::SolarFoOperands>(out, inputs);
  tn::solar_fo_cuda(iter, solar_fo_params(t, mu0, rayconv, ntrav_nl, do_nadir, return_components, return_profile));
  return out;
}

// inputs: solar_fo's, then grad_out (rows, first_order_width); out: the packed cotangents (rows, 4 nlay + 2).
at::Tensor solar_fo_backward(at::Tensor out, std::vector<at::Tensor> inputs, std::vector<at::Tensor> tables,
                             double mu0, double rayconv, int ntrav_nl, bool do_nadir, bool return_components,
                             bool return_profile) {
  const std::vector<at::Tensor> t = contiguous_all(tables);
  at::TensorIterator iter = iterator_for<tn::SolarFoBackwardOperands>(out, inputs);
  tn::solar_fo_backward_cuda(
      iter, solar_fo_params(t, mu0, rayconv, ntrav_nl, do_nadir, return_components, return_profile));
  return out;
}

// The record of a thermal line-of-sight call over its tables: layer_thickness, xfine, wfine, cota, cotfine,
// csqfine (contiguous, kept alive by the caller).
tn::ThermalFoParams thermal_fo_params(const std::vector<at::Tensor>& t, double rayconv, bool do_nadir,
                                      bool do_optical_deltam_scaling, bool do_source_deltam_scaling,
                                      bool return_components, bool return_profile) {
  return {static_cast<int32_t>(t[1].size(0)), do_nadir, do_optical_deltam_scaling, do_source_deltam_scaling,
          return_components, return_profile, rayconv, t[0].data_ptr(), t[1].data_ptr(), t[2].data_ptr(),
          t[3].data_ptr(), t[4].data_ptr(), t[5].data_ptr()};
}

at::Tensor thermal_fo(at::Tensor out, std::vector<at::Tensor> inputs, std::vector<at::Tensor> tables, double rayconv,
                      bool do_nadir, bool do_optical_deltam_scaling, bool do_source_deltam_scaling,
                      bool return_components, bool return_profile) {
  const std::vector<at::Tensor> t = contiguous_all(tables);
  at::TensorIterator iter = iterator_for<tn::ThermalFoOperands>(out, inputs);
  tn::thermal_fo_cuda(iter, thermal_fo_params(t, rayconv, do_nadir, do_optical_deltam_scaling,
                                              do_source_deltam_scaling, return_components, return_profile));
  return out;
}

// inputs: thermal_fo's, then grad_out (rows, first_order_width); out: the packed cotangents (rows, 4 nlay + 3).
at::Tensor thermal_fo_backward(at::Tensor out, std::vector<at::Tensor> inputs, std::vector<at::Tensor> tables,
                               double rayconv, bool do_nadir, bool do_optical_deltam_scaling,
                               bool do_source_deltam_scaling, bool return_components, bool return_profile) {
  const std::vector<at::Tensor> t = contiguous_all(tables);
  at::TensorIterator iter = iterator_for<tn::ThermalFoBackwardOperands>(out, inputs);
  tn::thermal_fo_backward_cuda(iter, thermal_fo_params(t, rayconv, do_nadir, do_optical_deltam_scaling,
                                                       do_source_deltam_scaling, return_components, return_profile));
  return out;
}

at::Tensor solar_fo_flux_correction(at::Tensor out, std::vector<at::Tensor> inputs, double stream_value, double mu0,
                                    bool do_optical_deltam_scaling) {
  at::TensorIterator iter = iterator_for<tn::SolarFoFluxOperands>(out, inputs);
  tn::solar_fo_flux_correction_cuda(iter, {stream_value, mu0, do_optical_deltam_scaling});
  return out;
}

// inputs: tau, omega, scaling, surface_reflectance, flux_factor, grad_out (rows, 4 (nlay + 1));
// out: the packed cotangents (rows, 3 nlay + 2).
at::Tensor solar_fo_flux_correction_backward(at::Tensor out, std::vector<at::Tensor> inputs, double stream_value,
                                             double mu0, bool do_optical_deltam_scaling) {
  at::TensorIterator iter = iterator_for<tn::SolarFoFluxBackwardOperands>(out, inputs);
  tn::solar_fo_flux_correction_backward_cuda(iter, {stream_value, mu0, do_optical_deltam_scaling});
  return out;
}

at::Tensor thermal_fo_flux_correction(at::Tensor out, std::vector<at::Tensor> inputs, at::Tensor mu_nodes,
                                      at::Tensor mu_weights, double stream_value, bool do_optical_deltam_scaling,
                                      bool do_source_deltam_scaling) {
  const at::Tensor nodes = mu_nodes.contiguous();
  const at::Tensor weights = mu_weights.contiguous();
  at::TensorIterator iter = iterator_for<tn::ThermalFoOperands>(out, inputs);
  tn::thermal_fo_flux_correction_cuda(iter, {stream_value, do_optical_deltam_scaling, do_source_deltam_scaling,
                                             static_cast<int32_t>(nodes.size(0)), nodes.data_ptr(),
                                             weights.data_ptr()});
  return out;
}

// inputs: tau, omega, scaling, planck, surfbb, emissivity, grad_out (rows, 4 (nlay + 1));
// out: the packed cotangents (rows, 4 nlay + 3).
at::Tensor thermal_fo_flux_correction_backward(at::Tensor out, std::vector<at::Tensor> inputs, at::Tensor mu_nodes,
                                               at::Tensor mu_weights, double stream_value,
                                               bool do_optical_deltam_scaling, bool do_source_deltam_scaling) {
  const at::Tensor nodes = mu_nodes.contiguous();
  const at::Tensor weights = mu_weights.contiguous();
  at::TensorIterator iter = iterator_for<tn::ThermalFoBackwardOperands>(out, inputs);
  tn::thermal_fo_flux_correction_backward_cuda(
      iter, {stream_value, do_optical_deltam_scaling, do_source_deltam_scaling, static_cast<int32_t>(nodes.size(0)),
             nodes.data_ptr(), weights.data_ptr()});
  return out;
}

}  // namespace

PYBIND11_MODULE(_tarnel_test_helpers, m) {
  py::register_local_exception_translator(&tn::translate_torch_errors);
  m.def("chunk_plan", &chunk_plan);
  m.def("chunk_workspace_rows", &chunk_workspace_rows);
  m.def("operand_names", &operand_names);
  py::module_ host = m.def_submodule("host_cuda", "CUDA backends in host execution mode");
  host.def("solar_fo_plane_parallel", &solar_fo_plane_parallel);
  host.def("solar_fo_plane_parallel_backward", &solar_fo_plane_parallel_backward);
  host.def("thermal_2s", &thermal_2s);
  host.def("thermal_2s_flux", &thermal_2s_flux);
  host.def("thermal_2s_backward", &thermal_2s_backward);
  host.def("thermal_2s_prop_flux", &thermal_2s_prop_flux);
  host.def("solar_2s", &solar_2s);
  host.def("solar_2s_backward", &solar_2s_backward);
  host.def("solar_fo", &solar_fo);
  host.def("thermal_fo", &thermal_fo);
  host.def("solar_fo_backward", &solar_fo_backward);
  host.def("thermal_fo_backward", &thermal_fo_backward);
  host.def("solar_fo_flux_correction", &solar_fo_flux_correction);
  host.def("thermal_fo_flux_correction", &thermal_fo_flux_correction);
  host.def("solar_fo_flux_correction_backward", &solar_fo_flux_correction_backward);
  host.def("thermal_fo_flux_correction_backward", &thermal_fo_flux_correction_backward);
  host.def("solar_2s_prop_flux", &solar_2s_prop_flux);
  m.def("solve_bvp", &solve_bvp);
  m.def("solve_bvp_backward", &solve_bvp_backward);
  m.def("taylor_series_2", &taylor_series_2);
  m.def("short_expm1", &short_expm1);
  // Entry functions without a Python binding, called through the native interface.
  py::module_ entries = m.def_submodule("entries", "native entry functions of the module");
  entries.def("thermal_2s_prop_flux", &tn::thermal_2s_prop_flux);
  entries.def("solar_2s_prop_flux", &tn::solar_2s_prop_flux);
}

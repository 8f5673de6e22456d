// The Python module: capability dictionary and the model bindings. Bindings
// only name and convert arguments; the entry functions do all the work.
#include <torch/extension.h>

#include "bindings/docs.h"
#include "bindings/errors.h"
#include "bindings/required_flag.h"
#include "bindings/through_operator.h"
#include "native_dispatch/cpu_capability.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/value_checks.h"

namespace py = pybind11;


namespace {

py::dict backend_info() {
  py::dict info;
  info["backend"] = "native-extension";
  info["cuda"] = true;
  info["memory_model"] = "tensoriterator-row-workspace";
  info["thermal_2s"] = true;
  info["thermal_fo"] = true;
  info["solar_2s"] = true;
  info["solar_fo"] = true;
  info["level_fluxes"] = true;
  info["solar_brdf"] = true;
  info["thermal_brdf"] = true;
  info["solar_surface_leaving"] = true;
  info["vantel_style_module"] = true;
  return info;
}

// Runs the named entry with the caller's arguments in values-only mode: every
// check of the call, the value checks on any device, no computation.
void check_values(py::module_ kernels, const std::string& entry, py::args args, py::kwargs kwargs) {
  static const char* const kEntries[] = {"thermal_2s", "thermal_2s_packed", "thermal_2s_flux", "thermal_fo",
                                         "thermal_fo_flux_correction", "solar_2s", "solar_fo",
                                         "solar_fo_plane_parallel", "solar_fo_flux_correction", "solar_2s_packed",
                                         "solar_2s_flux"};
  bool known = false;
  for (const char* name : kEntries) {
    known = known || entry == name;
  }
  if (!known) {
    throw py::value_error("check_values: unknown entry '" + entry + "'");
  }
  const tarnel_native::ValuesOnlyScope scope;
  kernels.attr(entry.c_str())(*args, **kwargs);
}

}  // namespace

PYBIND11_MODULE(_morvane, m) {
  namespace tn = tarnel_native;
  using tarnel_bindings::def_entry;
  namespace doc = tarnel_docs;
  // Each docstring starts with its own text signature (plain names, Python
  // defaults), which inspect.signature reads; pybind11's typed line would
  // come first and hide it.
  py::options options;
  options.disable_function_signatures();
  py::register_local_exception_translator(&tn::translate_torch_errors);
  m.def("backend_info", &backend_info, doc::kBackendInfo);
  py::module_ kernels = m.def_submodule("_kernels", doc::kKernels);
  def_entry(m, kernels, "thermal_2s", &tn::thermal_2s, py::arg("tau"), py::arg("omega"), py::arg("asymm"), py::arg("scaling"),
        py::arg("planck"), py::arg("surfbb"), py::arg("emissivity"), py::arg("albedo"), py::arg("stream_value"),
        py::arg("user_stream"), py::arg("thermal_tcutoff"), py::arg("return_profile") = false, doc::kThermal2s);
  def_entry(m, kernels, "thermal_2s_packed", &tn::thermal_2s_packed, py::arg("tau"), py::arg("omega"), py::arg("asymm"),
        py::arg("scaling"), py::arg("planck"), py::arg("surfbb"), py::arg("emissivity"), py::arg("albedo"),
        py::arg("brdf_f"), py::arg("ubrdf_f"), py::arg("stream_value"), py::arg("user_stream"),
        py::arg("thermal_tcutoff"), py::arg("return_profile") = false, py::arg("return_fluxes") = false,
        py::arg("do_upwelling") = true, py::arg("do_dnwelling") = false, py::arg("use_brdf") = false,
        doc::kThermal2sPacked);
  def_entry(m, kernels, "thermal_2s_flux", &tn::thermal_2s_flux, py::arg("tau"), py::arg("omega"), py::arg("asymm"),
        py::arg("scaling"), py::arg("planck"), py::arg("surfbb"), py::arg("emissivity"), py::arg("albedo"),
        py::arg("brdf_f"), py::arg("ubrdf_f"), py::arg("stream_value"), py::arg("user_stream"),
        py::arg("thermal_tcutoff"), py::arg("do_upwelling") = true, py::arg("do_dnwelling") = false,
        py::arg("use_brdf") = false, doc::kThermal2sFlux);
  def_entry(m, kernels, "thermal_fo",
        [](at::Tensor tau, at::Tensor omega, at::Tensor scaling, at::Tensor planck, at::Tensor surfbb,
           at::Tensor emissivity, at::Tensor heights, at::Tensor xfine, at::Tensor wfine, at::Tensor cota,
           at::Tensor cotfine, at::Tensor csqfine, double rayconv, RequiredFlag do_nadir,
           bool do_optical_deltam_scaling, bool do_source_deltam_scaling, bool return_components,
           bool return_profile) {
          return tn::thermal_fo(tau, omega, scaling, planck, surfbb, emissivity, heights, xfine, wfine, cota,
                                cotfine, csqfine, rayconv, do_nadir.value, do_optical_deltam_scaling,
                                do_source_deltam_scaling, return_components, return_profile);
        },
        py::arg("tau"), py::arg("omega"), py::arg("scaling"), py::arg("planck"),
        py::arg("surfbb"), py::arg("emissivity"), py::arg("heights"), py::arg("xfine"), py::arg("wfine"),
        py::arg("cota"), py::arg("cotfine"), py::arg("csqfine"), py::arg("rayconv"), py::arg("do_nadir"),
        py::arg("do_optical_deltam_scaling") = true, py::arg("do_source_deltam_scaling") = false,
        py::arg("return_components") = false, py::arg("return_profile") = false, doc::kThermalFo);
  def_entry(m, kernels, "thermal_fo_flux_correction", &tn::thermal_fo_flux_correction, py::arg("tau"), py::arg("omega"),
        py::arg("scaling"), py::arg("planck"), py::arg("surfbb"), py::arg("emissivity"), py::arg("mu_nodes"),
        py::arg("mu_weights"), py::arg("stream_value"), py::arg("do_optical_deltam_scaling") = true,
        py::arg("do_source_deltam_scaling") = false, doc::kThermalFoFluxCorrection);
  def_entry(m, kernels, "solar_2s", &tn::solar_2s, py::arg("tau"), py::arg("omega"), py::arg("asymm"), py::arg("scaling"),
        py::arg("albedo"), py::arg("flux_factor"), py::arg("chapman"), py::arg("pxsq"), py::arg("px0x"),
        py::arg("stream_value"), py::arg("x0"), py::arg("user_stream"), py::arg("user_secant"), py::arg("azmfac"),
        py::arg("px11"), py::arg("ulp"), py::arg("return_profile") = false,
        py::arg("plane_parallel_chapman") = false, doc::kSolar2s);
  def_entry(m, kernels, "solar_fo",
        [](at::Tensor tau, at::Tensor omega, at::Tensor scaling, at::Tensor albedo, at::Tensor flux_factor,
           at::Tensor exact_scatter, at::Tensor inv_layer_thickness, at::Tensor sunpathsnl, at::Tensor cota,
           at::Tensor cotfine, at::Tensor csqfine, at::Tensor wfine, at::Tensor xfine, at::Tensor sunpathsfine,
           at::Tensor nfinedivs, at::Tensor ntraversefine, double mu0, double rayconv, int ntrav_nl,
           RequiredFlag do_nadir, bool return_components, bool return_profile) {
          return tn::solar_fo(tau, omega, scaling, albedo, flux_factor, exact_scatter, inv_layer_thickness,
                              sunpathsnl, cota, cotfine, csqfine, wfine, xfine, sunpathsfine, nfinedivs,
                              ntraversefine, mu0, rayconv, ntrav_nl, do_nadir.value, return_components,
                              return_profile);
        },
        py::arg("tau"), py::arg("omega"), py::arg("scaling"), py::arg("albedo"),
        py::arg("flux_factor"), py::arg("exact_scatter"), py::arg("inv_layer_thickness"), py::arg("sunpathsnl"),
        py::arg("cota"), py::arg("cotfine"), py::arg("csqfine"), py::arg("wfine"), py::arg("xfine"),
        py::arg("sunpathsfine"), py::arg("nfinedivs"), py::arg("ntraversefine"), py::arg("mu0"), py::arg("rayconv"),
        py::arg("ntrav_nl"), py::arg("do_nadir"), py::arg("return_components") = false,
        py::arg("return_profile") = false, doc::kSolarFo);
  def_entry(m, kernels, "solar_fo_plane_parallel", &tn::solar_fo_plane_parallel, py::arg("tau"), py::arg("omega"),
        py::arg("scaling"), py::arg("surface_reflectance"), py::arg("flux_factor"), py::arg("exact_scatter"),
        py::arg("mu0"), py::arg("user_stream"), py::arg("return_profile") = false, doc::kSolarFoPlaneParallel);
  def_entry(m, kernels, "solar_fo_flux_correction", &tn::solar_fo_flux_correction, py::arg("tau"), py::arg("omega"),
        py::arg("scaling"), py::arg("surface_reflectance"), py::arg("flux_factor"), py::arg("stream_value"),
        py::arg("mu0"), py::arg("do_optical_deltam_scaling") = true, doc::kSolarFoFluxCorrection);
  def_entry(m, kernels, "solar_2s_packed", &tn::solar_2s_packed, py::arg("tau"), py::arg("omega"), py::arg("asymm"),
        py::arg("scaling"), py::arg("albedo"), py::arg("flux_factor"), py::arg("brdf_f0"), py::arg("brdf_f"),
        py::arg("ubrdf_f"), py::arg("slterm_isotropic"), py::arg("slterm_f0"), py::arg("chapman"), py::arg("pxsq"),
        py::arg("px0x"), py::arg("stream_value"), py::arg("x0"), py::arg("user_stream"), py::arg("user_secant"),
        py::arg("azmfac"), py::arg("px11"), py::arg("ulp"), py::arg("return_profile") = false,
        py::arg("return_fluxes") = false, py::arg("do_upwelling") = true, py::arg("do_dnwelling") = false,
        py::arg("use_brdf") = false, py::arg("use_surface_leaving") = false, py::arg("sl_isotropic") = true,
        py::arg("plane_parallel_chapman") = false, doc::kSolar2sPacked);
  def_entry(m, kernels, "solar_2s_flux", &tn::solar_2s_flux, py::arg("tau"), py::arg("omega"), py::arg("asymm"), py::arg("scaling"),
        py::arg("albedo"), py::arg("flux_factor"), py::arg("brdf_f0"), py::arg("brdf_f"), py::arg("ubrdf_f"),
        py::arg("slterm_isotropic"), py::arg("slterm_f0"), py::arg("chapman"), py::arg("pxsq"), py::arg("px0x"),
        py::arg("stream_value"), py::arg("x0"), py::arg("user_stream"), py::arg("user_secant"), py::arg("azmfac"),
        py::arg("px11"), py::arg("ulp"), py::arg("do_upwelling") = true, py::arg("do_dnwelling") = false,
        py::arg("use_brdf") = false, py::arg("use_surface_leaving") = false, py::arg("sl_isotropic") = true,
        py::arg("plane_parallel_chapman") = false, doc::kSolar2sFlux);
  m.def("_solar_fo_plane_parallel_backward", &tn::solar_fo_plane_parallel_backward, py::arg("grad_out"),
        py::arg("tau"), py::arg("omega"), py::arg("scaling"), py::arg("surface_reflectance"), py::arg("flux_factor"),
        py::arg("exact_scatter"), py::arg("mu0"), py::arg("user_stream"), py::arg("return_profile") = false,
        doc::kSolarFoPlaneParallelBackward);
  m.def("_solar_fo_flux_correction_backward", &tn::solar_fo_flux_correction_backward, py::arg("grad_out"),
        py::arg("tau"), py::arg("omega"), py::arg("scaling"), py::arg("surface_reflectance"), py::arg("flux_factor"),
        py::arg("stream_value"), py::arg("mu0"), py::arg("do_optical_deltam_scaling") = true,
        doc::kSolarFoFluxCorrectionBackward);
  m.def("_thermal_fo_flux_correction_backward", &tn::thermal_fo_flux_correction_backward, py::arg("grad_out"),
        py::arg("tau"), py::arg("omega"), py::arg("scaling"), py::arg("planck"), py::arg("surfbb"),
        py::arg("emissivity"), py::arg("mu_nodes"), py::arg("mu_weights"), py::arg("stream_value"),
        py::arg("do_optical_deltam_scaling") = true, py::arg("do_source_deltam_scaling") = false,
        doc::kThermalFoFluxCorrectionBackward);
  m.def("_thermal_2s_backward", &tn::thermal_2s_backward, py::arg("grad_out"), py::arg("tau"), py::arg("omega"),
        py::arg("asymm"), py::arg("scaling"), py::arg("planck"), py::arg("surfbb"), py::arg("emissivity"),
        py::arg("albedo"), py::arg("stream_value"), py::arg("user_stream"), py::arg("thermal_tcutoff"),
        py::arg("return_profile") = false, doc::kThermal2sBackward);
  m.def("_thermal_2s_packed_backward", &tn::thermal_2s_packed_backward, py::arg("grad_out"), py::arg("tau"),
        py::arg("omega"), py::arg("asymm"), py::arg("scaling"), py::arg("planck"), py::arg("surfbb"),
        py::arg("emissivity"), py::arg("albedo"), py::arg("brdf_f"), py::arg("ubrdf_f"), py::arg("stream_value"),
        py::arg("user_stream"), py::arg("thermal_tcutoff"), py::arg("return_profile") = false,
        py::arg("return_fluxes") = false, py::arg("do_upwelling") = true, py::arg("do_dnwelling") = false,
        py::arg("use_brdf") = false, doc::kThermal2sPackedBackward);
  m.def("_thermal_2s_flux_backward", &tn::thermal_2s_flux_backward, py::arg("grad_out"), py::arg("tau"),
        py::arg("omega"), py::arg("asymm"), py::arg("scaling"), py::arg("planck"), py::arg("surfbb"),
        py::arg("emissivity"), py::arg("albedo"), py::arg("brdf_f"), py::arg("ubrdf_f"), py::arg("stream_value"),
        py::arg("user_stream"), py::arg("thermal_tcutoff"), py::arg("do_upwelling") = true,
        py::arg("do_dnwelling") = false, py::arg("use_brdf") = false, doc::kThermal2sFluxBackward);
  m.def("_solar_fo_backward", &tn::solar_fo_backward, py::arg("grad_out"), py::arg("tau"), py::arg("omega"),
        py::arg("scaling"), py::arg("albedo"), py::arg("flux_factor"), py::arg("exact_scatter"),
        py::arg("inv_layer_thickness"), py::arg("sunpathsnl"), py::arg("cota"), py::arg("cotfine"),
        py::arg("csqfine"), py::arg("wfine"), py::arg("xfine"), py::arg("sunpathsfine"), py::arg("nfinedivs"),
        py::arg("ntraversefine"), py::arg("mu0"), py::arg("rayconv"), py::arg("ntrav_nl"), py::arg("do_nadir"),
        py::arg("return_components") = false, py::arg("return_profile") = false, doc::kSolarFoBackward);
  m.def("_thermal_fo_backward", &tn::thermal_fo_backward, py::arg("grad_out"), py::arg("tau"), py::arg("omega"),
        py::arg("scaling"), py::arg("planck"), py::arg("surfbb"), py::arg("emissivity"), py::arg("heights"),
        py::arg("xfine"), py::arg("wfine"), py::arg("cota"), py::arg("cotfine"), py::arg("csqfine"),
        py::arg("rayconv"), py::arg("do_nadir"), py::arg("do_optical_deltam_scaling") = true,
        py::arg("do_source_deltam_scaling") = false, py::arg("return_components") = false,
        py::arg("return_profile") = false, doc::kThermalFoBackward);
  m.def("_solar_2s_backward", &tn::solar_2s_backward, py::arg("grad_out"), py::arg("tau"), py::arg("omega"),
        py::arg("asymm"), py::arg("scaling"), py::arg("albedo"), py::arg("flux_factor"), py::arg("chapman"),
        py::arg("pxsq"), py::arg("px0x"), py::arg("stream_value"), py::arg("x0"), py::arg("user_stream"),
        py::arg("user_secant"), py::arg("azmfac"), py::arg("px11"), py::arg("ulp"), py::arg("return_profile") = false,
        py::arg("plane_parallel_chapman") = false, doc::kSolar2sBackward);
  m.def("_solar_2s_packed_backward", &tn::solar_2s_packed_backward, py::arg("grad_out"), py::arg("tau"),
        py::arg("omega"), py::arg("asymm"), py::arg("scaling"), py::arg("albedo"), py::arg("flux_factor"), py::arg("brdf_f0"), py::arg("brdf_f"), py::arg("ubrdf_f"),
        py::arg("slterm_isotropic"), py::arg("slterm_f0"), py::arg("chapman"), py::arg("pxsq"), py::arg("px0x"),
        py::arg("stream_value"), py::arg("x0"), py::arg("user_stream"), py::arg("user_secant"), py::arg("azmfac"),
        py::arg("px11"), py::arg("ulp"), py::arg("return_profile") = false,
        py::arg("return_fluxes") = false, py::arg("do_upwelling") = true, py::arg("do_dnwelling") = false,
        py::arg("use_brdf") = false, py::arg("use_surface_leaving") = false, py::arg("sl_isotropic") = true,
        py::arg("plane_parallel_chapman") = false, doc::kSolar2sPackedBackward);
  m.def("_solar_2s_flux_backward", &tn::solar_2s_flux_backward, py::arg("grad_out"), py::arg("tau"),
        py::arg("omega"), py::arg("asymm"), py::arg("scaling"), py::arg("albedo"), py::arg("flux_factor"), py::arg("brdf_f0"), py::arg("brdf_f"), py::arg("ubrdf_f"),
        py::arg("slterm_isotropic"), py::arg("slterm_f0"), py::arg("chapman"), py::arg("pxsq"), py::arg("px0x"),
        py::arg("stream_value"), py::arg("x0"), py::arg("user_stream"), py::arg("user_secant"), py::arg("azmfac"),
        py::arg("px11"), py::arg("ulp"), py::arg("do_upwelling") = true,
        py::arg("do_dnwelling") = false, py::arg("use_brdf") = false, py::arg("use_surface_leaving") = false,
        py::arg("sl_isotropic") = true, py::arg("plane_parallel_chapman") = false, doc::kSolar2sFluxBackward);
  m.def(
      "_check_values",
      [kernels](const std::string& entry, py::args args, py::kwargs kwargs) { check_values(kernels, entry, args, kwargs); },
      py::arg("entry"), doc::kCheckValues);
  m.def("_set_row_checks", &tn::set_row_checks, py::arg("enabled"), doc::kSetRowChecks);
  m.def(
      "_cpu_capabilities",
      [] {
        std::vector<std::string> names;
        for (int level = 0; level <= static_cast<int>(tn::best_cpu_capability()); ++level) {
          names.emplace_back(tn::cpu_capability_name(static_cast<tn::CpuCapability>(level)));
        }
        return names;
      },
      doc::kCpuCapabilities);
  m.def(
      "_cpu_capability", [] { return std::string(tn::cpu_capability_name(tn::active_cpu_capability())); },
      doc::kCpuCapability);
  m.def(
      "_set_cpu_capability",
      [](const std::string& name) {
        for (int level = 0; level < tn::kCpuCapabilities; ++level) {
          if (name == tn::cpu_capability_name(static_cast<tn::CpuCapability>(level))) {
            tn::set_cpu_capability(static_cast<tn::CpuCapability>(level));
            return;
          }
        }
        throw py::value_error("CPU capability must be one of scalar, avx2, avx512, got '" + name + "'");
      },
      py::arg("name"), doc::kSetCpuCapability);
}

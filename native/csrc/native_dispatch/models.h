// Every model, written once: its backends, and each entry's result and
// arguments. Everything that repeats a list follows from here: the backend
// and entry declarations (backends.h, entries.h), the bindings with their
// text signatures (bindings/module.cpp), the operators' schemas, result
// shapes and row arguments (python/tarnel/ops.py, through
// _morvane.__entries__) and the type stub (cmake/write_stub.py reads this
// file). Pure macros: no includes, no code.
#pragma once

// Backends: X(name, record) declares <name>_cpu and <name>_cuda, each taking
// the row iterator and the record.
#define TARNEL_BACKENDS(X)                                    \
  X(thermal_2s, Thermal2sParams)                              \
  X(thermal_2s_flux, Thermal2sParams)                         \
  X(thermal_2s_backward, Thermal2sParams)                     \
  X(thermal_2s_flux_backward, Thermal2sParams)                \
  X(thermal_2s_prop_flux, Thermal2sPropParams)                \
  X(solar_2s, Solar2sParams)                                  \
  X(solar_2s_flux, Solar2sParams)                             \
  X(solar_2s_prop_flux, Solar2sPropParams)                    \
  X(solar_2s_backward, Solar2sParams)                         \
  X(solar_2s_flux_backward, Solar2sParams)                    \
  X(solar_fo_plane_parallel, SolarFoPpParams)                 \
  X(solar_fo_plane_parallel_backward, SolarFoPpParams)        \
  X(solar_fo, SolarFoParams)                                  \
  X(solar_fo_backward, SolarFoParams)                         \
  X(solar_fo_flux_correction, SolarFoFluxParams)              \
  X(solar_fo_flux_correction_backward, SolarFoFluxParams)     \
  X(thermal_fo, ThermalFoParams)                              \
  X(thermal_fo_backward, ThermalFoParams)                     \
  X(thermal_fo_flux_correction, ThermalFoFluxParams)          \
  X(thermal_fo_flux_correction_backward, ThermalFoFluxParams)

// Entries bound in Python, in binding order: E(name, result, cotangents).
// result names the layout of the result (ops.py gives each its shape from
// tau's and the switches); cotangents counts the leading tensor arguments
// that <name>_backward differentiates.
#define TARNEL_ENTRIES(E)                             \
  E(thermal_2s, radiance, 8)                          \
  E(thermal_2s_packed, packed, 10)                    \
  E(thermal_2s_flux, level_fluxes, 10)                \
  E(thermal_fo, first_order, 6)                       \
  E(thermal_fo_flux_correction, flux_correction, 6)   \
  E(solar_2s, radiance, 6)                            \
  E(solar_fo, first_order, 6)                         \
  E(solar_fo_plane_parallel, radiance, 6)             \
  E(solar_fo_flux_correction, flux_correction, 5)     \
  E(solar_2s_packed, packed, 11)                      \
  E(solar_2s_flux, level_fluxes, 11)

// The order in which the module binds the backward entries (private names
// _<name>_backward), which came later and one at a time.
#define TARNEL_BACKWARD_ENTRIES(B) \
  B(solar_fo_plane_parallel)       \
  B(solar_fo_flux_correction)      \
  B(thermal_fo_flux_correction)    \
  B(thermal_2s)                    \
  B(thermal_2s_packed)             \
  B(thermal_2s_flux)               \
  B(solar_fo)                      \
  B(thermal_fo)                    \
  B(solar_2s)                      \
  B(solar_2s_packed)               \
  B(solar_2s_flux)

// Arguments of each entry in order, by kind: ROW, a tensor whose dimension 0
// is the row; TABLE, a tensor shared by all rows of the call; REAL, a Python
// float (double); INT; FLAG, a bool without default (None is refused);
// SWITCH(name, default), a bool with a default. <name>_backward takes
// grad_out, then the same arguments.

#define TARNEL_THERMAL_2S_INPUTS(ROW) \
  ROW(tau) ROW(omega) ROW(asymm) ROW(scaling) ROW(planck) ROW(surfbb) ROW(emissivity) ROW(albedo)
#define TARNEL_THERMAL_2S_REALS(REAL) REAL(stream_value) REAL(user_stream) REAL(thermal_tcutoff)
#define TARNEL_HEMISPHERES_AND_BRDF(SWITCH) \
  SWITCH(do_upwelling, true) SWITCH(do_dnwelling, false) SWITCH(use_brdf, false)
#define TARNEL_THERMAL_FO_INPUTS(ROW) ROW(tau) ROW(omega) ROW(scaling) ROW(planck) ROW(surfbb) ROW(emissivity)
#define TARNEL_DELTAM_SWITCHES(SWITCH) \
  SWITCH(do_optical_deltam_scaling, true) SWITCH(do_source_deltam_scaling, false)
#define TARNEL_SOLAR_2S_INPUTS(ROW) ROW(tau) ROW(omega) ROW(asymm) ROW(scaling) ROW(albedo) ROW(flux_factor)
#define TARNEL_SOLAR_SURFACE(ROW) ROW(brdf_f0) ROW(brdf_f) ROW(ubrdf_f) ROW(slterm_isotropic) ROW(slterm_f0)
#define TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL)                                                   \
  TABLE(chapman) TABLE(pxsq) TABLE(px0x) REAL(stream_value) REAL(x0) REAL(user_stream) REAL(user_secant) \
  REAL(azmfac) REAL(px11) REAL(ulp)
#define TARNEL_SOLAR_2S_SWITCHES(SWITCH)                                                      \
  TARNEL_HEMISPHERES_AND_BRDF(SWITCH) SWITCH(use_surface_leaving, false) SWITCH(sl_isotropic, true) \
  SWITCH(plane_parallel_chapman, false)
#define TARNEL_PROFILE_AND_FLUXES(SWITCH) SWITCH(return_profile, false) SWITCH(return_fluxes, false)
#define TARNEL_COMPONENTS_AND_PROFILE(SWITCH) SWITCH(return_components, false) SWITCH(return_profile, false)

#define TARNEL_ARGS_thermal_2s(ROW, TABLE, REAL, INT, FLAG, SWITCH) \
  TARNEL_THERMAL_2S_INPUTS(ROW) TARNEL_THERMAL_2S_REALS(REAL) SWITCH(return_profile, false)
#define TARNEL_ARGS_thermal_2s_packed(ROW, TABLE, REAL, INT, FLAG, SWITCH)                         \
  TARNEL_THERMAL_2S_INPUTS(ROW) ROW(brdf_f) ROW(ubrdf_f) TARNEL_THERMAL_2S_REALS(REAL) \
  TARNEL_PROFILE_AND_FLUXES(SWITCH) TARNEL_HEMISPHERES_AND_BRDF(SWITCH)
#define TARNEL_ARGS_thermal_2s_flux(ROW, TABLE, REAL, INT, FLAG, SWITCH)                           \
  TARNEL_THERMAL_2S_INPUTS(ROW) ROW(brdf_f) ROW(ubrdf_f) TARNEL_THERMAL_2S_REALS(REAL) \
  TARNEL_HEMISPHERES_AND_BRDF(SWITCH)
#define TARNEL_ARGS_thermal_fo(ROW, TABLE, REAL, INT, FLAG, SWITCH)                                       \
  TARNEL_THERMAL_FO_INPUTS(ROW) TABLE(heights) TABLE(xfine) TABLE(wfine) TABLE(cota) TABLE(cotfine) \
  TABLE(csqfine) REAL(rayconv) FLAG(do_nadir) TARNEL_DELTAM_SWITCHES(SWITCH)                        \
  TARNEL_COMPONENTS_AND_PROFILE(SWITCH)
#define TARNEL_ARGS_thermal_fo_flux_correction(ROW, TABLE, REAL, INT, FLAG, SWITCH)        \
  TARNEL_THERMAL_FO_INPUTS(ROW) TABLE(mu_nodes) TABLE(mu_weights) REAL(stream_value) \
  TARNEL_DELTAM_SWITCHES(SWITCH)
#define TARNEL_ARGS_solar_2s(ROW, TABLE, REAL, INT, FLAG, SWITCH)               \
  TARNEL_SOLAR_2S_INPUTS(ROW) TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL) \
  SWITCH(return_profile, false) SWITCH(plane_parallel_chapman, false)
#define TARNEL_ARGS_solar_fo(ROW, TABLE, REAL, INT, FLAG, SWITCH)                                          \
  ROW(tau) ROW(omega) ROW(scaling) ROW(albedo) ROW(flux_factor) ROW(exact_scatter)                    \
  TABLE(inv_layer_thickness) TABLE(sunpathsnl) TABLE(cota) TABLE(cotfine) TABLE(csqfine) TABLE(wfine) \
  TABLE(xfine) TABLE(sunpathsfine) TABLE(nfinedivs) TABLE(ntraversefine) REAL(mu0) REAL(rayconv)      \
  INT(ntrav_nl) FLAG(do_nadir) TARNEL_COMPONENTS_AND_PROFILE(SWITCH)
#define TARNEL_ARGS_solar_fo_plane_parallel(ROW, TABLE, REAL, INT, FLAG, SWITCH)                       \
  ROW(tau) ROW(omega) ROW(scaling) ROW(surface_reflectance) ROW(flux_factor) ROW(exact_scatter) \
  REAL(mu0) REAL(user_stream) SWITCH(return_profile, false)
#define TARNEL_ARGS_solar_fo_flux_correction(ROW, TABLE, REAL, INT, FLAG, SWITCH)               \
  ROW(tau) ROW(omega) ROW(scaling) ROW(surface_reflectance) ROW(flux_factor) REAL(stream_value) \
  REAL(mu0) SWITCH(do_optical_deltam_scaling, true)
#define TARNEL_ARGS_solar_2s_packed(ROW, TABLE, REAL, INT, FLAG, SWITCH)                       \
  TARNEL_SOLAR_2S_INPUTS(ROW) TARNEL_SOLAR_SURFACE(ROW) TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL) \
  TARNEL_PROFILE_AND_FLUXES(SWITCH) TARNEL_SOLAR_2S_SWITCHES(SWITCH)
#define TARNEL_ARGS_solar_2s_flux(ROW, TABLE, REAL, INT, FLAG, SWITCH)                         \
  TARNEL_SOLAR_2S_INPUTS(ROW) TARNEL_SOLAR_SURFACE(ROW) TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL) \
  TARNEL_SOLAR_2S_SWITCHES(SWITCH)

// ---- generating from the lists ----

// An argument list whose items each start with a comma, without the first.
#define TARNEL_DROP_FIRST(...) TARNEL_DROP_FIRST_(__VA_ARGS__)
#define TARNEL_DROP_FIRST_(empty, ...) __VA_ARGS__

// The C++ parameters of an entry: tensors by value, then doubles, int, bools.
#define TARNEL_PARAM_TENSOR(name) , at::Tensor name
#define TARNEL_PARAM_REAL(name) , double name
#define TARNEL_PARAM_INT(name) , int name
#define TARNEL_PARAM_BOOL(name) , bool name
#define TARNEL_PARAM_SWITCH(name, default_value) , bool name
#define TARNEL_PARAMS_AFTER(name)                                                                       \
  TARNEL_ARGS_##name(TARNEL_PARAM_TENSOR, TARNEL_PARAM_TENSOR, TARNEL_PARAM_REAL, TARNEL_PARAM_INT, \
                     TARNEL_PARAM_BOOL, TARNEL_PARAM_SWITCH)
#define TARNEL_PARAMS(name) TARNEL_DROP_FIRST(TARNEL_PARAMS_AFTER(name))
